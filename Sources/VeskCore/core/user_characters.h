// UserCharacters: a text cut into user-perceived characters (extended
// grapheme clusters: a base with its marks, a carriage return with the line
// feed after it), each a byte range, for the scanners of JSON with comments.
// A value over the text it was made from; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vesk {

class UserCharacters {
 public:
  // The text must outlive this value. Invalid UTF-8 is cut as ICU cuts it.
  explicit UserCharacters(std::string_view text);

  std::size_t count() const { return starts_.size() - 1; }
  // Byte offset of character i; start(count()) is the text's size.
  std::size_t start(std::size_t i) const { return starts_[i]; }
  std::string_view at(std::size_t i) const { return text_.substr(starts_[i], starts_[i + 1] - starts_[i]); }

  // Whether character i exists and is exactly the one ASCII character c.
  bool is(std::size_t i, char c) const {
    return i < count() && starts_[i + 1] - starts_[i] == 1 && text_[starts_[i]] == c;
  }
  // A line feed, a carriage return, or the two together.
  bool isLineEnd(std::size_t i) const {
    if (i >= count()) return false;
    std::size_t at = starts_[i];
    std::size_t size = starts_[i + 1] - at;
    char c = text_[at];
    return (size == 1 && (c == '\n' || c == '\r')) || (size == 2 && c == '\r' && text_[at + 1] == '\n');
  }
  // Every code point of character i is Unicode white space.
  bool isWhiteSpace(std::size_t i) const;

  // Appends the bytes of characters [from, to) to out.
  void appendTo(std::string& out, std::size_t from, std::size_t to) const {
    out.append(text_.data() + starts_[from], starts_[to] - starts_[from]);
  }

 private:
  void cutWithICU(std::size_t from, std::size_t to);

  std::string_view text_;
  std::vector<std::size_t> starts_;
};

}  // namespace vesk
