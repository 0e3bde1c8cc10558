// A line of text as user-perceived characters (extended grapheme clusters)
// over its UTF-16 form, so that regular expressions run on UTF-16 and their
// offsets map back to character positions. Immutable value; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vesk {

class TerminalCharacters {
 public:
  TerminalCharacters() = default;

  // The characters of UTF-8 text as it is (invalid bytes become U+FFFD); only
  // the first limit characters when limit is not negative.
  static TerminalCharacters of(std::string_view utf8, int limit = -1);

  int size() const { return static_cast<int>(chars_.size()); }
  bool empty() const { return chars_.empty(); }

  // Whether character i is exactly the one scalar c (a cluster of several
  // scalars never is).
  bool is(int i, char32_t c) const { return chars_[static_cast<std::size_t>(i)] == c; }
  // The first scalar of character i.
  char32_t first(int i) const { return chars_[static_cast<std::size_t>(i)] & kScalarMask; }
  // Letter: the first scalar is alphabetic. Number: it has a numeric value.
  bool isLetter(int i) const;
  bool isNumber(int i) const;

  // UTF-8 text of characters [from, to).
  std::string text(int from, int to) const;
  std::string text() const { return text(0, size()); }

  // The UTF-16 text and the UTF-16 offset where character i starts (i may be size()).
  const std::u16string& utf16() const { return utf16_; }
  int offset(int i) const { return starts_[static_cast<std::size_t>(i)]; }
  // The position of the first character that starts at or after a UTF-16 offset.
  int characterAt(int utf16Offset) const;

  // Characters [from, to) as a line of their own; clusters are kept as they are.
  TerminalCharacters slice(int from, int to) const;

  // UTF-8 of UTF-16 text (unpaired surrogates become U+FFFD).
  static std::string utf8(std::u16string_view text);
  // The number of user-perceived characters of UTF-8 text.
  static int count(std::string_view utf8);

 private:
  static constexpr char32_t kScalarMask = 0x1FFFFF;
  static constexpr char32_t kSeveralScalars = 0x200000;

  std::u16string utf16_;
  std::vector<std::int32_t> starts_{0};  // one per character, then the end
  std::vector<char32_t> chars_;          // the scalar, or its first scalar | kSeveralScalars
};

}  // namespace vesk
