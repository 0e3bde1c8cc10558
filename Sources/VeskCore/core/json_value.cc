/*
 * Reads JSON text into JSONValue trees, writes trees back as text, and gives the values their
 * equality, hash and lookups. Reading goes through the nlohmann SAX parser: parsed() marks stray
 * NULs and feeds the events to a Builder, which grows the tree, or to a Checker, which just tracks
 * depth. JSON5 text is rewritten to plain JSON beforehand, and error lines are mapped back to the
 * source. Writing is one recursive Writer over three interchangeable sinks, so the pass that
 * measures and the pass that writes agree byte for byte. A caller that writes into its own room
 * has to measure first, with the same value and options.
 */
#include "VeskCore/core/json_value.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include <nlohmann/json.hpp>

#include "VeskCore/core/json5_text.h"
#include "VeskCore/core/json_plain_bytes.h"
#include "VeskCore/core/json_writing.h"
#include "VeskCore/core/unicode.h"
#include "VeskCore/core/utf8_text.h"

namespace vesk {

namespace {

// Mixes h into seed so that order matters: combining a then b differs in general from b then a.
// The arithmetic is unsigned and wraps, so overflow is harmless.
std::size_t combine(std::size_t seed, std::size_t h) {
  return seed ^ (h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

// ASCII text is its own composed form, so two such objects can be compared by bytes without
// composing a key. An empty object passes.
bool hasOnlyASCIIKeys(const JSONValue::Object& o) {
  for (const auto& [k, v] : o) {
    if (!unicode::isASCII(k)) return false;
  }
  return true;
}

// Keys compared by canonical equivalence, as the values are.
bool objectsEqual(const JSONValue::Object& a, const JSONValue::Object& b) {
  if (a.size() != b.size()) return false;
  // The walk in step relies on both objects handing out equal keys in the same order. The first
  // differing pair settles the answer.
  if (hasOnlyASCIIKeys(a) && hasOnlyASCIIKeys(b)) {
    for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
      if (ia->first != ib->first || !(ia->second == ib->second)) return false;
    }
    return true;
  }
  // Every member counts, also two whose keys are canonically equal (the hash
  // sums them all): members are paired in the order of their composed keys,
  // and keys that compose alike in the order of their bytes.
  using Member = std::pair<std::string, const JSONValue*>;
  // Holds each composed key beside a pointer to the value in the object itself, so the pairs are
  // good just as long as a and b are. Both é as one code point and e followed by U+0301 compose to
  // the same string; the stable sort then leaves those two members in the order the object gave
  // them.
  const auto composed = [](const JSONValue::Object& o) {
    std::vector<Member> members;
    members.reserve(o.size());
    for (const auto& [k, v] : o) members.emplace_back(unicode::nfc(k), &v);
    std::stable_sort(members.begin(), members.end(), [](const Member& x, const Member& y) { return x.first < y.first; });
    return members;
  };
  const std::vector<Member> ma = composed(a);
  const std::vector<Member> mb = composed(b);
  // The sizes were found equal at the top and composing drops no member, so mb[i] is in range for
  // every i.
  for (std::size_t i = 0; i < ma.size(); ++i) {
    if (ma[i].first != mb[i].first || !(*ma[i].second == *mb[i].second)) return false;
  }
  return true;
}

// Builds a JSONValue from the reader's events.
class Builder {
 public:
  using json = nlohmann::json;
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  // stack_ holds pointers into this value while reading, so the builder must stay where it is
  // until the parse ends. It is complete only when the reader reports success.
  JSONValue root;
  // Empty when the reading was refused without a message; decode then puts in a general one.
  std::string error;
  std::size_t errorPosition = 0;  // bytes read when the reader failed
  // Read the rewritten JSON5 markers back as NaN and the infinities.
  bool json5Markers = false;

  bool null() { return put(JSONValue()); }
  bool boolean(bool b) { return put(JSONValue(b)); }
  bool number_integer(number_integer_t i) { return put(JSONValue(static_cast<std::int64_t>(i))); }
  // The reader reports integers without a minus sign here. 9223372036854775807 still fits and
  // stays an int; 9223372036854775808 is one past the signed range and becomes a double.
  bool number_unsigned(number_unsigned_t u) {
    if (u <= static_cast<number_unsigned_t>(INT64_MAX)) return put(JSONValue(static_cast<std::int64_t>(u)));
    return put(JSONValue::fromDouble(static_cast<double>(u)));
  }
  // The markers are recognised by their exact text and only when json5Markers is set, so the same
  // digits in strict JSON are an ordinary number. Otherwise the text decides between int and
  // double: 1e3 becomes the int 1000, 1.5 stays a double.
  bool number_float(number_float_t d, const string_t& text) {
    if (json5Markers) {
      if (text == JSON5Text::kNaN) return put(JSONValue::fromDouble(std::nan("")));
      if (text == JSON5Text::kInfinity) return put(JSONValue::fromDouble(HUGE_VAL));
      if (text == JSON5Text::kNegativeInfinity) return put(JSONValue::fromDouble(-HUGE_VAL));
    }
    if (auto whole = wholeNumber(text)) return put(JSONValue(*whole));
    return put(JSONValue::fromDouble(d));
  }
  // Copied, not moved: the parser keeps its buffer's room for the next token.
  bool string(string_t& s) { return put(JSONValue(std::string(s))); }
  bool binary(binary_t&) { return false; }
  bool start_object(std::size_t) { return open(JSONValue(JSONValue::Object{})); }
  // The key waits in key_ until the value after it arrives, where put() or open() takes it.
  bool key(string_t& k) {
    key_.assign(k);
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) { return open(JSONValue(JSONValue::Array{})); }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  // Returning false ends the parse. The position is kept so that decode can see which source byte
  // the reader stopped at.
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    errorPosition = position;
    error = ex.what();
    // Drop the library's "[json.exception.parse_error.101] " prefix.
    if (!error.empty() && error[0] == '[') {
      auto close = error.find("] ");
      if (close != std::string::npos) error.erase(0, close + 2);
    }
    return false;
  }

 private:
  // A whole number inside the signed 64-bit range, also when written with a
  // zero fraction or an exponent. Decided on the digits of the text, never on
  // the rounded double, so that every digit counts at the edges of the range.
  static std::optional<std::int64_t> wholeNumber(const std::string& text) {
    // Worked through for 12.50e1: the digits are 1250 with scale -2, the exponent lifts the scale
    // to -1, dropping one trailing zero gives 125 with scale 0, and the result is 125.
    std::size_t i = 0;
    const bool negative = i < text.size() && text[i] == '-';
    if (negative) ++i;
    // The significant digits and the power of ten they are scaled by.
    std::string digits;
    std::int64_t scale = 0;
    bool fraction = false;
    for (; i < text.size() && text[i] != 'e' && text[i] != 'E'; ++i) {
      if (text[i] == '.') {
        fraction = true;
      } else {
        // Leading zeros are not kept, but those after the point still lower the scale: 0.05 gives
        // the digit 5 with scale -2.
        if (!(digits.empty() && text[i] == '0')) digits += text[i];
        if (fraction) --scale;
      }
    }
    if (i < text.size()) {
      ++i;
      const bool down = i < text.size() && text[i] == '-';
      if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
      std::int64_t exponent = 0;
      // Capped at each digit, so an exponent of whatever length cannot overflow the 64-bit sum;
      // the cap is far beyond any exponent that could give an int from a few digits.
      for (; i < text.size(); ++i) exponent = std::min<std::int64_t>(exponent * 10 + (text[i] - '0'), 1'000'000'000);
      scale += down ? -exponent : exponent;
    }
    // From here on the first digit is not zero, so trimming trailing zeros stops before the string
    // is empty and back() stays valid.
    if (digits.empty()) return 0;  // zero, however written
    while (scale < 0 && digits.back() == '0') digits.pop_back(), ++scale;
    if (scale < 0) return std::nullopt;  // a fraction that is not all zeros
    // The largest int has 19 digits. Testing the length before the zeros are appended also keeps
    // 1e1000000000 from asking for a billion bytes.
    if (static_cast<std::int64_t>(digits.size()) + scale > 19) return std::nullopt;  // beyond the range
    // The scale is zero or more here: 5e3 arrives as the digit 5 with scale 3 and becomes 5000.
    digits.append(static_cast<std::size_t>(scale), '0');
    if (negative) digits.insert(0, 1, '-');
    std::int64_t v = 0;
    // Nineteen digits can still be too many, and from_chars settles it. The sign is put in before,
    // because -9223372036854775808 fits while the same digits without the minus do not.
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (ec == std::errc() && ptr == digits.data() + digits.size()) return v;
    return std::nullopt;
  }

  // Places a finished value: as the root when no container is open, else at the end of the
  // innermost array or under the waiting key of the innermost object. A key written twice
  // overwrites the earlier value, so the last one stands.
  bool put(JSONValue v) {
    if (stack_.empty()) {
      root = std::move(v);
      return true;
    }
    JSONValue* top = stack_.back();
    if (auto* a = top->mutableArray()) {
      a->push_back(std::move(v));
    } else {
      (*top->mutableObject())[std::move(key_)] = std::move(v);
      // A moved-from string has no promised content, so it is emptied before the next key.
      key_.clear();
    }
    return true;
  }

  // Places an empty container as put() places a value, then makes it the innermost one. A text
  // with exactly kMaxDepth levels is read; one more is refused.
  bool open(JSONValue v) {
    if (static_cast<int>(stack_.size()) >= JSONValue::kMaxDepth) {
      // The reader does not call parse_error when a handler stops it, so the message is set here.
      // errorPosition stays 0, which makes nulNamedAgain leave the message alone.
      error = "The JSON is nested deeper than " + std::to_string(JSONValue::kMaxDepth) + " levels";
      return false;
    }
    if (stack_.empty()) {
      root = std::move(v);
      stack_.push_back(&root);
      return true;
    }
    JSONValue* top = stack_.back();
    JSONValue* child;
    if (auto* a = top->mutableArray()) {
      // Growing the array may move its earlier elements, but those are already closed and stack_
      // no longer points to them. The pointer to the new element is taken after the growth.
      a->push_back(std::move(v));
      child = &a->back();
    } else {
      // With a repeated key the slot already holds a value. It is replaced, not merged:
      // {"a":{"x":1},"a":{"y":2}} leaves a with y alone.
      auto& slot = (*top->mutableObject())[std::move(key_)];
      key_.clear();
      slot = std::move(v);
      child = &slot;
    }
    stack_.push_back(child);
    return true;
  }

  // The open containers, outermost first, as pointers into root that own nothing. Empty before the
  // root container opens and after it closes.
  std::vector<JSONValue*> stack_;
  std::string key_;
};

// Checks a text as Builder reads it (depth included) and keeps nothing.
class Checker {
 public:
  using json = nlohmann::json;

  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(json::number_integer_t) { return true; }
  bool number_unsigned(json::number_unsigned_t) { return true; }
  bool number_float(json::number_float_t, const json::string_t&) { return true; }
  bool string(json::string_t&) { return true; }
  bool binary(json::binary_t&) { return false; }
  // Counts up before comparing, which allows the same kMaxDepth levels as Builder::open; the two
  // limits must change together or isValid and decode would disagree.
  bool start_object(std::size_t) { return ++depth_ <= JSONValue::kMaxDepth; }
  bool key(json::string_t&) { return true; }
  bool end_object() { return --depth_, true; }
  bool start_array(std::size_t) { return ++depth_ <= JSONValue::kMaxDepth; }
  bool end_array() { return --depth_, true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  int depth_ = 0;
};

// The reader's error about rewritten JSON5 text, its line put back to the source's.
std::string sourceLineError(std::string message, const std::vector<int>& lines) {
  static constexpr std::string_view kAt = "at line ";
  std::size_t at = message.find(kAt);
  if (at == std::string::npos) return message;
  std::size_t digits = at + kAt.size();
  std::size_t end = digits;
  while (end < message.size() && message[end] >= '0' && message[end] <= '9') ++end;
  int line = 0;
  std::from_chars(message.data() + digits, message.data() + end, line);
  // Lines are counted from 1 and the table from 0. A number that could not be read, or that lies
  // outside the table, leaves the message as it was.
  if (line < 1 || static_cast<std::size_t>(line) > lines.size()) return message;
  // The column counts bytes of the rewritten text, so it is left out.
  std::size_t column = message.find(", column ", end);
  std::size_t colon = message.find(':', end);
  // The column is cut only when it directly follows the line number and a colon ends it; otherwise
  // the rest of the message stays whole.
  if (column == end && colon != std::string::npos) end = colon;
  return message.substr(0, digits) + std::to_string(lines[static_cast<std::size_t>(line) - 1]) + message.substr(end);
}

// The reader takes a NUL byte for the end of the text, so that whatever
// followed one would go unread. In a copy of a text that holds one, every NUL
// outside a string is a byte the reader refuses where it stands; inside a
// string the reader refuses a NUL itself. Nothing for a text without one.
constexpr char kNULStandIn = '\x01';

std::optional<std::string> withStrayNULsMarked(std::string_view text) {
  if (text.find('\0') == std::string_view::npos) return std::nullopt;
  // One byte is exchanged for one byte, so positions in the copy are positions in the source,
  // which nulNamedAgain depends on.
  std::string marked(text);
  bool inString = false;
  for (std::size_t i = 0; i < marked.size(); ++i) {
    char& c = marked[i];
    if (inString) {
      // Skips the byte after a backslash, so that an escaped quote does not end the string. A
      // backslash at the very end just ends the loop.
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '\0') {
      c = kNULStandIn;
    }
  }
  return marked;
}

// The reader's error about a marked text names the NUL that stood there.
std::string nulNamedAgain(std::string message, std::string_view original, std::size_t position) {
  // position counts the bytes read, so the last one read is at position - 1. The message is
  // changed only if the source had a NUL there; a real U+0001 in the text keeps its own name.
  if (position == 0 || position > original.size() || original[position - 1] != '\0') return message;
  static constexpr std::string_view kStandIn = "<U+0001>";
  std::size_t at = message.rfind(kStandIn);
  if (at != std::string::npos) message.replace(at, kStandIn.size(), "<U+0000>");
  return message;
}

// Reads text (NULs marked) into the handler; false when the reader refuses it.
template <class Handler>
bool parsed(std::string_view text, Handler& handler) {
  // Text without a NUL is read in place; otherwise the copy has to live until the parse returns,
  // since read points into it. The final true makes the reader refuse anything but whitespace
  // after the value.
  auto marked = withStrayNULsMarked(text);
  std::string_view read = marked ? std::string_view(*marked) : text;
  return nlohmann::json::sax_parse(read.begin(), read.end(), &handler, nlohmann::json::input_format_t::json, true);
}

const char kHex[] = "0123456789abcdef";

// Where the writer puts its text: a string it appends to, a count of the
// bytes alone, or room measured before.
struct StringSink {
  // Appends to whatever the string already holds; the string must outlive the sink.
  std::string& out;
  void put(char c) { out += c; }
  void put(const char* p, std::size_t n) { out.append(p, n); }
  void put(std::string_view s) { out.append(s); }
  void fill(std::size_t n, char c) { out.append(n, c); }
};

// Offers the same calls as the sinks that store, so the writer's own code does the measuring and
// the size cannot drift from the text.
struct CountSink {
  std::size_t bytes = 0;
  void put(char) { ++bytes; }
  void put(const char*, std::size_t n) { bytes += n; }
  void put(std::string_view s) { bytes += s.size(); }
  void fill(std::size_t n, char) { bytes += n; }
};

// Writes from at onwards and leaves at just past the last byte, with no terminating NUL. The room
// must hold what CountSink counted for the same value and options.
struct RoomSink {
  char* at;
  void put(char c) { *at++ = c; }
  void put(const char* p, std::size_t n) {
    json_bytes::copyBytes(at, p, n);
    at += n;
  }
  void put(std::string_view s) { put(s.data(), s.size()); }
  void fill(std::size_t n, char c) {
    std::memset(at, c, n);
    at += n;
  }
};

template <class Sink>
void writeEscapedControl(Sink& out, unsigned char c) {
  switch (c) {
    case '\b': out.put("\\b", 2); break;
    case '\f': out.put("\\f", 2); break;
    case '\n': out.put("\\n", 2); break;
    case '\r': out.put("\\r", 2); break;
    case '\t': out.put("\\t", 2); break;
    default: {
      const char escape[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.put(escape, 6);
    }
  }
}

// A string from its first byte that is not plain ASCII on, its opening quote
// and the plain bytes before `at` written.
template <class Sink>
[[gnu::noinline]] void writeStringRest(Sink& out, std::string_view s, const char* at, bool escapeSlashes) {
  // On each round, the bytes before run are already written and those from run to at can go out
  // unchanged in one call.
  const char* const end = s.data() + s.size();
  const char* run = at;  // the bytes from run to at are written as they stand
  for (;;) {
    // Well-formed UTF-8 goes with the run of plain bytes.
    while (at != end && static_cast<unsigned char>(*at) >= 0x80) {
      // A length of 0 means the bytes here are not well-formed; the loop stops with at on the
      // offending byte, which is handled below.
      const std::size_t n = utf8::sequenceLength(std::string_view(at, static_cast<std::size_t>(end - at)));
      if (n == 0) break;
      at = json_bytes::plainEnd(at + n, end, escapeSlashes);
    }
    out.put(run, static_cast<std::size_t>(at - run));
    if (at == end) break;
    // Takes exactly one byte, so each invalid byte gets its own U+FFFD: two stray 0xFF bytes
    // become six bytes of output.
    const auto c = static_cast<unsigned char>(*at++);
    if (c < 0x20) {
      writeEscapedControl(out, c);
    } else if (c == '"') {
      out.put("\\\"", 2);
    } else if (c == '\\') {
      out.put("\\\\", 2);
    } else if (c == '/') {
      // escapeSlashes is not looked at here, so plainEnd has to stop at a slash only when slashes
      // are to be escaped.
      out.put("\\/", 2);
    } else {
      out.put("\xEF\xBF\xBD", 3);  // invalid UTF-8 byte
    }
    run = at;
    at = json_bytes::plainEnd(at, end, escapeSlashes);
  }
  out.put('"');
}

template <class Sink>
void writeString(Sink& out, std::string_view s, bool escapeSlashes) {
  // A string that is plain to its end, the empty one included, is written with a single copy
  // between its quotes; the loop over special bytes is left to writeStringRest.
  const char* const end = s.data() + s.size();
  const char* const at = json_bytes::plainEnd(s.data(), end, escapeSlashes);
  out.put('"');
  out.put(s.data(), static_cast<std::size_t>(at - s.data()));
  if (at == end) {
    out.put('"');
    return;
  }
  writeStringRest(out, s, at, escapeSlashes);
}

template <class Sink>
tl::expected<void, JSONError> writeDouble(Sink& out, double d) {
  // JSON has no form for NaN or the infinities. The error is returned before anything of this
  // number reaches the sink.
  if (!std::isfinite(d)) {
    return tl::unexpected(JSONError{JSONError::Kind::invalidValue,
                                    "Invalid number value (" + std::string(std::isnan(d) ? "NaN" : "infinite") +
                                        ") in JSON write"});
  }
  char buf[32];
  // Whole values inside the exact range are written as integers, never "1e+15".
  if (d == std::trunc(d) && std::fabs(d) < 9007199254740992.0) {
    // 3.0 is written as 3 and therefore reads back as an int. The cast cannot overflow, since the
    // value is below 2^53 in size.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, static_cast<std::int64_t>(d));
    // The cast turns -0.0 into a plain 0, so the sign is written by hand and the text is -0.
    if (d == 0 && std::signbit(d)) out.put('-');
    out.put(buf, static_cast<std::size_t>(end - buf));
    return {};
  }
  // Gives the shortest text that reads back to the same double: 0.1 stays 0.1 and 1e16 becomes
  // 1e+16. The buffer's 32 bytes are enough for any double.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  out.put(buf, static_cast<std::size_t>(end - buf));
  return {};
}

// Walks a value recursively, one call for each level of nesting. It keeps references to the sink
// and the options, so both must outlive it.
template <class Sink>
class Writer {
 public:
  Writer(Sink& out, const JSONWriteOptions& options) : out_(out), options_(options) {}

  // depth is the nesting level of v and sets the indentation only. The first error is passed
  // straight up, and what was written before it stays in the sink.
  tl::expected<void, JSONError> write(const JSONValue& v, int depth) {
    switch (v.kind()) {
      case JSONValue::Kind::null: out_.put("null", 4); return {};
      case JSONValue::Kind::boolean:
        if (*v.boolValue()) {
          out_.put("true", 4);
        } else {
          out_.put("false", 5);
        }
        return {};
      case JSONValue::Kind::integer: {
        char buf[24];
        auto [end, ec] = std::to_chars(buf, buf + sizeof buf, *v.intValue());
        out_.put(buf, static_cast<std::size_t>(end - buf));
        return {};
      }
      case JSONValue::Kind::real: return writeDouble(out_, *v.numberValue());
      case JSONValue::Kind::string: writeString(out_, *v.stringValue(), options_.escapeSlashes); return {};
      case JSONValue::Kind::array: {
        const auto& a = *v.arrayValue();
        out_.put('[');
        bool first = true;
        for (const auto& e : a) {
          if (!first) out_.put(',');
          first = false;
          newline(depth + 1);
          if (auto r = write(e, depth + 1); !r) return r;
        }
        // An empty array gets no line break and stays []. Pretty output of [1,[]] puts 1 and [] on
        // lines indented by two spaces and the closing bracket on a line of its own.
        if (!a.empty()) newline(depth);
        out_.put(']');
        return {};
      }
      case JSONValue::Kind::object: {
        const auto& o = v.objectValue();
        out_.put('{');
        bool first = true;
        for (const auto& [k, e] : o) {
          if (!first) out_.put(',');
          first = false;
          newline(depth + 1);
          writeString(out_, k, options_.escapeSlashes);
          // The pretty form has a space on both sides of the colon, the compact form none.
          if (options_.pretty) {
            out_.put(" : ", 3);
          } else {
            out_.put(':');
          }
          if (auto r = write(e, depth + 1); !r) return r;
        }
        if (!o.empty()) newline(depth);
        out_.put('}');
        return {};
      }
    }
    return {};
  }

 private:
  void newline(int depth) {
    if (!options_.pretty) return;
    out_.put('\n');
    out_.fill(static_cast<std::size_t>(depth) * 2, ' ');
  }

  Sink& out_;
  const JSONWriteOptions& options_;
};

}  // namespace

// A double gives nothing here, even when it is whole.
std::optional<std::int64_t> JSONValue::intValue() const {
  if (auto* i = std::get_if<std::int64_t>(&value_)) return *i;
  return std::nullopt;
}

std::optional<bool> JSONValue::boolValue() const {
  if (auto* b = std::get_if<bool>(&value_)) return *b;
  return std::nullopt;
}

// Ints beyond 2^53 may be rounded on the way: 9007199254740993 comes out as 9007199254740992.
std::optional<double> JSONValue::numberValue() const {
  if (auto* d = std::get_if<double>(&value_)) return *d;
  if (auto* i = std::get_if<std::int64_t>(&value_)) return static_cast<double>(*i);
  return std::nullopt;
}

const JSONValue::Object& JSONValue::objectValue() const {
  // One shared empty object answers for every value that is no object, so callers can loop over
  // the result without checking the kind first.
  static const Object empty;
  if (auto* o = std::get_if<Object>(&value_)) return *o;
  return empty;
}

// Tries the exact bytes first. Only a key with non-ASCII bytes pays for the scan over the members,
// where the first canonically equal key wins. The pointer leads into this value and is null when
// nothing matches.
const JSONValue* JSONValue::operator[](std::string_view key) const {
  auto* o = std::get_if<Object>(&value_);
  if (!o) return nullptr;
  auto it = o->find(key);
  if (it != o->end()) return &it->second;
  if (unicode::isASCII(key)) return nullptr;
  for (const auto& [k, v] : *o) {
    if (unicode::canonicallyEqual(k, key)) return &v;
  }
  return nullptr;
}

bool JSONValue::operator==(const JSONValue& other) const {
  // Differing kinds are unequal, so the int 1 is not equal to the double 1.0.
  if (value_.index() != other.value_.index()) return false;
  switch (kind()) {
    case Kind::null: return true;
    case Kind::boolean: return std::get<bool>(value_) == std::get<bool>(other.value_);
    case Kind::integer: return std::get<std::int64_t>(value_) == std::get<std::int64_t>(other.value_);
    // Follows the rules of double: NaN is unequal to itself, while -0.0 equals 0.0, which hash()
    // has to honour.
    case Kind::real: return std::get<double>(value_) == std::get<double>(other.value_);
    case Kind::string: return unicode::canonicallyEqual(std::get<std::string>(value_), std::get<std::string>(other.value_));
    case Kind::array: {
      const auto& a = std::get<Array>(value_);
      const auto& b = std::get<Array>(other.value_);
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (!(a[i] == b[i])) return false;
      }
      return true;
    }
    case Kind::object: return objectsEqual(std::get<Object>(value_), std::get<Object>(other.value_));
  }
  return false;
}

// Must agree with operator==: equal values need equal hashes. Strings and keys therefore use the
// canonical hash, and a change to either method has to be matched in the other.
std::size_t JSONValue::hash() const {
  std::size_t seed = std::hash<int>{}(static_cast<int>(kind()));
  switch (kind()) {
    case Kind::null: return seed;
    case Kind::boolean: return combine(seed, std::hash<bool>{}(std::get<bool>(value_)));
    case Kind::integer: return combine(seed, std::hash<std::int64_t>{}(std::get<std::int64_t>(value_)));
    case Kind::real: {
      double d = std::get<double>(value_);
      if (d == 0) d = 0;  // -0.0 hashes as 0.0
      return combine(seed, std::hash<double>{}(d));
    }
    case Kind::string: return combine(seed, unicode::canonicalHash(std::get<std::string>(value_)));
    case Kind::array:
      // Here order counts, as it does when arrays are compared.
      for (const auto& e : std::get<Array>(value_)) seed = combine(seed, e.hash());
      return seed;
    case Kind::object: {
      // Order-independent, so that member order never matters.
      std::size_t sum = 0;
      for (const auto& [k, v] : std::get<Object>(value_)) sum += combine(unicode::canonicalHash(k), v.hash());
      return combine(seed, sum);
    }
  }
  return seed;
}

tl::expected<JSONValue, JSONError> JSONValue::decode(std::string_view text) {
  // The tree is built in a local builder and moved out only on success, so a refused text leaves
  // no partial value behind.
  Builder builder;
  if (!parsed(text, builder)) {
    return tl::unexpected(
        JSONError{JSONError::Kind::dataCorrupted, builder.error.empty() ? "Unsupported JSON value"
                                                                        : nulNamedAgain(builder.error, text,
                                                                                        builder.errorPosition)});
  }
  return std::move(builder.root);
}

tl::expected<JSONValue, JSONError> JSONValue::decode(std::string_view text, const JSONReadOptions& options) {
  if (!options.json5) return decode(text);
  // Keeps the plain JSON together with the table from its lines to the source's. A failure of the
  // rewriting itself already names a source line and needs no mapping.
  auto rewritten = JSON5Text::rewrite(text);
  if (!rewritten) {
    return tl::unexpected(JSONError{JSONError::Kind::dataCorrupted, "syntax error at line " +
                                                                       std::to_string(rewritten.error().line) + ": " +
                                                                       rewritten.error().message});
  }
  Builder builder;
  // Has to be set before parsing, because the numbers are turned into values as they are read.
  builder.json5Markers = true;
  if (!parsed(rewritten->json, builder)) {
    return tl::unexpected(JSONError{JSONError::Kind::dataCorrupted,
                                    builder.error.empty() ? "Unsupported JSON value"
                                                          : sourceLineError(builder.error, rewritten->lines)});
  }
  return std::move(builder.root);
}

bool JSONValue::isValid(std::string_view text) {
  // Goes through the same parsed() as decode, strays and depth included, but builds no tree and
  // gives no reason for a refusal.
  Checker checker;
  return parsed(text, checker);
}

tl::expected<void, JSONError> JSONValue::encodeInto(std::string& out, const JSONWriteOptions& options) const {
  // Writes straight into the caller's string. On failure, out keeps whatever was appended before
  // the value that could not be written.
  StringSink sink{out};
  Writer writer(sink, options);
  return writer.write(*this, 0);
}

tl::expected<std::size_t, JSONError> jsonEncodedSize(const JSONValue& value, const JSONWriteOptions& options) {
  // A lone string cannot fail to be written, so it skips the Writer.
  if (const std::string* string = value.stringValue()) return jsonStringSize(*string, options.escapeSlashes);
  CountSink sink;
  Writer writer(sink, options);
  // Fails where writing would fail, on a NaN or an infinity, so a size returned here also tells
  // that the value can be written.
  if (auto r = writer.write(value, 0); !r) return tl::unexpected(r.error());
  return sink.bytes;
}

// Needs room for the bytes jsonEncodedSize gave for the same value and options, and that call must
// have succeeded: an error from the writer is dropped here and the text would simply stop. Returns
// the position after the last byte.
char* jsonEncodeTo(char* room, const JSONValue& value, const JSONWriteOptions& options) {
  if (const std::string* string = value.stringValue()) return writeJSONString(room, *string, options.escapeSlashes);
  RoomSink sink{room};
  Writer writer(sink, options);
  (void)writer.write(value, 0);
  return sink.at;
}

tl::expected<std::string, JSONError> JSONValue::encode(const JSONWriteOptions& options) const {
  std::string out;
  // Unlike encodeInto, a failure gives no partial text, since the local string is dropped.
  if (auto r = encodeInto(out, options); !r) return tl::unexpected(r.error());
  return out;
}

void appendJSONString(std::string& out, std::string_view s, bool escapeSlashes) {
  StringSink sink{out};
  writeString(sink, s, escapeSlashes);
}

// Runs the real writer with a counting sink, so the answer includes both quotes and every escape.
// It is the room writeEscapedString needs for the same arguments.
std::size_t json_writing_detail::escapedStringSize(std::string_view s, bool escapeSlashes) {
  CountSink sink;
  writeString(sink, s, escapeSlashes);
  return sink.bytes;
}

char* json_writing_detail::writeEscapedString(char* room, std::string_view s, bool escapeSlashes) {
  RoomSink sink{room};
  writeString(sink, s, escapeSlashes);
  return sink.at;
}

// Appends nothing when d is NaN or infinite, because the check comes before the first byte.
tl::expected<void, JSONError> appendJSONDouble(std::string& out, double d) {
  StringSink sink{out};
  return writeDouble(sink, d);
}

}  // namespace vesk
