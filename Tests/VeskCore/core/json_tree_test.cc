// JSONTree reads what JSONValue::decode reads, to the same values, and
// refuses what it refuses; it asks its memory for one block of exactly the
// size it measured, and nothing when that block is refused.
#include "VeskCore/core/json_tree.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <memory_resource>
#include <optional>
#include <new>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "VeskCore/core/control_server.h"
#include "support/exact_text.h"
#include "support/expected_error.h"

namespace vesk {
namespace json_tree_test {
namespace {

// The same value to the byte: kinds (int 1 is not 1.0), string bytes (no
// canonical equivalence), doubles by their bits, members in key order.
bool sameValue(const JSONValue& a, const JSONValue& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case JSONValue::Kind::null: return true;
    case JSONValue::Kind::boolean: return a.boolValue() == b.boolValue();
    case JSONValue::Kind::integer: return a.intValue() == b.intValue();
    case JSONValue::Kind::real: {
      const double x = *a.numberValue(), y = *b.numberValue();
      return std::memcmp(&x, &y, sizeof x) == 0;
    }
    case JSONValue::Kind::string: return *a.stringValue() == *b.stringValue();
    case JSONValue::Kind::array: {
      const auto& x = *a.arrayValue();
      const auto& y = *b.arrayValue();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (!sameValue(x[i], y[i])) return false;
      }
      return true;
    }
    case JSONValue::Kind::object: {
      const auto& x = a.objectValue();
      const auto& y = b.objectValue();
      if (x.size() != y.size()) return false;
      for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {
        if (i->first != j->first || !sameValue(i->second, j->second)) return false;
      }
      return true;
    }
  }
  return false;
}

// Counts what is asked of it and given back; refuses past a limit.
class CountingMemory : public std::pmr::memory_resource {
 public:
  explicit CountingMemory(std::size_t limit = SIZE_MAX) : limit_(limit) {}
  std::size_t live = 0;
  std::size_t asks = 0;
  std::size_t lastAsk = 0;

 private:
  void* do_allocate(std::size_t bytes, std::size_t alignment) override {
    ++asks;
    lastAsk = bytes;
    if (live + bytes > limit_) throw std::bad_alloc();
    live += bytes;
    return std::pmr::new_delete_resource()->allocate(bytes, alignment);
  }
  void do_deallocate(void* p, std::size_t bytes, std::size_t alignment) override {
    live -= bytes;
    std::pmr::new_delete_resource()->deallocate(p, bytes, alignment);
  }
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }
  std::size_t limit_;
};

// Reads text both ways and says where they differ; empty when they agree.
std::string difference(std::string_view whole) {
  const test::ExactText exact(whole);
  const std::string_view text = exact.view();
  auto expected = JSONValue::decode(text);
  auto size = JSONTree::measure(text);
  if (CountingMemory memory; JSONTree::read(text, &memory).has_value() != expected.has_value()) {
    return std::string("decode ") + (expected ? "accepts" : "refuses") + ", read at once does not";
  }
  if (expected.has_value() != size.has_value()) {
    return std::string("decode ") + (expected ? "accepts" : "refuses") + ", the tree " + (size ? "accepts" : "refuses");
  }
  if (!size) return {};
  CountingMemory memory;
  JSONValue read;
  {
    JSONTree tree = JSONTree::build(text, *size, &memory);
    if (memory.asks != 1 || memory.lastAsk != size->bytes() || tree.bytes() != size->bytes()) return "not one block of the measured size";
    read = tree.root().value();
  }
  if (memory.live != 0) return "the block was not given back";
  if (!sameValue(read, *expected)) {
    return "values differ: " + read.encode().value_or("<unwritable>") + " against " + expected->encode().value_or("<unwritable>");
  }
  // Read at once (in one pass, or straight into cells when flat), the same.
  auto once = JSONTree::read(text, &memory);
  if (!once) return "read at once refuses it: " + test::errorOf(once).description();
  if (!sameValue(once->root().value(), *expected)) return "read at once, values differ";
  return {};
}

