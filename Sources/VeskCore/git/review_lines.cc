/*
 * Cuts text into lines in two ways: cut() splits at line feeds alone, and firstWithText() stops at
 * the first line that holds anything. Both return views into the caller's text, so the results
 * must not outlive it.
 */
#include "VeskCore/git/review_lines.h"

namespace vesk {

std::vector<std::string_view> ReviewLines::cut(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t at = 0;
  while (true) {
    const std::size_t feed = text.find('\n', at);
    if (feed == std::string_view::npos) {
      // After a final line feed `at` equals the size and nothing is added: "a\n" gives one line,
      // "a\n\nb" three.
      if (at < text.size()) lines.push_back(text.substr(at));
      return lines;
    }
    lines.push_back(text.substr(at, feed - at));
    at = feed + 1;
  }
}

std::optional<std::string_view> ReviewLines::firstWithText(std::string_view text) {
  std::size_t start = 0;
  std::size_t i = 0;
  while (i <= text.size()) {
    // The length of the line break at i, 0 when none is there.
    std::size_t breakLength = 0;
    if (i == text.size()) {
      breakLength = 1;  // the end closes the last line
    } else {
      const auto c = static_cast<unsigned char>(text[i]);
      if (c == '\n' || c == '\v' || c == '\f' || c == '\r') {
        breakLength = 1;
      } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) {
        breakLength = 2;
      } else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                 (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
        breakLength = 3;
      }
    }
    if (breakLength == 0) {
      ++i;
      continue;
    }
    // Equal positions mean an empty line, which is passed over. CR LF therefore needs no case of
    // its own: it counts as two breaks with an empty line between.
    if (i > start) return text.substr(start, i - start);
    i += breakLength;
    start = i;
  }
  return std::nullopt;
}

}  // namespace vesk
