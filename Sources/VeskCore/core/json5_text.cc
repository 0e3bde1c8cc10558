/*
 * Turns JSON5 text into strict JSON text in one pass from left to right. The run loop picks a
 * branch by the byte at the cursor, and the branch both moves the cursor and appends the JSON
 * spelling to the output, so the two advance together. White space and comments are handled ahead
 * of tokens, which lets a comma stay pending until the next token shows whether it was a trailing
 * one. A failing branch stores a message with the current source line and answers false, which
 * ends the run. Line feeds written to the output also extend the table that maps rewritten lines
 * to source lines.
 */
#include "VeskCore/core/json5_text.h"

#include <charconv>
#include <cstdint>
#include <optional>

namespace vesk::JSON5Text {
namespace {

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isASCIIIdentifier(char c, bool first) {
  bool start = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$';
  return first ? start : start || isDigit(c);
}

// Good for one run: run() moves the output and the line table out of the object. The text is held
// as a view and must outlive it.
class Rewriter {
 public:
  explicit Rewriter(std::string_view text) : in_(text) {
    out_.reserve(text.size() + 64);
    lines_.push_back(1);
  }

  tl::expected<Rewritten, Failure> run() {
    while (at_ < in_.size()) {
      if (std::size_t space = whiteSpaceLength(at_)) {
        emitWhiteSpace(space);
        continue;
      }
      if (startsComment(at_)) {
        if (!comment()) return tl::unexpected(failure_);
        continue;
      }
      char c = in_[at_];
      // Overwritten with a space instead of erased, so "[1,]" becomes "[1 ]" and nothing already
      // written has to move.
      if (c == ']' || c == '}') {
        // A comma directly before a closing bracket is dropped.
        if (pendingComma_) out_[*pendingComma_] = ' ';
      }
      // White space and comments never get here, so a comma stays pending across them. In "[1,,]"
      // the second comma takes over as the pending one, and the first stays in the output for the
      // reader to refuse.
      pendingComma_.reset();
      if (c == ',') {
        pendingComma_ = out_.size();
        out_ += ',';
        ++at_;
      } else if (c == '"' || c == '\'') {
        if (!string(c)) return tl::unexpected(failure_);
      } else if (c == '+' || c == '-' || c == '.' || isDigit(c)) {
        number();
      } else if (startsIdentifier(at_)) {
        if (!word()) return tl::unexpected(failure_);
      } else if (c == '[' || c == ']' || c == '{' || c == '}' || c == ':') {
        out_ += c;
        ++at_;
      } else {
        return tl::unexpected(Failure{line_, "unexpected character"});
      }
    }
    return Rewritten{std::move(out_), std::move(lines_)};
  }

