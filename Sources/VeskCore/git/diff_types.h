// A file's diff as plain values: its lines (hunk headers, context, added and
// removed lines with their numbers) and what stands instead of them. Any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VeskCore/core/text_units.h"

namespace vesk {

struct DiffLine {
  enum class Kind { context, added, removed, hunk };

  Kind kind = Kind::context;
  std::optional<LineNumber> oldLine{};  // in the old text, from 1
  std::optional<LineNumber> newLine{};  // in the new text, from 1
  std::string text{};                   // the line without its terminator, or a hunk's header

  bool operator==(const DiffLine&) const = default;
};

struct FileDiff {
  std::vector<DiffLine> lines{};
  bool isBinary = false;
  std::optional<std::string> oldRelative{};  // the old relative path of a renamed file
  std::optional<std::string> note{};         // shown instead of the lines
  bool isTooLarge = false;

  std::size_t additions() const;
  std::size_t deletions() const;
  // No lines, not binary and not too large.
  bool isEmpty() const { return lines.empty() && !isBinary && !isTooLarge; }

  // The whole text as added lines numbered from 1; a final line feed ends the
  // last line and makes none of its own. Invalid UTF-8 becomes U+FFFD.
  static FileDiff allAdded(std::string_view text);
  // The marker of a diff left out for its size: no lines, isTooLarge.
  static FileDiff tooLarge();
  // No lines, with a sentence the view shows in their place.
  static FileDiff noted(std::string note);

  bool operator==(const FileDiff&) const = default;
};

}  // namespace vesk
