// Readers of git's NUL-separated history output: the commit log in one fixed
// format, and the name-status list of a diff. Stateless; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "VeskCore/git/change_model.h"
#include "VeskCore/git/commit_summary.h"

namespace vesk {

namespace CommitLogParser {

// The log format the parser reads: fields separated by 0x1F, records by NUL (with -z).
inline constexpr std::string_view logFormat = "--format=%H%x1f%h%x1f%ct%x1f%P%x1f%an%x1f%s";

// The commits of `git log -z` in logFormat, in order. A record with fewer than
// six fields or a time that is no decimal number is skipped; a subject that
// holds 0x1F gets a space in its place. Subjects and names that are not UTF-8
// get U+FFFD.
std::vector<CommitSummary> parse(std::string_view output, const std::string& root);

}  // namespace CommitLogParser

namespace GitNameStatusParser {

// The files of `git diff --name-status -M -z` for the repository at `root`:
// "A" and "C" are added (a copy without its source), "D" deleted, "R" renamed
// with its old path, "U" conflicted, anything else modified. Paths keep git's bytes.
std::vector<ChangedFile> parse(std::string_view output, const std::string& root);

}  // namespace GitNameStatusParser

}  // namespace vesk