 private:
  // JSON5 white space at i: its length in bytes, 0 when there is none.
  std::size_t whiteSpaceLength(std::size_t i) const {
    // Answers 0 past the end, which matches no sequence below, so a character cut off by the end
    // of the text is read without overrunning it.
    auto byte = [&](std::size_t k) { return k < in_.size() ? static_cast<unsigned char>(in_[k]) : 0u; };
    unsigned char c = byte(i);
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') return 1;
    if (c == 0xC2 && byte(i + 1) == 0xA0) return 2;                         // no-break space
    if (c == 0xEF && byte(i + 1) == 0xBB && byte(i + 2) == 0xBF) return 3;  // byte-order mark
    if (c == 0xE1 && byte(i + 1) == 0x9A && byte(i + 2) == 0x80) return 3;  // ogham space
    if (c == 0xE2 && byte(i + 1) == 0x80) {
      unsigned char d = byte(i + 2);
      // U+2000 to U+200A, the line and paragraph separators U+2028 and U+2029, and the narrow
      // no-break space U+202F.
      if ((d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF) return 3;
    }
    if (c == 0xE2 && byte(i + 1) == 0x81 && byte(i + 2) == 0x9F) return 3;
    if (c == 0xE3 && byte(i + 1) == 0x80 && byte(i + 2) == 0x80) return 3;
    return 0;
  }

  bool isLineTerminator(std::size_t i) const {
    char c = in_[i];
    if (c == '\n' || c == '\r') return true;
    return in_.substr(i, 3) == "\xE2\x80\xA8" || in_.substr(i, 3) == "\xE2\x80\xA9";
  }

  bool startsComment(std::size_t i) const {
    return in_[i] == '/' && i + 1 < in_.size() && (in_[i + 1] == '/' || in_[i + 1] == '*');
  }

  bool startsIdentifier(std::size_t i) const {
    char c = in_[i];
    if (isASCIIIdentifier(c, true) || c == '\\') return true;
    // Any character outside ASCII that is not white space counts as part of a name; its Unicode
    // class is not checked.
    return static_cast<unsigned char>(c) >= 0x80 && whiteSpaceLength(i) == 0;
  }

  // Keeps lines_ at one entry per line of output: whoever writes a line feed must do it here, or
  // later entries no longer match.
  void newLine() {
    out_ += '\n';
    ++line_;
    lines_.push_back(line_);
  }

  // JSON knows four white space characters, so any other, however many bytes long, becomes one
  // space. A carriage return is copied without counting a line, which makes "\r\n" count once.
  void emitWhiteSpace(std::size_t length) {
    char c = in_[at_];
    if (c == '\n') {
      newLine();
    } else if (c == ' ' || c == '\t' || c == '\r') {
      out_ += c;
    } else {
      out_ += ' ';
    }
    at_ += length;
  }

  // Answers false so that a caller can record the failure and leave in one statement. The line is
  // the one reached so far, which in a continued string can lie below its opening quote.
  bool fail(std::string message) {
    failure_ = Failure{line_, std::move(message)};
    return false;
  }

  // A comment becomes one space (so it still parts the tokens around it)
  // and the line feeds it held.
  bool comment() {
    out_ += ' ';
    // Stops in front of the line terminator, which the run loop then writes and counts as white
    // space.
    if (in_[at_ + 1] == '/') {
      at_ += 2;
      while (at_ < in_.size() && !isLineTerminator(at_)) ++at_;
      return true;
    }
    std::size_t end = in_.find("*/", at_ + 2);
    if (end == std::string_view::npos) return fail("unterminated comment");
    for (std::size_t i = at_ + 2; i < end; ++i) {
      if (in_[i] == '\n') newLine();
    }
    at_ = end + 2;
    return true;
  }

  void appendControl(unsigned char c) {
    static constexpr char kHexDigits[] = "0123456789abcdef";
    out_ += "\\u00";
    out_ += kHexDigits[c >> 4];
    out_ += kHexDigits[c & 0xF];
  }

  bool string(char quote) {
    out_ += '"';
    ++at_;
    while (true) {
      if (at_ >= in_.size()) return fail("unterminated string");
      char c = in_[at_];
      if (c == quote) {
        out_ += '"';
        ++at_;
        return true;
      }
      if (c == '\n' || c == '\r') return fail("unterminated string");
      if (c == '\\') {
        if (!escape()) return false;
        continue;
      }
      // Reached inside single quotes, where a double quote is plain content but would end the JSON
      // string: 'a"b' becomes "a\"b".
      if (c == '"') {
        out_ += "\\\"";
      } else if (static_cast<unsigned char>(c) < 0x20) {
        appendControl(static_cast<unsigned char>(c));
      } else {
        out_ += c;
      }
      ++at_;
    }
  }

  // One escape inside a string, at the backslash.
  bool escape() {
    if (at_ + 1 >= in_.size()) return fail("unterminated string");
    char n = in_[at_ + 1];
    // From here at_ stands after the escape letter, and the cases below read any further bytes
    // from there.
    at_ += 2;
    switch (n) {
      case '\'': out_ += '\''; return true;
      case '"': out_ += "\\\""; return true;
      case '\\': out_ += "\\\\"; return true;
      case 'b': case 'f': case 'n': case 'r': case 't': case '/':
        out_ += '\\';
        out_ += n;
        return true;
      case 'v': out_ += "\\u000b"; return true;
      // A NUL, unless a digit follows: "\01" would be an octal escape, which JSON5 does not have.
      case '0':
        if (at_ < in_.size() && isDigit(in_[at_])) return fail("octal escape in a string");
        out_ += "\\u0000";
        return true;
      case 'x':
        if (at_ + 2 > in_.size() || !isHex(in_[at_]) || !isHex(in_[at_ + 1])) return fail("bad \\x escape in a string");
        out_ += "\\u00";
        out_.append(in_.substr(at_, 2));
        at_ += 2;
        return true;
      case 'u':
        if (!unicodeEscape()) return fail("bad \\u escape in a string");
        return true;
      case '\n': ++line_; return true;  // a line continued
      case '\r':
        if (at_ < in_.size() && in_[at_] == '\n') ++at_;
        ++line_;
        return true;
      default: break;
    }
    if (isDigit(n)) return fail("octal escape in a string");
    // Back to the escaped character itself, to compare the whole three-byte separators U+2028 and
    // U+2029.
    std::size_t start = at_ - 1;
    if (in_.substr(start, 3) == "\xE2\x80\xA8" || in_.substr(start, 3) == "\xE2\x80\xA9") {
      at_ = start + 3;  // a line continued
      return true;
    }
    // Any other escaped character is itself.
    unsigned char u = static_cast<unsigned char>(n);
    // Of a character of several bytes just the first is written here; string() copies the rest as
    // ordinary content.
    if (u < 0x20) {
      appendControl(u);
    } else {
      out_ += n;
    }
    return true;
  }

  // "\u" and four hexadecimal digits, copied; at_ stands after the "u".
  bool unicodeEscape() {
    // Writes nothing and leaves at_ in place on failure; the callers add the message that fits a
    // string or a name.
    if (at_ + 4 > in_.size()) return false;
    for (std::size_t k = 0; k < 4; ++k) {
      if (!isHex(in_[at_ + k])) return false;
    }
    out_ += "\\u";
    out_.append(in_.substr(at_, 4));
    at_ += 4;
    return true;
  }

  // A JSON5 number written as a JSON one; what is no number is copied for the reader to refuse.
  void number() {
    // Fills in the digits JSON insists on and drops a plus sign: ".5" becomes "0.5", "5." becomes
    // "5.0" and "+7" becomes "7".
    std::size_t start = at_;
    bool negative = false;
    if (in_[at_] == '+' || in_[at_] == '-') {
      negative = in_[at_] == '-';
      ++at_;
    }
    if (in_.substr(at_, 8) == "Infinity") {
      at_ += 8;
      out_ += negative ? kNegativeInfinity : kInfinity;
      return;
    }
    if (in_.substr(at_, 3) == "NaN") {
      at_ += 3;
      out_ += kNaN;
      return;
    }
    // A hexadecimal digit must follow the x. A bare "0x" is read as the number 0 and then the word
    // x, which together are no JSON.
    if (at_ + 1 < in_.size() && in_[at_] == '0' && (in_[at_ + 1] == 'x' || in_[at_ + 1] == 'X') &&
        at_ + 2 < in_.size() && isHex(in_[at_ + 2])) {
      hexadecimal(negative);
      return;
    }
    std::size_t integer = at_;
    while (at_ < in_.size() && isDigit(in_[at_])) ++at_;
    std::string_view whole = in_.substr(integer, at_ - integer);
    bool dotted = at_ < in_.size() && in_[at_] == '.';
    std::string_view fraction;
    if (dotted) {
      std::size_t from = ++at_;
      while (at_ < in_.size() && isDigit(in_[at_])) ++at_;
      fraction = in_.substr(from, at_ - from);
    }
    // A lone sign or dot. At least one byte has been consumed, so the run loop still moves on.
    if (whole.empty() && fraction.empty()) {
      out_.append(in_.substr(start, at_ - start));
      return;
    }
    std::string written = negative ? "-" : "";
    written += whole.empty() ? std::string_view("0") : whole;
    if (dotted) {
      written += '.';
      written += fraction.empty() ? std::string_view("0") : fraction;
    }
    if (at_ < in_.size() && (in_[at_] == 'e' || in_[at_] == 'E')) {
      std::size_t from = at_++;
      if (at_ < in_.size() && (in_[at_] == '+' || in_[at_] == '-')) ++at_;
      while (at_ < in_.size() && isDigit(in_[at_])) ++at_;
      written += in_.substr(from, at_ - from);
    }
    // A number that reads like a marker is written in another form of its value.
    if (written == kNaN) written = "0";
    // Compared after the sign was normalised, so "+1e-999999" is caught too. It becomes
    // "1e-99999", which like the original is too small for a double to tell from zero.
    if (written == kInfinity || written == kNegativeInfinity) written.replace(written.size() - 6, 6, "99999");
    out_ += written;
  }

  // Written in decimal, exact up to 64 bits: "-0x1F" becomes "-31". The double is built alongside,
  // so a longer number needs no second scan.
  void hexadecimal(bool negative) {
    at_ += 2;
    std::uint64_t value = 0;
    bool huge = false;
    double approximate = 0;
    while (at_ < in_.size() && isHex(in_[at_])) {
      char c = in_[at_++];
      int digit = isDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10;
      approximate = approximate * 16 + digit;
      // With any of the top four bits set, one more digit would overflow. Sixteen significant
      // digits still fit; the seventeenth switches to the double.
      if (value >> 60) huge = true;
      value = value * 16 + static_cast<unsigned>(digit);
    }
    char buffer[64];
    char* end = buffer;
    if (negative) *end++ = '-';
    if (!huge) {
      end = std::to_chars(end, buffer + sizeof buffer, value).ptr;
    } else {
      end = std::to_chars(end, buffer + sizeof buffer, approximate).ptr;
    }
    out_.append(buffer, end);
  }

  // An identifier: a member name when a colon follows, else a literal.
  bool word() {
    std::size_t start = at_;
    while (at_ < in_.size()) {
      char c = in_[at_];
      if (c == '\\') {
        if (at_ + 1 >= in_.size() || in_[at_ + 1] != 'u') return fail("bad escape in a name");
        at_ += 2;
        if (!unicodeEscape()) return fail("bad \\u escape in a name");
        continue;
      }
      bool part = static_cast<unsigned char>(c) >= 0x80 ? whiteSpaceLength(at_) == 0 : isASCIIIdentifier(c, false);
      if (!part) break;
      out_ += c;
      ++at_;
    }
    // Looks ahead without moving at_, so white space and comments before the colon are still
    // written by the run loop.
    std::size_t next = significant(at_);
    if (next < in_.size() && in_[next] == ':') {
      // Escapes are copied as they stand, so the name fills as many bytes as its source.
      out_.insert(out_.size() - (at_ - start), 1, '"');
      out_ += '"';
      return true;
    }
    std::string_view text = in_.substr(start, at_ - start);
    if (text == "Infinity" || text == "NaN") {
      // Takes back the word just copied and puts the marker in its place. As a name, in "{NaN:
      // 1}", it has already returned above and stays text.
      out_.resize(out_.size() - text.size());
      out_ += text == "NaN" ? kNaN : kInfinity;
    }
    return true;
  }

  // The next byte past white space and comments.
  std::size_t significant(std::size_t i) const {
    while (i < in_.size()) {
      if (std::size_t space = whiteSpaceLength(i)) {
        i += space;
      } else if (startsComment(i)) {
        if (in_[i + 1] == '/') {
          while (i < in_.size() && !isLineTerminator(i)) ++i;
        } else {
          std::size_t end = in_.find("*/", i + 2);
          // Seen as no colon ahead; the run loop then meets the same open comment and reports it.
          if (end == std::string_view::npos) return in_.size();
          i = end + 2;
        }
      } else {
        break;
      }
    }
    return i;
  }

  std::string_view in_;
  std::size_t at_ = 0;
  // Source line at at_, counted by line feeds and string continuations.
  int line_ = 1;
  std::string out_;
  std::vector<int> lines_;
  // Position in out_ of a comma with nothing but white space and comments after it. An index stays
  // valid when out_ reallocates, where a pointer would not.
  std::optional<std::size_t> pendingComma_;
  Failure failure_;
};

}  // namespace

tl::expected<Rewritten, Failure> rewrite(std::string_view text) { return Rewriter(text).run(); }

}  // namespace vesk::JSON5Text
