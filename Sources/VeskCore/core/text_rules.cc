/*
 * Reads UTF-8 one code point at a time and builds trimming and line splitting on that. Trimming
 * asks a predicate about each code point, from the front through decodeAt and from the back
 * through previousStart, until one is kept. The functions that return views hand out slices of the
 * caller's text, so that text must outlive them; joined and replacingAll build new strings. No
 * state is kept between calls.
 */
#include "VeskCore/core/text_rules.h"

#include <limits>

namespace vesk::TextRules {

// The first byte is read unchecked, so i must be below text.size(). The length comes back as at
// least 1 even for invalid bytes, which keeps the callers' loops moving.
char32_t decodeAt(std::string_view text, std::size_t i, std::size_t& length) {
  auto c = static_cast<unsigned char>(text[i]);
  // The lead byte's high bits give the sequence length: 0xC3 >> 5 is 6, so 2 bytes; 0xE2 >> 4 is
  // 14, so 3. A continuation byte such as 0x80 matches no case and gives 0.
  std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (n == 0 || i + n > text.size()) {
    length = 1;
    return 0xFFFD;
  }
  char32_t value = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
  for (std::size_t k = 1; k < n; ++k) {
    auto next = static_cast<unsigned char>(text[i + k]);
    if ((next & 0xC0) != 0x80) {
      length = 1;
      return 0xFFFD;
    }
    // Each continuation byte adds six bits: E2 80 A8 goes from 0x2 to 0x80 to 0x2028.
    value = (value << 6) | (next & 0x3F);
  }
  length = n;
  return value;
}

bool isLineBreak(char32_t c) { return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029; }

bool isWhiteSpace(char32_t c) {
  return isLineBreak(c) || c == '\t' || c == ' ' || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x202F || c == 0x205F || c == 0x3000;
}

std::size_t previousStart(std::string_view text, std::size_t end) {
  // With end at 0 this would wrap around, hence the precondition that end is above 0.
  std::size_t i = end - 1;
  while (i > 0 && end - i < 4 && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) --i;
  std::size_t length = 0;
  // Decoding forward again checks that the sequence really ends at `end`. For C3 A9 with end 2 it
  // does, giving 0; for "a" followed by 0x80 it covers only one byte, so the answer is 1.
  decodeAt(text, i, length);
  // A stray continuation byte stands alone.
  return i + length == end ? i : end - 1;
}

std::string_view trimmedBy(std::string_view text, bool (*drop)(char32_t)) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t length = 0;
    if (!drop(decodeAt(text, start, length))) break;
    start += length;
  }
  std::size_t end = text.size();
  // Stopping at start keeps the subtraction below from wrapping and leaves an empty view when
  // everything was dropped.
  while (end > start) {
    std::size_t begin = previousStart(text, end);
    std::size_t length = 0;
    if (!drop(decodeAt(text, begin, length))) break;
    end = begin;
  }
  return text.substr(start, end - start);
}

std::string_view trimmed(std::string_view text) { return trimmedBy(text, isWhiteSpace); }

std::string_view trimmedLineBreaks(std::string_view text) { return trimmedBy(text, isLineBreak); }

std::string_view trimmedBlanks(std::string_view text) {
  return trimmedBy(text, [](char32_t c) { return c == ' ' || c == '\t'; });
}

bool isBlank(std::string_view text) { return trimmed(text).empty(); }

std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> result;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t length = 0;
    char32_t c = decodeAt(text, i, length);
    if (!isLineBreak(c)) {
      i += length;
      continue;
    }
    result.push_back(text.substr(start, i - start));
    // Taking the LF along with its CR makes "a\r\nb" two lines; otherwise an empty one would
    // appear between them.
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++length;
    i += length;
    start = i;
  }
  // The rest is added even when empty, so "" gives one empty line and "a\n" gives "a" and "".
  result.push_back(text.substr(start));
  return result;
}

std::vector<std::string_view> nonEmptyLines(std::string_view text) {
  std::vector<std::string_view> result;
  std::size_t start = 0, i = 0;
  // Keeps the piece from start to end unless it is empty, then moves both start and i past the
  // break, so runs of breaks add nothing.
  auto cut = [&](std::size_t end, std::size_t next) {
    if (end > start) result.push_back(text.substr(start, end - start));
    start = i = next;
  };
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\n' || c == '\v' || c == '\f') {
      cut(i, i + 1);
    } else if (c == '\r') {
      cut(i, i + 1 < text.size() && text[i + 1] == '\n' ? i + 2 : i + 1);
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) {
      cut(i, i + 2);
    } else if (c == 0xE2 && text.compare(i, 3, "\xE2\x80\xA8") == 0) {
      cut(i, i + 3);
    } else if (c == 0xE2 && text.compare(i, 3, "\xE2\x80\xA9") == 0) {
      cut(i, i + 3);
    } else {
      ++i;
    }
  }
  cut(text.size(), text.size());
  return result;
}

std::string_view lastPathComponent(std::string_view path) {
  auto end = path.find_last_not_of('/');
  // Nothing but slashes gives the first one, so "///" becomes "/"; an empty path stays empty.
  if (end == std::string_view::npos) return path.empty() ? path : path.substr(0, 1);
  path = path.substr(0, end + 1);
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string replacingAll(std::string_view text, std::string_view what, std::string_view with) {
  std::string out;
  // An empty `what` would be found at start again and again without moving on, and the loop would
  // never end.
  if (what.empty()) return std::string(text);
  std::size_t start = 0;
  for (std::size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, start)) {
    out.append(text.substr(start, at - start));
    out.append(with);
    // The search resumes after the match in the source text, so inserted text is not searched
    // again: "aaa" with "aa" replaced by "b" gives "ba".
    start = at + what.size();
  }
  out.append(text.substr(start));
  return out;
}

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::int64_t> wholeNumber(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Gathered as a negative number, so that the lowest value fits too.
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    // Tests before multiplying that value * 10 - digit stays in range. With value at
    // -922337203685477580, digit 8 passes and reaches the minimum exactly; digit 9 makes the bound
    // -922337203685477579 and is refused.
    if (value < (std::numeric_limits<std::int64_t>::min() + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (negative) return value;
  // The minimum has no positive counterpart, so 9223372036854775808 is accepted only with a minus
  // sign.
  if (value == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
  return -value;
}

}  // namespace vesk::TextRules
