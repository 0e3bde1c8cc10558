// The start offset of every line of a text, where only LF, CR and CR LF end
// lines, kept in step with edits. Plain value; any thread, one writer at a time.
#pragma once

#include <cstdint>
#include <vector>

#include "VeskCore/text/utf16_text.h"

namespace vesk {

struct LineTable {
  // Strictly ascending; the first is always 0. A text ending with a line break
  // has a last, empty line starting at its length.
  std::vector<UTF16Offset> starts{0};

  LineTable() = default;
  explicit LineTable(const UTF16Text& text) { rebuild(text); }

  void rebuild(const UTF16Text& text);

  // Brings the table in step after a replacement in text: editedRange is where
  // the new units stand in the changed text, delta their length minus the
  // replaced length. Rescans only the edit and one unit on each side.
  void update(TextRange editedRange, UTF16Offset delta, const UTF16Text& text);

  // The 0-based line holding offset: 0 for negative offsets, the last line for
  // offsets beyond the text.
  LineIndex line(UTF16Offset offset) const;

  std::int64_t count() const { return static_cast<std::int64_t>(starts.size()); }

  // Appends to into the start of every line that begins in (from, to]: after
  // each LF, and after each CR not followed by LF (the unit after to is read
  // too). Nothing when from >= to.
  static void appendStarts(const UTF16Text& text, UTF16Offset from, UTF16Offset to, std::vector<UTF16Offset>& into);

  bool operator==(const LineTable&) const = default;
};

}  // namespace vesk