struct TextCase {
  const char* name;
  std::string text;
};

class SameAsDecodeTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(SameAsDecodeTest, ReadsAndRefusesAlike) { EXPECT_EQ(difference(GetParam().text), "") << GetParam().text; }

INSTANTIATE_TEST_SUITE_P(
    Texts, SameAsDecodeTest,
    ::testing::Values(
        TextCase{"Null", "null"}, TextCase{"True", " true "}, TextCase{"False", "false"},
        TextCase{"EmptyText", ""}, TextCase{"OnlySpace", " \t\r\n"},
        TextCase{"Object", R"({"b":[1,2.5,"x",null,true,{}],"a":{"c":[]}})"},
        TextCase{"KeyWrittenTwice", R"({"a":1,"b":2,"a":3})"},
        TextCase{"NestedDeep512", std::string(512, '[') + std::string(512, ']')},
        TextCase{"NestedDeep513", std::string(513, '[') + std::string(513, ']')},
        TextCase{"ObjectsDeep512", [] {
                   std::string nested;
                   for (int i = 0; i < 511; ++i) nested += R"({"a":)";
                   nested += "{}";
                   for (int i = 0; i < 511; ++i) nested += "}";
                   return nested;
                 }()},
        TextCase{"Integers", "[0,-0,1,-1,9223372036854775807,-9223372036854775808]"},
        TextCase{"PastSigned64", "[9223372036854775808,-9223372036854775809,18446744073709551615,18446744073709551616]"},
        TextCase{"WholeWithFraction", "[1.0,1.50e1,1e2,1E+2,100e-2,-0.0,0.000,12.3400e2,1e18,1e19,9.223372036854775807e18]"},
        TextCase{"Fractions", "[0.1,1e-2,-2.5,1.7976931348623157e308,5e-324,2.2250738585072014e-308]"},
        TextCase{"OutOfRange", "[1e400,-1e400,1e-400,1e999999999999]"},
        TextCase{"LongNumber", "1." + std::string(2000, '0') + "1"},
        TextCase{"LongWholeNumber", "1" + std::string(30, '0') + ".000"},
        TextCase{"LongPastRange", "[1" + std::string(400, '0') + "]"},
        TextCase{"LongWithinRange", "[1" + std::string(308, '0') + ",17976931348623157" + std::string(292, '0') + "]"},
        TextCase{"LongAtTheEdge", "[17976931348623158" + std::string(1000, '0') + "e-708]"},
        TextCase{"LongTiny", "[0." + std::string(1000, '0') + "1e700,-0." + std::string(900, '0') + "]"},
        TextCase{"BadNumbers01", "01"}, TextCase{"BadNumbersDot", "1."}, TextCase{"BadNumbersExp", "1e"},
        TextCase{"BadNumbersMinus", "-"}, TextCase{"BadNumbersPlus", "+1"}, TextCase{"BadNumbersLeadingDot", ".5"},
        TextCase{"BadNumbersHex", "0x10"}, TextCase{"BadNumbersInfinity", "Infinity"},
        TextCase{"Escapes", R"(["\"\\\/\b\f\n\r\t","\u0041\u00e9\u20ac\ud83d\ude00","\u0000"])"},
        TextCase{"LoneHighSurrogate", R"("\ud83d")"}, TextCase{"LoneLowSurrogate", R"("\ude00")"},
        TextCase{"HighThenNotLow", R"("\ud83d\u0041")"}, TextCase{"BadEscape", R"("\x")"},
        TextCase{"ShortUnicodeEscape", R"("\u12")"}, TextCase{"UnicodeEscapeNotHex", R"("\u12g4")"},
        TextCase{"RawControl", "\"a\tb\""}, TextCase{"RawDelete", "\"a\x7f" "b\""},
        TextCase{"Utf8", "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
        TextCase{"Overlong", "\"\xC0\xAF\""}, TextCase{"Surrogate", "\"\xED\xA0\x80\""},
        TextCase{"PastUnicode", "\"\xF4\x90\x80\x80\""}, TextCase{"StrayContinuation", "\"\x80\""},
        TextCase{"CutSequence", "\"\xE2\x82\""}, TextCase{"Latin1", "\"caf\xE9\""},
        TextCase{"ByteOrderMark", "\xEF\xBB\xBF{\"a\":1}"}, TextCase{"HalfByteOrderMark", "\xEF\xBB{}"},
        TextCase{"NulOutside", std::string("{}\0", 3)}, TextCase{"NulInside", std::string("\"a\0b\"", 5)},
        TextCase{"NulFirst", std::string("\0{}", 3)},
        TextCase{"TrailingComma", "[1,]"}, TextCase{"TrailingCommaObject", R"({"a":1,})"},
        TextCase{"MissingColon", R"({"a" 1})"}, TextCase{"UnquotedKey", "{a:1}"}, TextCase{"SingleQuotes", "'a'"},
        TextCase{"TwoValues", "1 2"}, TextCase{"Comment", "1 // no"}, TextCase{"CutArray", "[1,2"},
        TextCase{"CutObject", R"({"a":)"}, TextCase{"CutString", R"("abc)"}, TextCase{"CutLiteral", "tru"},
        TextCase{"LiteralRunOn", "nullx"}, TextCase{"CapitalLiteral", "True"}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

// Mutations of request lines and values, as a hostile client sends them:
// every byte changed, dropped or doubled somewhere, read both ways.
TEST(JSONTree, MutatedTextsAreReadAsDecodeReadsThem) {
  const std::string seeds[] = {
      R"({"args":{},"cmd":"ping","id":"0F8FAD5B-D9CB-469F"})",
      R"({ "cmd" : "x", "id":null, "wait":true, "n":false, "o":{ } })",
      R"({"args":{"path":"/a/b","line":12,"col":3.5,"files":["x","y"],"wait":true,"plugin":null},"cmd":"open","id":"7"})",
      R"([{"a":[1,2,{"b":"\u00e9\ud83d\ude00"}]},-1.5e-3,"\"\\",false])",
      "{\"k\":\"caf\xC3\xA9\",\"n\":123456789012345678901234567890}",
  };
  const char alphabet[] = "{}[]:,\"\\/ u0123456789abcdefABCDEFeE+-.ntrlsx\t\n\r\x00\x7f\x80\xbf\xc3\xe2\xed\xf0\xf4\xff";
  std::mt19937 random(20240611);
  int checked = 0;
  for (int round = 0; round < 50000; ++round) {
    std::string text = seeds[round % std::size(seeds)];
    const int edits = 1 + static_cast<int>(random() % 3);
    for (int e = 0; e < edits && !text.empty(); ++e) {
      const std::size_t at = random() % text.size();
      const char c = alphabet[random() % (sizeof alphabet - 1)];
      switch (random() % 3) {
        case 0: text[at] = c; break;
        case 1: text.erase(at, 1); break;
        default: text.insert(at, 1, c);
      }
    }
    const std::string diff = difference(text);
    ASSERT_EQ(diff, "") << "text: " << text;
    ++checked;
  }
  EXPECT_EQ(checked, 50000);
}

