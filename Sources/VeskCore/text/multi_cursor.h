// Several carets and selections edited at once: typing, pasting, deleting,
// running a one-selection operation per group of carets, merging carets that
// collide and adding a caret at the next occurrence. Changes answered are in the
// coordinates of the text before them; cursors in those after. Stateless; any thread.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VeskCore/text/text_change.h"
#include "VeskCore/text/utf16_text.h"

namespace vesk {

struct TextCursor {
  UTF16Offset anchor = 0;  // the fixed end of the selection
  UTF16Offset head = 0;    // the moving end, where the caret blinks

  TextCursor() = default;
  TextCursor(UTF16Offset anchorOffset, UTF16Offset headOffset) : anchor(anchorOffset), head(headOffset) {}
  // anchor at the range's start, head at its end.
  explicit TextCursor(TextRange range) : anchor(range.location), head(range.end()) {}

  TextRange range() const { return TextRange::between(std::min(anchor, head), std::max(anchor, head)); }
  bool isCaret() const { return anchor == head; }
  bool operator==(const TextCursor&) const = default;
};

namespace MultiCursor {

// How carets follow a line operation run once per group of carets.
enum class LineCursors {
  follow,  // each caret's ends are carried through the group's changes
  travel,  // the group's carets move as far as the selection's start moved
  one,     // the group becomes the one selection the operation answers
};

struct Edit {
  std::vector<TextChange> changes;
  std::vector<TextCursor> cursors;
  bool operator==(const Edit&) const = default;
};

// Sorted by position, with overlapping selections merged; a caret touching a
// selection, or two carets at one offset, become one, while two selections that
// only touch stay apart.
std::vector<TextCursor> normalized(std::vector<TextCursor> cursors);

// Replaces each cursor's range (cursors in normalised order) with its own text,
// leaving a caret after each. Extra texts or cursors beyond the shorter list are left out.
Edit replacing(const std::vector<TextCursor>& cursors, const std::vector<std::u16string>& texts);
// Types text at every cursor.
Edit inserting(std::u16string_view text, const std::vector<TextCursor>& cursors);
// Deletes the ranges (overlapping ones merged), leaving a caret at each.
Edit deleting(std::vector<TextRange> ranges);
// Joins edits computed on one text for separate, ascending stretches.
Edit combining(const std::vector<TextEdit>& edits);

// Runs edit once per group of carets on the same or adjacent lines, with a
// selection over the group; absent when there are no cursors or no group changed.
std::optional<Edit> lineEdit(const std::vector<TextCursor>& cursors, const UTF16Text& text, LineCursors follow,
                             const std::function<std::optional<TextEdit>(TextRange)>& edit);

// The next match of needle at or after offset, wrapping to the start, that
// overlaps none of existing and, with wholeWord, has no word unit on either
// side. Absent for an empty needle or when none is left.
std::optional<TextRange> nextOccurrence(std::u16string_view needle, const UTF16Text& text, UTF16Offset after,
                                        const std::vector<TextRange>& existing, bool wholeWord);

// One piece per cursor when the pasted text has as many LF-separated lines as
// there are (two or more) cursors; otherwise the whole text for each.
std::vector<std::u16string> pieces(std::u16string_view pasted, std::size_t cursors);

}  // namespace MultiCursor

}  // namespace vesk
