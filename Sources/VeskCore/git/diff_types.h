// A file's diff as plain values: its lines (hunk headers, context, added and
// removed lines with their numbers) and what stands instead of them. Any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "VeskCore/core/text_units.h"

namespace vesk {

struct DiffLine {
  enum class Kind { context, added, removed, hunk };

  Kind kind = Kind::context;
  std::optional<LineNumber> oldLine;  // in the old text, from 1
  std::optional<LineNumber> newLine;  // in the new text, from 1
  std::string text;                   // the line without its terminator, or a hunk's header

  bool operator==(const DiffLine&) const = default;
};

struct FileDiff {
  std::vector<DiffLine> lines;
  bool isBinary = false;
  std::optional<std::string> oldRelative;  // the old relative path of a renamed file
  std::optional<std::string> note;         // shown instead of the lines
  bool isTooLarge = false;

  bool operator==(const FileDiff&) const = default;
};

}  // namespace vesk