// Members are found as JSONValue finds them: the last of a key written
// twice, and a key canonically equal to the one asked for.
TEST(JSONTree, MembersAreFoundAsJSONValueFindsThem) {
  const std::string text = "{\"a\":1,\"a\":2,\"caf\xC3\xA9\":3,\"cafe\xCC\x81\":4,\"b\":{\"c\":[5]}}";
  auto size = JSONTree::measure(text);
  ASSERT_TRUE(size);
  JSONTree tree = JSONTree::build(text, *size, std::pmr::new_delete_resource());
  auto decoded = JSONValue::decode(text);
  ASSERT_TRUE(decoded);
  for (std::string key : {"a", "b", "caf\xC3\xA9", "cafe\xCC\x81", "missing"}) {
    SCOPED_TRACE(key);
    const JSONValue* expected = (*decoded)[key];
    auto found = tree.root()[key];
    ASSERT_EQ(found.has_value(), expected != nullptr);
    if (found) {
      EXPECT_TRUE(sameValue(found->value(), *expected));
    }
  }
  EXPECT_EQ(tree.root().members().size(), 5u);  // both of a's members are there
  EXPECT_FALSE(tree.root()["a"]->elements().size());
  EXPECT_EQ((*(*tree.root()["b"])["c"]->elements().begin()).intValue(), 5);
}

