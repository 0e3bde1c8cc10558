// One working file's changes against the last commit as a FileDiff, with the
// size limits that keep a view responsive; a file git does not track is shown
// whole as added lines. Calls block their caller for their git runs (20 s
// each; 30 s for reading a server's untracked file); any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VeskCore/git/diff_types.h"
#include "VeskCore/git/git_queries.h"

namespace vesk {

namespace Git {

// The largest diff output that is parsed; git is stopped past it.
inline constexpr std::int64_t largestDiffOutput = 8'388'608;
// The largest file, in any compared version, that is diffed.
inline constexpr std::int64_t largestDiffedFile = 52'428'800;
// How much of an untracked file is shown.
inline constexpr std::int64_t untrackedReadLimit = 4'194'304;

// Notes of a tracked file whose diff git did not give, in English (the keys
// of their translations; a diff carries them in the interface language).
inline constexpr std::string_view diffTimedOutNote = "Git took too long to show the changes of this file.";
inline constexpr std::string_view diffFailedNote = "Git couldn't show the changes of this file.";

// True when the working copy (unless a server's) or any of the files at
// `relatives` in any of `revisions` is larger than largestDiffedFile.
bool tooLargeToDiff(const std::string& root, const std::vector<std::string>& relatives,
                    const std::vector<std::string>& revisions, const std::optional<std::string>& workingCopy,
                    const QueryOptions& options = {});

// The working file at the absolute `path` against HEAD: its lines; the whole
// file as added lines when git does not track it, no repository holds it or
// the repository has no commit yet; FileDiff::tooLarge() past the size
// limits; an empty diff with a note when git fails on a tracked file, or
// when git couldn't answer (the note says which: it ran out of time, was
// killed or was refused), never the file as new. Renames carry the old path;
// a link is diffed as a link.
FileDiff diff(const std::string& path, const QueryOptions& options = {});

// A file git does not track: its first untrackedReadLimit bytes as added
// lines, binary when it does not look like text, empty when it cannot be
// read; a local link as the one line of where it points.
// A file of a server mirror is read on its server.
FileDiff untrackedDiff(const std::string& path, const QueryOptions& options = {});
// The same for a repository's file at `relative` (a path git would take)
// below `root`, read beneath the root without following a link (on its
// server for a mirrored root): a link at the path shows as where it points.
FileDiff untrackedDiffBeneath(const std::string& root, const std::string& relative, const QueryOptions& options = {});

}  // namespace Git

}  // namespace vesk
