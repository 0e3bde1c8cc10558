#include "VeskCore/core/json_tree.h"

#include <locale.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "VeskCore/core/json_plain_bytes.h"
#include "VeskCore/core/unicode.h"
#include "VeskCore/core/utf8_text.h"

namespace vesk {

namespace {

using Cell = JSONNode::Cell;
using Kind = JSONValue::Kind;


bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A number written with a fraction or an exponent that is a whole number
// inside the signed 64-bit range, decided on its digits as JSONValue decides
// it: zero however written, trailing zeros of a fraction dropped.
std::optional<std::int64_t> wholeNumber(std::string_view text) {
  std::size_t i = 0;
  const bool negative = !text.empty() && text[0] == '-';
  if (negative) ++i;
  // The digits before and after the point, one sequence.
  const std::size_t intStart = i;
  while (i < text.size() && isDigit(text[i])) ++i;
  const std::size_t intEnd = i;
  std::size_t fracStart = i, fracEnd = i;
  if (i < text.size() && text[i] == '.') {
    fracStart = ++i;
    while (i < text.size() && isDigit(text[i])) ++i;
    fracEnd = i;
  }
  std::int64_t scale = -static_cast<std::int64_t>(fracEnd - fracStart);
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    const bool down = i < text.size() && text[i] == '-';
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
    std::int64_t exponent = 0;
    for (; i < text.size(); ++i) exponent = std::min<std::int64_t>(exponent * 10 + (text[i] - '0'), 1'000'000'000);
    scale += down ? -exponent : exponent;
  }
  const std::size_t total = (intEnd - intStart) + (fracEnd - fracStart);
  auto digitAt = [&](std::size_t k) { return k < intEnd - intStart ? text[intStart + k] : text[fracStart + k - (intEnd - intStart)]; };
  std::size_t first = 0;
  while (first < total && digitAt(first) == '0') ++first;
  if (first == total) return 0;  // zero, however written
  std::size_t last = total;      // past the last significant digit
  while (scale < 0 && digitAt(last - 1) == '0') --last, ++scale;
  if (scale < 0) return std::nullopt;  // a fraction that is not all zeros
  if (static_cast<std::int64_t>(last - first) + scale > 19) return std::nullopt;  // beyond the range
  std::uint64_t v = 0;
  for (std::size_t k = first; k < last; ++k) v = v * 10 + static_cast<std::uint64_t>(digitAt(k) - '0');
  for (std::int64_t s = 0; s < scale; ++s) v *= 10;
  if (!negative && v <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(v);
  if (negative && v <= static_cast<std::uint64_t>(INT64_MAX) + 1) return static_cast<std::int64_t>(0 - v);
  return std::nullopt;
}

// A number's text as a double, read as the C library reads it in the C
// locale. A long text is first cut to its first 800 significant digits and a
// last nonzero digit standing for any that follow, which rounds alike (a
// double's halfway points have at most 767 digits): nothing is allocated.
double readDouble(std::string_view written) {
  static const locale_t c = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  constexpr std::size_t kKept = 800;
  char text[kKept + 64];
  std::size_t n = 0;
  if (written.size() < sizeof text) {
    std::memcpy(text, written.data(), written.size());
    n = written.size();
  } else {
    std::size_t i = 0;
    if (written[0] == '-') text[n++] = written[i++];
    // The digits before and after the point as one sequence, and the exponent.
    const std::size_t intStart = i;
    while (i < written.size() && isDigit(written[i])) ++i;
    const std::size_t intDigits = i - intStart;
    std::size_t fracStart = i;
    if (i < written.size() && written[i] == '.') fracStart = ++i;
    while (i < written.size() && isDigit(written[i])) ++i;
    const std::size_t fracDigits = i - fracStart;
    std::int64_t exponent = 0;
    if (i < written.size()) {
      ++i;
      const bool down = written[i] == '-';
      if (written[i] == '-' || written[i] == '+') ++i;
      for (; i < written.size(); ++i) exponent = std::min<std::int64_t>(exponent * 10 + (written[i] - '0'), 1'000'000'000);
      if (down) exponent = -exponent;
    }
    auto digitAt = [&](std::size_t k) { return k < intDigits ? written[intStart + k] : written[fracStart + k - intDigits]; };
    const std::size_t total = intDigits + fracDigits;
    std::size_t first = 0;
    while (first < total && digitAt(first) == '0') ++first;
    if (first == total) return written[0] == '-' ? -0.0 : 0.0;
    // d.ddd…e(E): E counts from the first significant digit.
    const std::int64_t scientific = static_cast<std::int64_t>(intDigits) - 1 - static_cast<std::int64_t>(first) + exponent;
    text[n++] = digitAt(first);
    text[n++] = '.';
    std::size_t k = first + 1;
    for (; k < total && k - first < kKept; ++k) text[n++] = digitAt(k);
    for (; k < total; ++k) {
      if (digitAt(k) != '0') {
        text[n++] = '1';
        break;
      }
    }
    n += static_cast<std::size_t>(std::snprintf(text + n, sizeof text - n, "e%lld", static_cast<long long>(scientific)));
  }
  text[n] = '\0';
  return ::strtod_l(text, nullptr, c);
}

// Reads one JSON text, measuring it (kBuild false) or building its cells
// and strings into the block measured (kBuild true). Without recursion:
// nesting is kept on a stack of at most JSONValue::kMaxDepth levels.
// A new cell of `kind` at `index`, empty, its next sibling the cell after it.
void startCell(Cell& cell, Kind kind, std::uint32_t index) {
  cell.kind = kind;
  cell.count = 0;
  cell.next = index + 1;
  cell.integer = 0;
}

template <bool kBuild>
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // Where a build puts what it reads.
  Cell* cells = nullptr;
  char* strings = nullptr;

  std::size_t cellCount = 0;
  std::size_t textBytes = 0;
  std::string error;

  bool read() {
    if (text_.size() > JSONTree::kMaxTextBytes) return fail("the JSON text is longer than 4 GiB");
    if (!text_.empty() && static_cast<unsigned char>(text_[0]) == 0xEF) {
      if (text_.size() < 3 || static_cast<unsigned char>(text_[1]) != 0xBB || static_cast<unsigned char>(text_[2]) != 0xBF) {
        return fail("an invalid byte order mark");
      }
      at_ = 3;
    }
    if (!value()) return false;
    skipSpace();
    if (at_ != text_.size()) return fail("text after the value");
    return true;
  }

 private:
  struct Level {
    std::uint32_t cell;
    std::uint32_t count;
    bool object;
  };

  bool fail(std::string_view what) {
    error = "syntax error at byte " + std::to_string(at_ + 1) + ": " + std::string(what);
    return false;
  }

  void skipSpace() {
    while (at_ < text_.size()) {
      const char c = text_[at_];
      if (static_cast<unsigned char>(c) > ' ' || (c != ' ' && c != '\t' && c != '\n' && c != '\r')) return;
      ++at_;
    }
  }

  bool next(char c) {
    skipSpace();
    if (at_ < text_.size() && text_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }

  std::uint32_t newCell(Kind kind) {
    const auto index = static_cast<std::uint32_t>(cellCount++);
    if constexpr (kBuild) startCell(cells[index], kind, index);
    return index;
  }

  bool open(Kind kind) {
    if (depth_ >= JSONValue::kMaxDepth) {
      error = "The JSON is nested deeper than " + std::to_string(JSONValue::kMaxDepth) + " levels";
      return false;
    }
    stack_[depth_++] = Level{newCell(kind), 0, kind == Kind::object};
    ++at_;
    return true;
  }

  void close() {
    const Level& level = stack_[--depth_];
    ++at_;
    if constexpr (kBuild) {
      cells[level.cell].count = level.count;
      cells[level.cell].next = static_cast<std::uint32_t>(cellCount);
    }
  }

  // The value at the reading place, and all it holds.
  bool value() {
    for (;;) {
      // A value begins.
      skipSpace();
      if (at_ == text_.size()) return fail("the text ends where a value should be");
      const char c = text_[at_];
      if (c == '{' || c == '[') {
        const char closer = c == '{' ? '}' : ']';
        if (!open(c == '{' ? Kind::object : Kind::array)) return false;
        skipSpace();
        if (at_ == text_.size() || text_[at_] != closer) {
          // Its first element, or its first member's name.
          if (c == '{' && !key()) return false;
          continue;
        }
        close();
      } else if (c == '"') {
        if (!string(newCell(Kind::string))) return false;
      } else if (c == '-' || isDigit(c)) {
        if (!number()) return false;
      } else if (!literal()) {
        return false;
      }
      // After a value: the next element or member, or the end of what holds it.
      for (;;) {
        if (depth_ == 0) return true;
        Level& level = stack_[depth_ - 1];
        ++level.count;
        skipSpace();
        if (at_ == text_.size()) return fail(level.object ? "the text ends inside an object" : "the text ends inside an array");
        const char after = text_[at_];
        if (after == ',') {
          ++at_;
          if (level.object && !key()) return false;
          break;
        }
        if (after == (level.object ? '}' : ']')) {
          close();
          continue;
        }
        return fail(level.object ? "expected ',' or '}'" : "expected ',' or ']'");
      }
    }
  }

  // A member's name and its colon.
  bool key() {
    skipSpace();
    if (at_ == text_.size() || text_[at_] != '"') return fail("expected a member name in double quotes");
    if (!string(newCell(Kind::string))) return false;
    if (!next(':')) return fail("expected ':' after a member name");
    return true;
  }

  bool literal() {
    struct Word {
      std::string_view text;
      Kind kind;
      bool value;
    };
    static constexpr Word kWords[] = {{"null", Kind::null, false}, {"true", Kind::boolean, true}, {"false", Kind::boolean, false}};
    for (const auto& word : kWords) {
      if (text_.substr(at_, word.text.size()) == word.text) {
        const std::uint32_t index = newCell(word.kind);
        if constexpr (kBuild) {
          if (word.kind == Kind::boolean) cells[index].boolean = word.value;
        }
        at_ += word.text.size();
        return true;
      }
    }
    return fail("an invalid literal");
  }

  bool number() {
    const std::size_t start = at_;
    if (text_[at_] == '-') ++at_;
    if (at_ == text_.size() || !isDigit(text_[at_])) return fail("a number without digits");
    if (text_[at_] == '0') {
      ++at_;
    } else {
      while (at_ < text_.size() && isDigit(text_[at_])) ++at_;
    }
    bool integral = true;
    if (at_ < text_.size() && text_[at_] == '.') {
      ++at_;
      if (at_ == text_.size() || !isDigit(text_[at_])) return fail("a number without digits after its point");
      while (at_ < text_.size() && isDigit(text_[at_])) ++at_;
      integral = false;
    }
    if (at_ < text_.size() && (text_[at_] == 'e' || text_[at_] == 'E')) {
      ++at_;
      if (at_ < text_.size() && (text_[at_] == '+' || text_[at_] == '-')) ++at_;
      if (at_ == text_.size() || !isDigit(text_[at_])) return fail("a number without digits in its exponent");
      while (at_ < text_.size() && isDigit(text_[at_])) ++at_;
      integral = false;
    }
    const std::string_view written = text_.substr(start, at_ - start);
    std::optional<std::int64_t> whole;
    if (integral) {
      std::int64_t v = 0;
      auto [end, ec] = std::from_chars(written.data(), written.data() + written.size(), v);
      if (ec == std::errc() && end == written.data() + written.size()) whole = v;
    } else {
      whole = wholeNumber(written);
    }
    double real = 0;
    if (!whole) {
      // As the JSON reader does: a number past a double's range is refused.
      real = readDouble(written);
      if (!std::isfinite(real)) return fail("a number too large for a double");
    }
    const std::uint32_t index = newCell(whole ? Kind::integer : Kind::real);
    if constexpr (kBuild) {
      if (whole) {
        cells[index].integer = *whole;
      } else {
        cells[index].real = real;
      }
    }
    return true;
  }

  // A string from its opening quote; its bytes go to the tree's text.
  bool string(std::uint32_t index) {
    ++at_;
    const std::size_t begin = textBytes;
    auto put = [&](const char* bytes, std::size_t n) {
      if constexpr (kBuild) json_bytes::copyBytes(strings + textBytes, bytes, n);
      textBytes += n;
    };
    const char* const data = text_.data();
    const char* const end = data + text_.size();
    for (;;) {
      // A run of bytes copied as they stand: plain ASCII and well-formed UTF-8.
      const char* const run = data + at_;
      const char* i = json_bytes::plainEnd(run, end, false);
      while (i != end && static_cast<unsigned char>(*i) >= 0x80) {
        const std::size_t n = utf8::sequenceLength(std::string_view(i, static_cast<std::size_t>(end - i)));
        if (n == 0) {
          at_ = static_cast<std::size_t>(i - data);
          return fail("invalid UTF-8 in a string");
        }
        i = json_bytes::plainEnd(i + n, end, false);
      }
      at_ = static_cast<std::size_t>(i - data);
      put(run, static_cast<std::size_t>(i - run));
      if (at_ == text_.size()) return fail("the text ends inside a string");
      const char c = text_[at_];
      if (c == '"') {
        ++at_;
        break;
      }
      if (c != '\\') return fail("a control character in a string");
      if (++at_ == text_.size()) return fail("the text ends inside a string");
      char plain = 0;
      switch (text_[at_]) {
        case '"': plain = '"'; break;
        case '\\': plain = '\\'; break;
        case '/': plain = '/'; break;
        case 'b': plain = '\b'; break;
        case 'f': plain = '\f'; break;
        case 'n': plain = '\n'; break;
        case 'r': plain = '\r'; break;
        case 't': plain = '\t'; break;
        case 'u': {
          auto codePoint = escaped();
          if (!codePoint) return false;
          char bytes[4];
          put(bytes, encode(*codePoint, bytes));
          continue;
        }
        default: return fail("an invalid escape in a string");
      }
      ++at_;
      put(&plain, 1);
    }
    if constexpr (kBuild) {
      cells[index].count = static_cast<std::uint32_t>(textBytes - begin);
      cells[index].at = static_cast<std::uint32_t>(begin);
    }
    return true;
  }

  // Four hex digits after "\u" (the reading place on the u).
  std::optional<std::uint32_t> unit() {
    if (text_.size() - at_ < 5) {
      fail("an incomplete \\u escape");
      return std::nullopt;
    }
    std::uint32_t v = 0;
    for (std::size_t k = 1; k <= 4; ++k) {
      const int h = hexValue(text_[at_ + k]);
      if (h < 0) {
        fail("an invalid \\u escape");
        return std::nullopt;
      }
      v = v * 16 + static_cast<std::uint32_t>(h);
    }
    at_ += 5;
    return v;
  }

  // The code point of a \u escape, a surrogate pair read whole.
  std::optional<std::uint32_t> escaped() {
    auto high = unit();
    if (!high) return std::nullopt;
    if (*high >= 0xDC00 && *high <= 0xDFFF) {
      fail("a low surrogate without a high one");
      return std::nullopt;
    }
    if (*high < 0xD800 || *high > 0xDBFF) return high;
    if (text_.size() - at_ < 2 || text_[at_] != '\\' || text_[at_ + 1] != 'u') {
      fail("a high surrogate without a low one");
      return std::nullopt;
    }
    ++at_;
    auto low = unit();
    if (!low) return std::nullopt;
    if (*low < 0xDC00 || *low > 0xDFFF) {
      fail("a high surrogate without a low one");
      return std::nullopt;
    }
    return 0x10000 + ((*high - 0xD800) << 10) + (*low - 0xDC00);
  }

  static std::size_t encode(std::uint32_t cp, char* out) {
    if (cp < 0x80) {
      out[0] = static_cast<char>(cp);
      return 1;
    }
    if (cp < 0x800) {
      out[0] = static_cast<char>(0xC0 | (cp >> 6));
      out[1] = static_cast<char>(0x80 | (cp & 0x3F));
      return 2;
    }
    if (cp < 0x10000) {
      out[0] = static_cast<char>(0xE0 | (cp >> 12));
      out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out[2] = static_cast<char>(0x80 | (cp & 0x3F));
      return 3;
    }
    out[0] = static_cast<char>(0xF0 | (cp >> 18));
    out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (cp & 0x3F));
    return 4;
  }

  std::string_view text_;
  std::size_t at_ = 0;
  Level stack_[JSONValue::kMaxDepth];
  int depth_ = 0;
};

// The lines clients write themselves, read straight into their cells: one
// object whose members' names and values are strings of ASCII without
// escapes or control bytes, null, true, false or {}. Anything else is left to
// Reader, which reads these to the same cells; false then, with nothing
// counted.
//
// The strings are not copied one by one: the caller copies the whole text
// into the tree's room for strings (which holds as many bytes as the text),
// and each string's cell names its place there.
class FlatReader {
 public:
  explicit FlatReader(std::string_view text, Cell* cells)
      : start_(text.data()), at_(text.data()), end_(text.data() + text.size()), cells_(cells) {}

  std::size_t cellCount = 0;

  bool read() {
    if (!take('{')) return false;
    const std::uint32_t object = cell(Kind::object);
    std::uint32_t members = 0;
    if (!take('}')) {
      do {
        if (!take('"') || !plainString() || !take(':') || !plainValue()) return false;
        ++members;
      } while (take(','));
      if (!take('}')) return false;
    }
    skipSpace();
    if (at_ != end_) return false;
    cells_[object].count = members;
    cells_[object].next = static_cast<std::uint32_t>(cellCount);
    return true;
  }

 private:
  bool at(char c) const { return at_ != end_ && *at_ == c; }

  // Takes c after any white space; the white space is looked for only
  // when c is not next.
  bool take(char c) {
    if (!at(c)) {
      skipSpace();
      if (!at(c)) return false;
    }
    ++at_;
    return true;
  }

  void skipSpace() {
    while (at_ != end_ && (*at_ == ' ' || *at_ == '\t' || *at_ == '\n' || *at_ == '\r')) ++at_;
  }

  std::uint32_t cell(Kind kind) {
    const auto index = static_cast<std::uint32_t>(cellCount++);
    startCell(cells_[index], kind, index);
    return index;
  }

  // A string after its opening quote.
  bool plainString() {
    const char* from = at_;
    at_ = json_bytes::plainEnd(at_, end_, false);
    if (at_ == end_ || *at_ != '"') return false;
    const std::uint32_t index = cell(Kind::string);
    cells_[index].count = static_cast<std::uint32_t>(at_ - from);
    cells_[index].at = static_cast<std::uint32_t>(from - start_);
    ++at_;
    return true;
  }

  bool word(std::string_view w) {
    if (static_cast<std::size_t>(end_ - at_) < w.size() || std::memcmp(at_, w.data(), w.size()) != 0) return false;
    at_ += w.size();
    return true;
  }

  bool plainValue() {
    if (take('"')) return plainString();
    if (at_ == end_) return false;
    switch (*at_) {
      case 'n':
        if (!word("null")) return false;
        cell(Kind::null);
        return true;
      case 't':
      case 'f': {
        const bool value = *at_ == 't';
        if (!word(value ? "true" : "false")) return false;
        cells_[cell(Kind::boolean)].boolean = value;
        return true;
      }
      case '{': {
        ++at_;
        skipSpace();
        if (at_ == end_ || *at_ != '}') return false;
        ++at_;
        cell(Kind::object);
        return true;
      }
      default: return false;
    }
  }

  const char* start_;
  const char* at_;
  const char* end_;
  Cell* cells_;
};

}  // namespace

// --- the nodes ---

const JSONNode::Cell JSONNode::kEmptyObject = [] {
  Cell cell;
  cell.kind = Kind::object;
  cell.next = 1;
  cell.at = 0;
  return cell;
}();

std::optional<std::int64_t> JSONNode::intValue() const {
  if (kind() != Kind::integer) return std::nullopt;
  return cell().integer;
}

std::optional<bool> JSONNode::boolValue() const {
  if (kind() != Kind::boolean) return std::nullopt;
  return cell().boolean;
}

std::optional<double> JSONNode::numberValue() const {
  if (kind() == Kind::real) return cell().real;
  if (kind() == Kind::integer) return static_cast<double>(cell().integer);
  return std::nullopt;
}

JSONNode::Elements JSONNode::elements() const {
  const std::uint32_t count = kind() == Kind::array ? cell().count : 0;
  return Elements(cells_, text_, index_ + 1, count);
}

std::size_t JSONNode::size() const {
  return kind() == Kind::array || kind() == Kind::object ? cell().count : 0;
}

std::optional<JSONNode> JSONNode::operator[](std::string_view key) const {
  std::optional<JSONNode> found;
  for (const auto& member : members()) {
    if (member.key == key) found = member.value;
  }
  if (found || unicode::isASCII(key)) return found;
  // As JSONValue finds it: the smallest key canonically equal, and its last value.
  std::optional<std::string_view> best;
  for (const auto& member : members()) {
    if (!unicode::canonicallyEqual(member.key, key)) continue;
    if (!best || member.key <= *best) {
      best = member.key;
      found = member.value;
    }
  }
  return found;
}

JSONValue JSONNode::value() const {
  switch (kind()) {
    case Kind::null: return JSONValue();
    case Kind::boolean: return JSONValue(cell().boolean);
    case Kind::integer: return JSONValue(cell().integer);
    case Kind::real: return JSONValue::fromDouble(cell().real);
    case Kind::string: return JSONValue(std::string(textOf(cell())));
    case Kind::array: {
      JSONValue::Array array;
      array.reserve(cell().count);
      for (JSONNode element : elements()) array.push_back(element.value());
      return JSONValue(std::move(array));
    }
    case Kind::object: {
      JSONValue::Object object;
      for (const auto& member : members()) object.insert_or_assign(std::string(member.key), member.value.value());
      return JSONValue(std::move(object));
    }
  }
  return JSONValue();
}

// --- the tree ---

std::size_t JSONTree::Size::bytes() const { return cells * sizeof(Cell) + textBytes; }

tl::expected<JSONTree::Size, JSONError> JSONTree::measure(std::string_view text) {
  Reader<false> reader(text);
  if (!reader.read()) return tl::unexpected(JSONError{JSONError::Kind::dataCorrupted, reader.error});
  return Size{reader.cellCount, reader.textBytes};
}

JSONTree JSONTree::build(std::string_view text, const Size& size, std::pmr::memory_resource* memory) {
  JSONTree tree;
  tree.bytes_ = size.bytes();
  tree.block_ = memory->allocate(tree.bytes_, alignof(Cell));
  tree.memory_ = memory;
  auto* cells = static_cast<Cell*>(tree.block_);
  char* strings = static_cast<char*>(tree.block_) + size.cells * sizeof(Cell);
  Reader<true> reader(text);
  reader.cells = cells;
  reader.strings = strings;
  // The text was measured: it reads the same again.
  (void)reader.read();
  tree.textAt_ = static_cast<std::uint32_t>(size.cells);
  return tree;
}

// Every value takes at least one byte of text, and a string's bytes never
// outnumber its text's.
std::size_t JSONTree::mostFor(std::size_t textBytes) { return textBytes * (sizeof(Cell) + 1); }

namespace {

// The full reader's pass over a text into room for the most it can take,
// kept apart from the flat reader's path; the reader's error when it refuses.
[[gnu::noinline]] std::optional<JSONError> readInto(std::string_view text, Cell* cells, char* strings) {
  Reader<true> reader(text);
  reader.cells = cells;
  reader.strings = strings;
  if (!reader.read()) return JSONError{JSONError::Kind::dataCorrupted, reader.error};
  return std::nullopt;
}

[[gnu::noinline]] tl::expected<JSONTree, JSONError> measuredAndBuilt(std::string_view text, std::pmr::memory_resource* memory) {
  auto size = JSONTree::measure(text);
  if (!size) return tl::unexpected(size.error());
  return JSONTree::build(text, *size, memory);
}

}  // namespace

tl::expected<JSONTree, JSONError> JSONTree::read(std::string_view text, std::pmr::memory_resource* memory) {
  if (text.size() > kOnePassBytes) return measuredAndBuilt(text, memory);
  JSONTree tree;
  tree.bytes_ = std::max<std::size_t>(mostFor(text.size()), sizeof(Cell));
  tree.block_ = memory->allocate(tree.bytes_, alignof(Cell));
  tree.memory_ = memory;
  auto* cells = static_cast<Cell*>(tree.block_);
  char* strings = static_cast<char*>(tree.block_) + text.size() * sizeof(Cell);
  tree.textAt_ = static_cast<std::uint32_t>(text.size());
  if (!text.empty()) std::memcpy(strings, text.data(), text.size());
  if (FlatReader flat(text, cells); flat.read()) return tree;
  if (auto error = readInto(text, cells, strings)) return tl::unexpected(std::move(*error));
  return tree;
}

void JSONTree::release() noexcept { memory_->deallocate(block_, bytes_, alignof(Cell)); }

namespace {

// Steps through a text already checked, one value at a time, reading
// nothing into values.
class Skipper {
 public:
  explicit Skipper(std::string_view text) : text_(text) {
    if (text_.starts_with("\xEF\xBB\xBF")) at_ = 3;
  }