// A member's text is found at the top of an object alone, by its key as
// it reads once decoded, the last of a key written twice, whatever the
// strings and values around it hold.
struct MemberTextCase {
  const char* name;
  std::string text;
  std::optional<std::string> found;
};

class MemberTextTest : public ::testing::TestWithParam<MemberTextCase> {};

TEST_P(MemberTextTest, FindsTheTopLevelMember) {
  const auto& param = GetParam();
  ASSERT_TRUE(JSONTree::measure(param.text)) << param.text;
  const auto found = JSONTree::memberText(param.text, "id");
  EXPECT_EQ(found ? std::optional<std::string>(*found) : std::nullopt, param.found);
}

INSTANTIATE_TEST_SUITE_P(
    Members, MemberTextTest,
    ::testing::Values(MemberTextCase{"Plain", R"({"cmd":"x","id":"a1"})", R"("a1")"},
                      MemberTextCase{"KeyWrittenWithAnEscape", R"({"i\u0064":"a2","cmd":"x"})", R"("a2")"},
                      MemberTextCase{"ValueWithEscapes", R"({"id":"a\"b\\","cmd":"x"})", R"("a\"b\\")"},
                      MemberTextCase{"InsideAnotherMember", R"({"args":{"id":"inner"},"cmd":"x"})", std::nullopt},
                      MemberTextCase{"InsideAString", R"({"cmd":"\",\"id\":\"no"})", std::nullopt},
                      MemberTextCase{"InsideAnArray", R"({"list":["id",{"id":1}],"cmd":"]}"})", std::nullopt},
                      MemberTextCase{"LastOfTwo", R"({"id":"first","cmd":"x","id":"second"})", R"("second")"},
                      MemberTextCase{"Null", R"({"id":null})", "null"},
                      MemberTextCase{"Number", R"({"id":-1.5e3,"cmd":"x"})", "-1.5e3"},
                      MemberTextCase{"Nested", R"({"cmd":"x","id":[1,{"a":"}]"}]})", R"([1,{"a":"}]"}])"},
                      MemberTextCase{"KeysThatOnlyBeginAlike", R"({"i":1,"idx":2,"i\u0064x":3,"\ud83d\ude00":4})", std::nullopt},
                      MemberTextCase{"SpacesAndAByteOrderMark", "\xEF\xBB\xBF \n{ \"id\" :\t\"s\" , \"cmd\":\"x\"}\r\n", R"("s")"},
                      MemberTextCase{"NotAnObject", R"(["id","x"])", std::nullopt},
                      MemberTextCase{"EmptyObject", R"({})", std::nullopt}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

// The tree's one block is asked for once, after the text is checked, at the
// size measured; a refusal throws, and nothing is left asked for.
TEST(JSONTree, ARefusedBlockLeavesNothingAskedFor) {
  std::string text = "[1";
  for (int i = 0; i < 1000; ++i) text += ",1";
  text += "]";
  auto size = JSONTree::measure(text);
  ASSERT_TRUE(size);
  CountingMemory tight(size->bytes() - 1);
  EXPECT_THROW(JSONTree::build(text, *size, &tight), std::bad_alloc);
  EXPECT_EQ(tight.asks, 1u);
  EXPECT_EQ(tight.live, 0u);
  CountingMemory enough(size->bytes());
  JSONTree tree = JSONTree::build(text, *size, &enough);
  EXPECT_EQ(enough.live, size->bytes());

  // A text refused by the reader asks for nothing.
  EXPECT_FALSE(JSONTree::measure("[1,2"));
}

