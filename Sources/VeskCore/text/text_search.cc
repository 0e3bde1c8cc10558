/*
 * Matches travel as a plain list of ranges: ranges() collects them, the two index functions pick
 * one relative to an offset, and replaceAll turns the whole list into a single edit. The index
 * functions search by halves, so their list must ascend by location, as ranges() leaves it.
 */
#include "VeskCore/text/text_search.h"

#include <algorithm>

#include "VeskCore/text/text_editing.h"

namespace vesk {

namespace TextSearch {

std::vector<TextRange> ranges(std::u16string_view needle, const UTF16Text& text, bool caseSensitive, std::int64_t limit) {
  std::vector<TextRange> found;
  if (needle.empty()) return found;
  UTF16Offset from = 0;
  // The limit is tested before each search, so zero or less finds nothing.
  while (static_cast<std::int64_t>(found.size()) < limit && from < text.length()) {
    const TextRange match = text.find(needle, TextRange::between(from, text.length()), !caseSensitive);
    if (!match.found() || match.empty()) break;
    found.push_back(match);
    // Going on from the match's end keeps matches apart: "aa" in "aaa" is found once, at 0.
    from = match.end();
  }
  return found;
}

std::optional<std::size_t> indexAtOrAfter(UTF16Offset offset, const std::vector<TextRange>& ranges) {
  if (ranges.empty()) return std::nullopt;
  const auto it = std::partition_point(ranges.begin(), ranges.end(), [&](const TextRange& r) { return r.location < offset; });
  // With ranges at 3 and 9, offset 4 gives 1 and offset 10 wraps to 0.
  return it == ranges.end() ? 0 : static_cast<std::size_t>(it - ranges.begin());
}

std::optional<std::size_t> indexBefore(UTF16Offset offset, const std::vector<TextRange>& ranges) {
  if (ranges.empty()) return std::nullopt;
  const auto it = std::partition_point(ranges.begin(), ranges.end(), [&](const TextRange& r) { return r.location < offset; });
  const auto before = static_cast<std::size_t>(it - ranges.begin());
  return before == 0 ? ranges.size() - 1 : before - 1;
}

TextEdit replaceAll(const std::vector<TextRange>& ranges, std::u16string_view replacement, TextRange selection) {
  TextEdit edit;
  for (const TextRange& r : ranges) edit.changes.push_back({r, std::u16string(replacement)});
  // Only the start is carried: a one-unit selection at the same place maps its start the same way.
  const TextRange start = TextEditing::mapSelection({selection.location, 1}, edit.changes);
  edit.selection = {start.location, 0};
  return edit;
}

}  // namespace TextSearch

}  // namespace vesk
