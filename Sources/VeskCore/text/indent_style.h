// The indentation of a document, tabs of a width or a number of spaces, and its
// detection from the text. Plain value; any thread.
#pragma once

#include <cstdint>
#include <string>

#include "VeskCore/text/utf16_text.h"

namespace vesk {

class IndentStyle {
 public:
  enum class Kind { tabs, spaces };

  // A width below 1 is taken as 1: tab stops are computed modulo the width.
  static IndentStyle tabs(std::int64_t width);
  static IndentStyle spaces(std::int64_t count);

  // Looks at up to sampleLines lines (blank ones counted) and answers tabs of
  // width 4 when tab-indented lines outnumber space-indented ones, else spaces
  // of the most common step between indentations (2 to 8), else spaces(4).
  static IndentStyle detect(const UTF16Text& text, std::int64_t sampleLines);

  Kind kind() const { return kind_; }
  // The distance between tab stops, for either kind.
  std::int64_t width() const { return width_; }
  // One level of indentation: a TAB, or width spaces.
  std::u16string unit() const;

  bool operator==(const IndentStyle&) const = default;

 private:
  IndentStyle(Kind kind, std::int64_t width) : kind_(kind), width_(width < 1 ? 1 : width) {}

  Kind kind_;
  std::int64_t width_;
};

}  // namespace vesk