// A tree's block is given back once, by the tree that holds it last; a tree
// moved from is one never built, and one moved onto gives back its own.
TEST(JSONTree, ABlockIsGivenBackOnceWhateverTheMoves) {
  CountingMemory memory;
  const std::string first = R"({"cmd":"ping","id":"1"})", second = "[1,2,3]";
  auto read = JSONTree::read(first, &memory);
  ASSERT_TRUE(read);
  const std::size_t firstBytes = read->bytes();
  JSONTree moved(std::move(*read));
  EXPECT_EQ(read->bytes(), 0u);
  EXPECT_EQ(read->root().kind(), JSONValue::Kind::object);
  EXPECT_EQ(read->root().size(), 0u);
  EXPECT_EQ(moved.bytes(), firstBytes);
  EXPECT_EQ(memory.live, firstBytes);
  {
    auto other = JSONTree::read(second, &memory);
    ASSERT_TRUE(other);
    EXPECT_EQ(memory.live, firstBytes + other->bytes());
    moved = std::move(*other);  // the first block goes back here
    EXPECT_EQ(memory.live, moved.bytes());
    EXPECT_EQ(other->bytes(), 0u);
  }
  EXPECT_EQ(moved.root().size(), 3u);
  EXPECT_EQ(moved.root().value(), *JSONValue::decode(second));
  JSONTree empty;
  moved = std::move(empty);
  EXPECT_EQ(memory.live, 0u);
  EXPECT_EQ(moved.bytes(), 0u);
}

// What a request's tree costs against its line: the shapes a hostile client
// sends cost many times their length, and the measure says so before
// anything is made.
TEST(JSONTree, TheMeasureCountsWhatTheShapesCost) {
  struct Shape {
    const char* name;
    std::string element;
    double leastPerByte;  // of the line
  } shapes[] = {
      {"numbers", "0,", 10},
      {"emptyObjects", "{},", 6},
      {"deepArrays", "[[[[[[0]]]]]],", 8},
  };
  for (const auto& shape : shapes) {
    SCOPED_TRACE(shape.name);
    std::string text = "[";
    while (text.size() < 100000) text += shape.element;
    text.back() = ']';
    auto size = JSONTree::measure(text);
    ASSERT_TRUE(size);
    EXPECT_GE(static_cast<double>(size->bytes()), shape.leastPerByte * static_cast<double>(text.size()));
  }
}

// What stands between a string's quotes, each placed at every position of
// plain strings of 0 to 40 bytes: in a request line read in one pass, in a
// member's name, and in a line long enough to be measured first. Each is
// read to the same bytes or refused with the same words, at the same byte.
struct StringBodyCase {
  std::string name;
  std::string written;              // between the quotes
  std::optional<std::string> read;  // the bytes read; nothing when refused
  std::string refusal;              // the reason when refused
  std::size_t failsAt = 0;          // the refused byte's place in `written`
};
void PrintTo(const StringBodyCase& body, std::ostream* out) { *out << body.name; }

