// A text as UTF-16 code units, with the line rules of the editor and literal or
// case-insensitive search. Plain value; any thread, one writer at a time.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "VeskCore/core/text_units.h"

namespace vesk {

// LF, CR, U+0085, U+2028 and U+2029: the units that end a line for the editing
// operations (CR LF ends one line).
bool isLineTerminator(char16_t unit);
// Space or TAB.
inline bool isBlank(char16_t unit) { return unit == u' ' || unit == u'\t'; }
// Not a surrogate half, and "$", "_" or a Unicode letter, mark or number.
bool isWordUnit(char16_t unit);

class UTF16Text {
 public:
  UTF16Text() = default;
  UTF16Text(std::u16string units) : units_(std::move(units)) {}
  UTF16Text(const char16_t* units) : units_(units) {}
  explicit UTF16Text(std::u16string_view units) : units_(units) {}

  // Invalid UTF-8 sequences become U+FFFD.
  static UTF16Text fromUTF8(std::string_view utf8);
  // Unpaired surrogates become U+FFFD.
  std::string toUTF8() const;

  UTF16Offset length() const { return static_cast<UTF16Offset>(units_.size()); }
  bool empty() const { return units_.empty(); }
  // The code unit at index; index must lie in [0, length).
  char16_t unit(UTF16Offset index) const { return units_[static_cast<std::size_t>(index)]; }
  const std::u16string& units() const { return units_; }
  std::u16string_view view() const { return units_; }

  // The units of range, clipped to the text.
  std::u16string_view slice(TextRange range) const;
  std::u16string substring(TextRange range) const { return std::u16string(slice(range)); }

  // The line holding offset (clamped to the text), with its terminator: LF, CR,
  // CR LF, U+0085, U+2028 or U+2029. An offset between CR and LF belongs to the
  // line the pair ends; the text's length belongs to the last line, which is
  // empty when the text ends with a terminator.
  TextRange lineRange(UTF16Offset offset) const;
  // The same line without a final LF, CR or CR LF (the other terminators stay).
  TextRange contentRange(UTF16Offset offset) const;

  // Calls visit with each line's range without and with its terminator, from the
  // start; no empty line follows a final terminator, and the empty text has none.
  // visit answers false to stop.
  void forEachLine(const std::function<bool(TextRange content, TextRange whole)>& visit) const;

  // The first occurrence of needle inside within (clipped to the text), literal
  // code unit by code unit, or ignoring case by simple Unicode case folding; the
  // range found (its length may differ from the needle's when case is ignored),
  // or TextRange::notFound(). An empty needle is never found.
  TextRange find(std::u16string_view needle, TextRange within, bool ignoringCase = false) const;

  // Replaces range (clipped to the text) with replacement.
  void replace(TextRange range, std::u16string_view replacement);

  bool operator==(const UTF16Text&) const = default;

 private:
  TextRange clipped(TextRange range) const;

  std::u16string units_;
};

// UTF-8 to UTF-16 and back, as UTF16Text::fromUTF8 and toUTF8 do.
std::u16string utf16(std::string_view utf8);
std::string utf8(std::u16string_view utf16);

}  // namespace vesk
