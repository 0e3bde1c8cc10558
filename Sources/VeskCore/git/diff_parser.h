// Reading git's unified diff of one file into a FileDiff: hunk headers, numbered
// context, added and removed lines, binary markers and the notes of empty new,
// empty deleted and mode-only changes. Stateless; any thread.
#pragma once

#include <optional>
#include <string_view>
#include <utility>

#include "VeskCore/core/text_units.h"
#include "VeskCore/git/diff_types.h"

namespace vesk::DiffParser {

// Notes of changes without lines, in English (the keys of their translations).
inline constexpr std::string_view emptyNewFileNote = "This new file is empty.";
inline constexpr std::string_view emptyDeletedFileNote = "This deleted file was empty.";
// "Only its mode changed, from OLD to NEW.", in the interface language.
std::string modeChangeNote(std::string_view oldMode, std::string_view newMode);

// The diff of git's output for one file; its note in the interface language.
// Inside a hunk an empty line is a blank context line while the header's
// counts promise a line on both sides (git prints them so when told to),
// and is skipped otherwise. Line numbers stop at the largest one. Line texts
// with invalid UTF-8 get U+FFFD in its place; nothing else fails.
FileDiff parse(std::string_view text);

// The old and new start lines of a hunk header ("@@ -3,4 +3,5 @@"); nothing
// when the line is no such header.
std::optional<std::pair<LineNumber, LineNumber>> hunkStart(std::string_view line);

}  // namespace vesk::DiffParser
