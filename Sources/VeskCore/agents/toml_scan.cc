#include "VeskCore/agents/toml_scan.h"

#include <algorithm>
#include <iterator>
#include <string>

#include "VeskCore/core/utf8_text.h"

namespace vesk::TomlScan {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool isBareKeyCharacter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// The characters of a value written without quotes: numbers, dates, times, true, false, inf, nan.
bool isBareValueCharacter(char c) { return isBareKeyCharacter(c) || c == '+' || c == '.' || c == ':'; }

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isBlank(char c) { return c == ' ' || c == '\t'; }

// A character a string or comment may hold: tab, printable ASCII, and any
// byte of a UTF-8 sequence (the whole text is checked as UTF-8 first).
bool isTextCharacter(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return c == '\t' || (byte >= 0x20 && byte != 0x7F);
}

// Digits, one or more, single underscores only between two of them, each accepted by `digit`.
bool isDigitRun(std::string_view s, bool (*digit)(char)) {
  if (s.empty() || !digit(s.front()) || !digit(s.back())) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '_') {
      if (!digit(s[i - 1]) || !digit(s[i + 1])) return false;
    } else if (!digit(s[i])) {
      return false;
    }
  }
  return true;
}

bool isOctalDigit(char c) { return c >= '0' && c <= '7'; }
bool isBinaryDigit(char c) { return c == '0' || c == '1'; }

bool isDecimalInteger(std::string_view s) {
  if (s.starts_with('+') || s.starts_with('-')) s.remove_prefix(1);
  if (s.size() > 1 && s.front() == '0') return false;  // no leading zero
  return isDigitRun(s, isDigit);
}

bool isFloat(std::string_view s) {
  std::string_view sign = s.starts_with('+') || s.starts_with('-') ? s.substr(0, 1) : std::string_view();
  std::string_view rest = s.substr(sign.size());
  if (rest == "inf" || rest == "nan") return true;
  const std::size_t exponent = rest.find_first_of("eE");
  std::string_view mantissa = rest.substr(0, exponent);
  const std::size_t point = mantissa.find('.');
  if (exponent == std::string_view::npos && point == std::string_view::npos) return false;
  if (!isDecimalInteger(mantissa.substr(0, point))) return false;
  if (point != std::string_view::npos && !isDigitRun(mantissa.substr(point + 1), isDigit)) return false;
  if (exponent != std::string_view::npos) {
    std::string_view power = rest.substr(exponent + 1);
    if (power.starts_with('+') || power.starts_with('-')) power.remove_prefix(1);
    if (!isDigitRun(power, isDigit)) return false;
  }
  return true;
}

// n digits at the front of s, taken off it.
bool digits(std::string_view& s, std::size_t n) {
  if (s.size() < n || !std::all_of(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(n), isDigit)) return false;
  s.remove_prefix(n);
  return true;
}

bool literal(std::string_view& s, char c) {
  if (!s.starts_with(c)) return false;
  s.remove_prefix(1);
  return true;
}

// HH:MM:SS with optional fraction, taken off the front of s.
bool time(std::string_view& s) {
  if (!digits(s, 2) || !literal(s, ':') || !digits(s, 2) || !literal(s, ':') || !digits(s, 2)) return false;
  if (literal(s, '.')) {
    if (s.empty() || !isDigit(s.front())) return false;
    while (!s.empty() && isDigit(s.front())) s.remove_prefix(1);
  }
  return true;
}

// A date, a time, a local date-time or an offset date-time (T, t or one
// space between date and time).
bool isDateOrTime(std::string_view s) {
  if (s.size() > 2 && s[2] == ':') return time(s) && s.empty();
  if (!digits(s, 4) || !literal(s, '-') || !digits(s, 2) || !literal(s, '-') || !digits(s, 2)) return false;
  if (s.empty()) return true;
  if (!literal(s, 'T') && !literal(s, 't') && !literal(s, ' ')) return false;
  if (!time(s)) return false;
  if (s.empty() || s == "Z" || s == "z") return true;
  if (!literal(s, '+') && !literal(s, '-')) return false;
  return digits(s, 2) && literal(s, ':') && digits(s, 2) && s.empty();
}

bool isBareValue(std::string_view s) {
  if (s == "true" || s == "false") return true;
  if (s.starts_with("0x")) return isDigitRun(s.substr(2), isHexDigit);
  if (s.starts_with("0o")) return isDigitRun(s.substr(2), isOctalDigit);
  if (s.starts_with("0b")) return isDigitRun(s.substr(2), isBinaryDigit);
  return isDecimalInteger(s) || isFloat(s) || isDateOrTime(s);
}

