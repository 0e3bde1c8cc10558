/*
 * Walks a cursor through the old text, copying the gap before each change, adding its replacement
 * and jumping past its range, which works only for ascending changes that do not overlap.
 */
#include "VeskCore/text/text_change.h"

namespace vesk {

std::optional<TextChange> TextEdit::coalesced(const UTF16Text& text) const {
  if (changes.empty()) return std::nullopt;
  const UTF16Offset start = changes.front().range.location;
  const UTF16Offset end = changes.back().range.end();
  std::u16string joined;
  UTF16Offset cursor = start;
  for (const TextChange& change : changes) {
    joined += text.slice(TextRange::between(cursor, change.range.location));
    joined += change.text;
    cursor = change.range.end();
  }
  // On "abcdef", [1, 2) to "X" and [4, 5) to "Y" become [1, 5) to "XcdY".
  return TextChange{TextRange::between(start, end), std::move(joined)};
}

UTF16Text applyingChanges(const UTF16Text& text, const std::vector<TextChange>& changes) {
  std::u16string out;
  UTF16Offset cursor = 0;
  for (const TextChange& change : changes) {
    out += text.slice(TextRange::between(cursor, change.range.location));
    out += change.text;
    cursor = change.range.end();
  }
  out += text.slice(TextRange::between(cursor, text.length()));
  return UTF16Text(std::move(out));
}

}  // namespace vesk
