/*
 * Counts the added and removed lines of a file's diff, and builds diffs that don't come from
 * parsing: a whole text as added lines, a size marker, or a note.
 */
#include "VeskCore/git/diff_types.h"

#include <algorithm>

#include "VeskCore/core/utf8_text.h"

namespace vesk {

std::size_t FileDiff::additions() const {
  return static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(), [](const DiffLine& l) { return l.kind == DiffLine::Kind::added; }));
}

std::size_t FileDiff::deletions() const {
  return static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(), [](const DiffLine& l) { return l.kind == DiffLine::Kind::removed; }));
}

FileDiff FileDiff::allAdded(std::string_view text) {
  FileDiff diff;
  LineNumber number = 1;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    diff.lines.push_back(
        DiffLine{DiffLine::Kind::added, std::nullopt, number++, utf8::repaired(text.substr(start, end - start))});
    start = end + 1;
  }
  return diff;
}

FileDiff FileDiff::tooLarge() {
  FileDiff diff;
  diff.isTooLarge = true;
  return diff;
}

FileDiff FileDiff::noted(std::string note) {
  FileDiff diff;
  diff.note = std::move(note);
  return diff;
}

}  // namespace vesk