// Values nest (arrays in arrays, tables in arrays) no deeper than this.
constexpr std::size_t kMostNesting = 100;

struct Refused {
  Refusal why;
};

// A recogniser of the TOML grammar's shape, refusing by throwing Refused
// (caught in scan(); never leaves this file).
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) { layout_.firstHeader = text.size(); }

  Layout run() {
    if (text_.size() > kMostBytes) throw Refused{Refusal::tooLarge};
    if (!utf8::isValid(text_)) fail();
    if (text_.starts_with(kByteOrderMark)) at_ = kByteOrderMark.size();
    while (at_ < text_.size()) statement();
    return std::move(layout_);
  }

 private:
  [[noreturn]] static void fail() { throw Refused{Refusal::notTOML}; }

  bool atEnd() const { return at_ >= text_.size(); }
  char peek(std::size_t ahead = 0) const { return at_ + ahead < text_.size() ? text_[at_ + ahead] : '\0'; }
  bool startsWith(std::string_view s) const { return text_.substr(at_).starts_with(s); }

  void skipBlanks() {
    while (!atEnd() && isBlank(peek())) ++at_;
  }

  bool atLineEnd() const { return peek() == '\n' || (peek() == '\r' && peek(1) == '\n'); }

  // Takes one line end (LF or CR LF), which must be there.
  void lineEnd() {
    if (peek() == '\r') ++at_;
    if (peek() != '\n') fail();
    ++at_;
    dotsOnLine_ = 0;
  }

  void dot() {
    if (++dotsOnLine_ > kMostDotsOnALine || ++dots_ > kMostDots) throw Refused{Refusal::tooDeep};
  }

  // From "#" to the line end, which is left.
  void comment() {
    for (++at_; !atEnd() && !atLineEnd(); ++at_) {
      if (!isTextCharacter(peek())) fail();
    }
  }

  // Blanks, then a comment, then the line end or the end of the text.
  void lineRest() {
    skipBlanks();
    if (peek() == '#') comment();
    if (!atEnd()) lineEnd();
  }

  void statement() {
    const std::size_t lineStart = at_;
    skipBlanks();
    if (atEnd()) return;
    if (atLineEnd()) {
      lineEnd();
      return;
    }
    if (peek() == '#') {
      lineRest();
      return;
    }
    if (peek() == '[') {
      layout_.firstHeader = std::min(layout_.firstHeader, at_);
      layout_.headerLines.push_back(lineStart);
      header();
    } else {
      keyValue(0);
    }
    lineRest();
  }

  void header() {
    const bool array = startsWith("[[");
    at_ += array ? 2 : 1;
    skipBlanks();
    key();
    if (!startsWith(array ? "]]" : "]")) fail();
    at_ += array ? 2 : 1;
  }

  // A dotted key and the blanks after it.
  void key() {
    simpleKey();
    skipBlanks();
    while (peek() == '.') {
      dot();
      ++at_;
      skipBlanks();
      simpleKey();
      skipBlanks();
    }
  }

  void simpleKey() {
    if (isBareKeyCharacter(peek())) {
      while (isBareKeyCharacter(peek())) ++at_;
      return;
    }
    // A key is a one-line string; three quotes open none.
    if (peek() == '"' && !startsWith("\"\"\"")) return basicString(false);
    if (peek() == '\'' && !startsWith("'''")) return literalString(false);
    fail();
  }

  void keyValue(std::size_t depth) {
    key();
    if (peek() != '=') fail();
    ++at_;
    skipBlanks();
    value(depth);
  }

  void value(std::size_t depth) {
    if (depth >= kMostNesting) throw Refused{Refusal::tooDeep};
    const char c = peek();
    if (startsWith("\"\"\"")) return multilineString('"');
    if (startsWith("'''")) return multilineString('\'');
    if (c == '"') return basicString(true);
    if (c == '\'') return literalString(true);
    if (c == '[') return array(depth + 1);
    if (c == '{') return inlineTable(depth + 1);
    bareValue();
  }

  // A value's end: a separator, a closing bracket, a comment or the line's end must follow.
  void valueEnds() const {
    const char c = peek();
    if (!atEnd() && !isBlank(c) && c != ',' && c != ']' && c != '}' && c != '#' && !atLineEnd()) fail();
  }

  void bareValue() {
    const std::size_t start = at_;
    while (isBareValueCharacter(peek())) {
      if (peek() == '.') dot();
      ++at_;
    }
    // A date and a time may stand apart by one space.
    if (peek() == ' ' && isDigit(peek(1)) && isDateOrTime(text_.substr(start, at_ - start)) && at_ - start == 10) {
      ++at_;
      while (isBareValueCharacter(peek())) {
        if (peek() == '.') dot();
        ++at_;
      }
    }
    if (!isBareValue(text_.substr(start, at_ - start))) fail();
    valueEnds();
  }

  void escape() {
    ++at_;  // the backslash
    const char c = peek();
    if (c == 'b' || c == 't' || c == 'n' || c == 'f' || c == 'r' || c == '"' || c == '\\') {
      ++at_;
      return;
    }
    const std::size_t count = c == 'u' ? 4 : c == 'U' ? 8 : 0;
    if (count == 0) fail();
    ++at_;
    for (std::size_t i = 0; i < count; ++i, ++at_) {
      if (!isHexDigit(peek())) fail();
    }
  }

  void basicString(bool isValue) {
    for (++at_;; ++at_) {
      if (atEnd() || !isTextCharacter(peek())) fail();
      if (peek() == '"') break;
      if (peek() == '\\') {
        escape();
        --at_;
      }
    }
    ++at_;
    if (isValue) valueEnds();
  }

  void literalString(bool isValue) {
    for (++at_;; ++at_) {
      if (atEnd() || !isTextCharacter(peek())) fail();
      if (peek() == '\'') break;
    }
    ++at_;
    if (isValue) valueEnds();
  }

  void multilineString(char quote) {
    layout_.multilineStrings.emplace_back(at_, text_.size());
    at_ += 3;
    for (;;) {
      if (atEnd()) fail();
      if (atLineEnd()) {
        lineEnd();
        continue;
      }
      const char c = peek();
      if (c == quote) {
        std::size_t run = 0;
        while (peek(run) == quote) ++run;
        if (run >= 3) {
          // The string may end in one or two quotes of its own.
          if (run > 5) fail();
          at_ += run;
          break;
        }
        at_ += run;
        continue;
      }
      if (!isTextCharacter(c)) fail();
      if (quote == '"' && c == '\\') {
        // A backslash at a line's end joins the next line to it.
        std::size_t after = at_ + 1;
        while (after < text_.size() && isBlank(text_[after])) ++after;
        if (after < text_.size() && (text_[after] == '\n' || text_.substr(after).starts_with("\r\n"))) {
          // toml++ tests the first character after the white space it
          // drops for white space, and a non-ASCII one takes it to
          // undefined behaviour: that character must be ASCII.
          std::size_t next = after;
          while (next < text_.size() && (isBlank(text_[next]) || text_[next] == '\n' || text_[next] == '\r')) ++next;
          if (next < text_.size() && static_cast<unsigned char>(text_[next]) >= 0x80) fail();
          at_ = after;
          continue;
        }
        escape();
        continue;
      }
      ++at_;
    }
    layout_.multilineStrings.back().second = at_;
    valueEnds();
  }

  // Elements may stand on several lines, with comments between them.
  void skipArraySpace() {
    for (;;) {
      skipBlanks();
      if (peek() == '#') comment();
      if (atLineEnd()) {
        lineEnd();
        continue;
      }
      return;
    }
  }

  void array(std::size_t depth) {
    ++at_;
    for (;;) {
      skipArraySpace();
      if (peek() == ']') break;
      value(depth);
      skipArraySpace();
      if (peek() == ',') {
        ++at_;
        continue;
      }
      if (peek() != ']') fail();
      break;
    }
    ++at_;
    valueEnds();
  }

  // On one line; no comma after the last member.
  void inlineTable(std::size_t depth) {
    ++at_;
    skipBlanks();
    if (peek() != '}') {
      for (;;) {
        keyValue(depth);
        skipBlanks();
        if (peek() != ',') break;
        ++at_;
        skipBlanks();
      }
      if (peek() != '}') fail();
    }
    ++at_;
    valueEnds();
  }

  std::string_view text_;
  std::size_t at_ = 0;
  std::size_t dotsOnLine_ = 0;
  std::size_t dots_ = 0;
  Layout layout_;
};

}  // namespace

bool Layout::insideString(std::size_t offset) const {
  // The ranges stand in text order and do not overlap.
  auto after = std::upper_bound(multilineStrings.begin(), multilineStrings.end(), offset,
                                [](std::size_t at, const auto& range) { return at < range.first; });
  if (after == multilineStrings.begin()) return false;
  const auto& range = *std::prev(after);
  return range.first < offset && offset < range.second;
}

tl::expected<Layout, Refusal> scan(std::string_view text) {
  try {
    return Scanner(text).run();
  } catch (const Refused& refused) {
    return tl::unexpected(refused.why);
  }
}

}  // namespace vesk::TomlScan
