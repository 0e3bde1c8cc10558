// A copy of one open document's text with its line table, edited in place as
// the user types, so that offsets become lines and characters without a
// rescan (language-server document updates). No lock of its own: the owner
// serialises every call on one mirror.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>

#include "VeskCore/text/line_table.h"
#include "VeskCore/text/utf16_text.h"

namespace vesk {

// Which lines one replacement touched: old lines start ..< start + removed
// became new lines start ..< start + inserted; an edit inside one line is (line, 0, 0).
struct LineEdit {
  LineIndex start = 0;
  std::int64_t removed = 0;
  std::int64_t inserted = 0;

  // From the tables before and after replacing range with newLength units;
  // precededByCR says a CR stood just before the range.
  static LineEdit between(const LineTable& before, const LineTable& after, TextRange range, UTF16Offset newLength,
                          bool precededByCR);
  bool operator==(const LineEdit&) const = default;
};

// A 0-based line and a character (UTF-16 code unit) within it.
struct LinePosition {
  LineIndex line = 0;
  UTF16Offset character = 0;
  bool operator==(const LinePosition&) const = default;
};

class TextMirror {
 public:
  explicit TextMirror(UTF16Text text) : text_(std::move(text)), lines_(text_) {}
  TextMirror(const TextMirror&) = delete;
  TextMirror& operator=(const TextMirror&) = delete;
  TextMirror(TextMirror&&) = default;
  TextMirror& operator=(TextMirror&&) = default;

  const UTF16Text& text() const { return text_; }
  const LineTable& lines() const { return lines_; }
  UTF16Offset length() const { return text_.length(); }

  // The line holding offset and the offset's distance from that line's start.
  LinePosition position(UTF16Offset offset) const;

  // Takes a whole new text and rebuilds the table from scratch.
  void replaceAll(UTF16Text text);

  // Replaces range (clipped to the text) with replacement and answers the lines touched.
  LineEdit apply(TextRange range, std::u16string_view replacement);

 private:
  UTF16Text text_;
  LineTable lines_;
};

}  // namespace vesk
