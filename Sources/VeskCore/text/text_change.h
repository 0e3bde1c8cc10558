// One replacement of a UTF-16 range (TextChange) and the result of an editing
// operation (TextEdit). Plain values; any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "VeskCore/text/utf16_text.h"

namespace vesk {

struct TextChange {
  TextRange range;    // the units replaced, in the text before the edit
  std::u16string text;  // the replacement; empty for a deletion

  // Length of the replacement minus length of the range.
  UTF16Offset delta() const { return static_cast<UTF16Offset>(text.size()) - range.length; }
  bool operator==(const TextChange&) const = default;
};

struct TextEdit {
  // Ascending, not overlapping, all in the coordinates of the text before the
  // edit; they apply together.
  std::vector<TextChange> changes;
  // The selection to show afterwards, in the coordinates of the text after.
  TextRange selection;

  // One change equivalent to all of them on text, or absent when there are none.
  std::optional<TextChange> coalesced(const UTF16Text& text) const;
  bool operator==(const TextEdit&) const = default;
};

// Applies changes (ascending, not overlapping, in the coordinates of text) and
// answers the changed text.
UTF16Text applyingChanges(const UTF16Text& text, const std::vector<TextChange>& changes);

}  // namespace vesk
