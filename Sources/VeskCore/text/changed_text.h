// Line differences of two versions of a text: small line-aligned changes that
// turn one into the other, carrying an offset across them, and a unified-diff
// view with hunks and line numbers. Stateless; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "VeskCore/git/diff_types.h"
#include "VeskCore/text/text_change.h"
#include "VeskCore/text/utf16_text.h"

namespace vesk::ChangedText {

// One line of a stretch, terminator included.
struct Line {
  TextRange range;
  std::u16string text;
  bool operator==(const Line&) const = default;
};

// Line-aligned changes (ascending, in the old text's coordinates) that turn
// from into to; one coarse change over the differing stretch when either side
// of it has more than lineLimit lines. None when the texts are equal.
std::vector<TextChange> changes(const UTF16Text& from, const UTF16Text& to, std::int64_t lineLimit);

// An offset in the old text carried across changes: inside a replaced stretch
// it goes to that stretch's new start, at an insertion point behind the insertion.
UTF16Offset moved(UTF16Offset offset, const std::vector<TextChange>& changes);

// A unified diff of the two texts' lines with context lines around each change;
// lines count as equal under Unicode canonical equivalence. No lines when the
// line lists are equal (so a lone final line break makes no difference).
FileDiff fileDiff(const UTF16Text& from, const UTF16Text& to, std::int64_t context);

// The lines of range in text; every line ends at LF, CR, CR LF, U+0085, U+2028
// or U+2029, or at the range's end.
std::vector<Line> lines(const UTF16Text& text, TextRange range);

}  // namespace vesk::ChangedText
