#include "VeskCore/text/text_mirror.h"

#include <algorithm>

namespace vesk {
namespace {

UTF16Offset startOf(const LineTable& table, LineIndex line) { return table.starts[static_cast<std::size_t>(line)]; }

// What the table before the edit tells about it: the lines of the range's two
// ends, and whether the range ends exactly at a line start.
struct Before {
  LineIndex start;
  LineIndex oldEnd;
  bool endsAtLineStart;
};

Before measured(const LineTable& before, TextRange range) {
  const LineIndex oldEnd = before.line(range.end());
  return {before.line(range.location), oldEnd, range.end() == startOf(before, oldEnd)};
}

LineEdit touched(Before b, const LineTable& after, TextRange range, UTF16Offset newLength, bool precededByCR) {
  LineIndex start = b.start;
  LineIndex oldEnd = b.oldEnd;
  LineIndex newEnd = after.line(range.location + newLength);
  // Old and new text both ended with a line break: the line behind them was not touched.
  if (range.length > 0 && newLength > 0 && start < oldEnd && start < newEnd && b.endsAtLineStart &&
      range.location + newLength == startOf(after, newEnd)) {
    --oldEnd;
    --newEnd;
  }
  // The edit may have joined that CR with an LF, or parted them.
  if (precededByCR && start > 0) --start;
  return {start, (oldEnd - start).value(), (newEnd - start).value()};
}

}  // namespace

LineEdit LineEdit::between(const LineTable& before, const LineTable& after, TextRange range, UTF16Offset newLength,
                           bool precededByCR) {
  return touched(measured(before, range), after, range, newLength, precededByCR);
}

LinePosition TextMirror::position(UTF16Offset offset) const {
  const LineIndex line = lines_.line(offset);
  return {line, offset - startOf(lines_, line)};
}

void TextMirror::replaceAll(UTF16Text text) {
  text_ = std::move(text);
  lines_.rebuild(text_);
}

LineEdit TextMirror::apply(TextRange range, std::u16string_view replacement) {
  const UTF16Offset start = std::clamp<UTF16Offset>(range.location, 0, text_.length());
  const UTF16Offset end = std::clamp<UTF16Offset>(range.end(), start, text_.length());
  const TextRange r = TextRange::between(start, end);
  // Only what the edit needs of the old table is kept, not a copy of it.
  const Before before = measured(lines_, r);
  const bool precededByCR = r.location > 0 && text_.unit(r.location - 1) == u'\r';
  text_.replace(r, replacement);
  const auto n = static_cast<UTF16Offset>(replacement.size());
  lines_.update({r.location, n}, n - r.length, text_);
  return touched(before, lines_, r, n, precededByCR);
}

}  // namespace vesk