  std::size_t at() const { return at_; }

  bool next(char c) {
    skipSpace();
    if (at_ < text_.size() && text_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }

  // The string at the reading place, and whether its decoded bytes are `key` (ASCII).
  bool stringIs(std::string_view key) {
    skipSpace();
    ++at_;
    std::size_t matched = 0;
    bool same = true;
    auto take = [&](char byte) {
      same = same && matched < key.size() && key[matched] == byte;
      ++matched;
    };
    while (text_[at_] != '"') {
      const char c = text_[at_++];
      if (c != '\\') {
        take(c);
        continue;
      }
      const char escape = text_[at_++];
      if (escape != 'u') {
        static constexpr std::string_view kFrom = "\"\\/bfnrt", kTo = "\"\\/\b\f\n\r\t";
        take(kTo[kFrom.find(escape)]);
        continue;
      }
      // Anything but ASCII, a surrogate's half among it, matches no byte of the key.
      unsigned code = 0;
      for (int k = 0; k < 4; ++k) code = code * 16 + static_cast<unsigned>(hexValue(text_[at_++]));
      take(code < 0x80 ? static_cast<char>(code) : '\x80');
    }
    ++at_;
    return same && matched == key.size();
  }

  // The value at the reading place, with all it holds; the reading place
  // is left just after it.
  void value() {
    int depth = 0;
    do {
      skipSpace();
      const char c = text_[at_];
      if (c == '"') {
        stringIs({});
        continue;
      }
      ++at_;
      if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        --depth;
      } else if (c != ',' && c != ':') {
        // A number or a literal runs to what follows it.
        while (at_ < text_.size() && std::string_view(",]} \t\r\n").find(text_[at_]) == std::string_view::npos) ++at_;
      }
    } while (depth > 0);
  }

  void skipSpace() {
    while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r')) ++at_;
  }

 private:
  std::string_view text_;
  std::size_t at_ = 0;
};

}  // namespace

std::optional<std::string_view> JSONTree::memberText(std::string_view text, std::string_view key) {
  Skipper skipper(text);
  if (!skipper.next('{') || skipper.next('}')) return std::nullopt;
  std::optional<std::string_view> found;
  do {
    const bool same = skipper.stringIs(key);
    skipper.next(':');
    skipper.skipSpace();
    const std::size_t start = skipper.at();
    skipper.value();
    if (same) found = text.substr(start, skipper.at() - start);
  } while (skipper.next(','));
  return found;
}

}  // namespace vesk