std::vector<StringBodyCase> stringBodyCases() {
  const auto same = [](std::string name, std::string bytes) { return StringBodyCase{std::move(name), bytes, bytes, "", 0}; };
  const auto escape = [](std::string name, std::string written, std::string read) {
    return StringBodyCase{std::move(name), std::move(written), std::move(read), "", 0};
  };
  const auto refused = [](std::string name, std::string written, std::string refusal, std::size_t at = 0) {
    return StringBodyCase{std::move(name), std::move(written), std::nullopt, std::move(refusal), at};
  };
  const std::string badUtf8 = "invalid UTF-8 in a string";
  std::vector<StringBodyCase> cases = {
      same("Plain", "a"), same("Slash", "/"), same("Delete", "\x7f"),
      same("TwoByte", "\xC3\xA9"), same("TwoByteLeast", "\xC2\x80"), same("TwoByteMost", "\xDF\xBF"),
      same("ThreeByte", "\xE2\x82\xAC"), same("ThreeByteLeast", "\xE0\xA0\x80"), same("BeforeSurrogates", "\xED\x9F\xBF"),
      same("AfterSurrogates", "\xEE\x80\x80"), same("ThreeByteMost", "\xEF\xBF\xBF"),
      same("FourByte", "\xF0\x9F\x98\x80"), same("FourByteLeast", "\xF0\x90\x80\x80"), same("FourByteMost", "\xF4\x8F\xBF\xBF"),
      escape("EscapedQuote", "\\\"", "\""), escape("EscapedBackslash", "\\\\", "\\"), escape("EscapedSlash", "\\/", "/"),
      escape("EscapedBackspace", "\\b", "\b"), escape("EscapedFormFeed", "\\f", "\f"), escape("EscapedNewline", "\\n", "\n"),
      escape("EscapedReturn", "\\r", "\r"), escape("EscapedTab", "\\t", "\t"), escape("EscapedNul", "\\u0000", std::string(1, '\0')),
      escape("EscapedASCII", "\\u0041", "A"), escape("EscapedTwoByte", "\\u00E9", "\xC3\xA9"),
      escape("EscapedThreeByte", "\\u20ac", "\xE2\x82\xAC"), escape("EscapedPair", "\\ud83d\\uDE00", "\xF0\x9F\x98\x80"),
      refused("Continuation", "\x80", badUtf8), refused("LastContinuation", "\xBF", badUtf8),
      refused("OverlongTwoC0", "\xC0\xAF", badUtf8), refused("OverlongTwoC1", "\xC1\xBF", badUtf8),
      refused("OverlongThree", "\xE0\x9F\xBF", badUtf8), refused("OverlongFour", "\xF0\x8F\xBF\xBF", badUtf8),
      refused("Surrogate", "\xED\xA0\x80", badUtf8), refused("PastUnicode", "\xF4\x90\x80\x80", badUtf8),
      refused("LeadF5", "\xF5\x80\x80\x80", badUtf8), refused("LeadFE", "\xFE", badUtf8), refused("LeadFF", "\xFF", badUtf8),
      refused("CutThree", "\xE2\x82", badUtf8), refused("LeadThenPlain", "\xC3z", badUtf8),
      refused("ValidThenCut", "\xC3\xA9\xE2\x82", badUtf8, 2),
      refused("BadEscape", "\\x", "an invalid escape in a string", 1),
      refused("UnicodeEscapeNotHex", "\\u12g4", "an invalid \\u escape", 1),
      refused("LoneLowSurrogate", "\\udE00", "a low surrogate without a high one", 6),
      refused("LoneHighSurrogate", "\\uD83D", "a high surrogate without a low one", 6),
      refused("HighThenNotLow", "\\ud83d\\u0041", "a high surrogate without a low one", 12),
  };
  for (int c = 0; c < 0x20; ++c) {
    char name[16];
    std::snprintf(name, sizeof name, "Control%02X", c);
    cases.push_back(refused(name, std::string(1, static_cast<char>(c)), "a control character in a string"));
  }
  return cases;
}

// Plain bytes for around a case, read as they stand: from the one at `from` on.
std::string plainBytes(std::size_t n, std::size_t from) {
  static const std::string kPlain = [] {
    std::string plain;
    for (int c = 0x20; c < 0x80; ++c) {
      if (c != '"' && c != '\\') plain += static_cast<char>(c);
    }
    return plain;
  }();
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += kPlain[(from + i) % kPlain.size()];
  return out;
}

// Where reading body inside line (at `start`) differs from the case; empty
// when it agrees. `member` finds the string read in the tree.
std::string readingDifference(const std::string& whole, std::size_t start, const StringBodyCase& body, const std::string& expected,
                              std::size_t failsAt, const std::function<std::optional<std::string_view>(JSONNode)>& member) {
  const test::ExactText exact(whole);
  const std::string_view line = exact.view();
  auto read = JSONTree::read(line, std::pmr::new_delete_resource());
  auto measured = JSONTree::measure(line);
  const bool decoded = JSONValue::decode(line).has_value();
  if (!body.read) {
    if (read || measured || decoded) return "accepted";
    const std::string refusal = "syntax error at byte " + std::to_string(start + failsAt + 1) + ": " + body.refusal;
    if (test::errorOf(read).description() != refusal) return "read refuses with " + test::errorOf(read).description();
    if (test::errorOf(measured).description() != refusal) return "measure refuses with " + test::errorOf(measured).description();
    return {};
  }
  if (!read || !measured || !decoded) return "refused";
  auto string = member(read->root());
  if (!string || *string != expected) return "read as " + std::string(string.value_or("<nothing>"));
  return {};
}

class StringBodyTest : public ::testing::TestWithParam<StringBodyCase> {};

TEST_P(StringBodyTest, ReadOrRefusedAtItsByte) {
  const StringBodyCase& body = GetParam();
  const std::string pad(600, 'p');
  for (std::size_t length = 0; length <= 40; ++length) {
    for (std::size_t at = 0; at <= length; ++at) {
      const std::string before = plainBytes(at, length), after = plainBytes(length - at, length + at);
      const std::string written = before + body.written + after;
      const std::string expected = before + body.read.value_or("") + after;
      const std::size_t failsAt = before.size() + body.failsAt;
      SCOPED_TRACE("plain bytes before: " + std::to_string(at) + ", after: " + std::to_string(length - at));
      const std::string value = R"({"args":{},"cmd":")";
      ASSERT_EQ(readingDifference(value + written + R"(","id":"7"})", value.size(), body, expected, failsAt,
                                  [](JSONNode root) { return root["cmd"]->stringValue(); }),
                "")
          << "as a value";
      ASSERT_EQ(readingDifference(R"({")" + written + R"(":1})", 2, body, expected, failsAt,
                                  [](JSONNode root) -> std::optional<std::string_view> {
                                    if (root.size() != 1) return std::nullopt;
                                    return (*root.members().begin()).key;
                                  }),
                "")
          << "as a member's name";
      ASSERT_EQ(readingDifference(value + written + R"(","pad":")" + pad + R"("})", value.size(), body, expected, failsAt,
                                  [](JSONNode root) { return root["cmd"]->stringValue(); }),
                "")
          << "in a long line";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, StringBodyTest, ::testing::ValuesIn(stringBodyCases()),
                         [](const auto& testInfo) { return testInfo.param.name; });

// A request read from its tree is the request the line reader reads, and
// is refused alike.
TEST(ControlServerRequest, ReadsAsTheLineReaderReads) {
  const std::string lines[] = {
      R"({"args":{"path":"/a","n":1},"cmd":"open","id":"7"})",
      R"({"cmd":"ping"})",
      R"({"cmd":"ping","id":null,"args":null})",
      R"({"cmd":"ping","id":"a","id":"b"})",
      R"({"cmd":"ping","cmd":5})",
      R"({"id":"x"})",
      R"({"cmd":"ping","id":5})",
      R"({"cmd":"ping","args":[1]})",
      R"({"cmd":7,"id":5})",
      R"([1,2])",
      "   ",
      R"({"cmd":"ping")",
      // Read with no tree, and beside them lines that are not.
      R"({"args":{},"cmd":"ping","id":"12345"})",
      R"({"id":null,"cmd":"ping","args":null})",
      R"({"cmd":"","id":""})",
      R"({ "cmd":"ping"})",
      R"({"cmd":"p\u0069ng","id":"a\/b"})",
      R"({"cmd":"ping","args":{},"args":{"a":1}})",
      R"({"args":{"a":1},"args":{},"cmd":"ping"})",
      R"({"cmd":"ping","id":null,"id":"args":{}})",
      R"({"cmd":"ping"}})",
      R"({"cmd":"ping",})",
      R"({"cmd":"ping","other":1})",
      "{\"cmd\":\"caf\xC3\xA9\"}",
      "{\"cmd\":\"a\tb\"}",
      std::string("{\"cmd\":\"a") + '\0' + "b\"}",
      "{\"cmd\":\"ping\"}\r",
      "\xEF\xBB\xBF{\"cmd\":\"ping\"}",
      R"({"cmd":"ping"}{"cmd":"pong"})",
  };
  for (const auto& line : lines) {
    SCOPED_TRACE(line);
    auto expected = ControlCoding::decodeRequest(line);
    auto read = ControlServerRequest::read(line, std::pmr::new_delete_resource());
    ASSERT_EQ(read.has_value(), expected.has_value());
    if (expected) {
      EXPECT_EQ(read->value(), *expected);
      EXPECT_EQ(read->id(), expected->id);
      EXPECT_EQ(read->cmd(), expected->cmd);
    } else if (JSONValue::isValid(line)) {
      // Refused past the reader: in the same words.
      EXPECT_EQ(test::errorOf(read).description(), test::errorOf(expected).description());
    }
  }
}

// Which lines are read with no tree: the compact plain form whose id and
// command fit in the request itself; any other goes to the tree reader.
TEST(ControlServerRequest, ReadsOnlyCompactPlainLinesWithoutATree) {
  const std::string fits(ControlServerRequest::kPlainText - 4, 'i');
  const struct {
    std::string line;
    bool plain;
  } cases[] = {
      {R"({"args":{},"cmd":"ping","id":"12345"})", true},
      {R"({"cmd":"ping"})", true},
      {R"({"id":null,"cmd":"ping","args":null})", true},
      {R"({"cmd":"ping","id":")" + fits + R"("})", true},
      {R"({"cmd":"ping","id":")" + fits + R"(x"})", false},
      {R"({"args":null,"cmd":")" + fits + R"(ping","id":null})", true},
      {R"({"args":null,"cmd":")" + fits + R"(pings","id":null})", false},
      {R"({ "cmd":"ping"})", false},
      {R"({"cmd":"ping"} )", false},
      {R"({"cmd":"ping","id":"a","id":"b"})", false},
      {R"({"cmd":"ping","args":{"a":1}})", false},
      {R"({"cmd":"ping","other":1})", false},
      {R"({"cmd":"p\u0069ng"})", false},
      {R"({"id":"x"})", false},
      {R"({})", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::optional<ControlServerRequest> request;
    EXPECT_EQ(ControlServerRequest::readPlain(c.line, request), c.plain);
    EXPECT_EQ(request.has_value(), c.plain);
  }
}

// A request read with no tree keeps its own id and command through moves:
// the first holder is gone before the last one is read.
TEST(ControlServerRequest, PlainRequestKeepsItsTextThroughMoves) {
  std::optional<ControlServerRequest> read;
  ASSERT_TRUE(ControlServerRequest::readPlain(R"({"cmd":"open","id":"42"})", read));
  auto first = std::make_unique<ControlServerRequest>(std::move(*read));
  read.reset();
  auto second = std::make_unique<ControlServerRequest>(std::move(*first));
  first.reset();
  // Moved over a request that holds a tree, which goes back as it is replaced.
  auto third = *ControlServerRequest::read(R"({"args":{"a":[1]},"cmd":"x"})", std::pmr::new_delete_resource());
  ASSERT_EQ(third.args().size(), 1u);
  third = std::move(*second);
  second.reset();
  EXPECT_EQ(third.id(), "42");
  EXPECT_EQ(third.cmd(), "open");
  EXPECT_EQ(third.args().size(), 0u);
  EXPECT_EQ(third.value(), (ControlRequest{"42", "open", {}}));
}

}  // namespace
}  // namespace json_tree_test
}  // namespace vesk
