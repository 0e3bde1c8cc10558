// The JSON reader's lenient (JSON5) mode and its check without building values.
#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "VeskCore/core/json_value.h"
#include "support/expected_error.h"

namespace vesk {
namespace json5_reading_test {
namespace {

using Array = JSONValue::Array;
using Object = JSONValue::Object;

// One row of the table: a text only the lenient mode accepts, and the value it must give. The name
// becomes the test's suffix.
struct LenientCase {
  const char* name;
  const char* text;
  JSONValue expected;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name instead of its raw
// bytes.
void PrintTo(const LenientCase& c, std::ostream* os) { *os << c.name; }

class LenientTable : public ::testing::TestWithParam<LenientCase> {};

// Each row is read twice: strict reading must fail, then lenient reading must give the expected
// value. A text that strict JSON allows therefore cannot be a row here.
TEST_P(LenientTable, ReadsWhatOnlyJSON5Allows) {
  const LenientCase& c = GetParam();
  EXPECT_FALSE(JSONValue::decode(c.text)) << "the strict reader takes it too, so the case proves nothing";
  auto value = JSONValue::decode(c.text, JSONReadOptions{.json5 = true});
  ASSERT_TRUE(value) << test::errorOf(value).description();
  // Compares only the outermost kind; values nested in arrays and objects rest on the equality
  // check below.
  EXPECT_EQ(value->kind(), c.expected.kind());
  EXPECT_EQ(*value, c.expected);
}

// Some rows need care when edited. The expected string in JSON5Escapes holds a NUL, so its length
// of 4 is passed explicitly; without it the string would end after two characters. The last number
// in Hexadecimal is 2^64 - 1, too large for a signed 64-bit integer, so a double is expected,
// which rounds it to 2^64. WhiteSpace mixes a byte order mark, vertical tab, no-break space,
// U+2028 and form feed.
INSTANTIATE_TEST_SUITE_P(
    JSON5, LenientTable,
    ::testing::Values(
        LenientCase{"LineComment", "{\"a\": 1 // one\n}", Object{{"a", 1}}},
        LenientCase{"BlockComment", "[1, /* two\n lines */ 2]", Array{1, 2}},
        LenientCase{"TrailingCommas", "{\"a\": [1, 2, ], }", Object{{"a", Array{1, 2}}}},
        LenientCase{"TrailingCommaBeforeComment", "[1, // last\n]", Array{1}},
        LenientCase{"UnquotedNames", "{a: 1, $b_2: 2, \\u0063: 3, true: 4}",
                    Object{{"a", 1}, {"$b_2", 2}, {"c", 3}, {"true", 4}}},
        LenientCase{"NonASCIIName", "{名前: 'x'}", Object{{"名前", "x"}}},
        LenientCase{"SingleQuotes", "['it\\'s', 'say \"hi\"']", Array{"it's", "say \"hi\""}},
        LenientCase{"JSON5Escapes", "'\\x41\\v\\0\\q'", JSONValue(std::string("A\v\0q", 4))},
        LenientCase{"RawTabInString", "'a\tb'", JSONValue("a\tb")},
        LenientCase{"ContinuedString", "'one \\\ntwo'", JSONValue("one two")},
        LenientCase{"Hexadecimal", "[0x1F, -0XfF, 0xFFFFFFFFFFFFFFFF]",
                    Array{31, -255, JSONValue::fromDouble(18446744073709551615.0)}},
        LenientCase{"SignsAndDots", "[+1, .5, 5., -.25e1]",
                    Array{1, JSONValue::fromDouble(0.5), 5, JSONValue::fromDouble(-2.5)}},
        LenientCase{"Infinities", "[Infinity, -Infinity, +Infinity]",
                    Array{JSONValue::fromDouble(INFINITY), JSONValue::fromDouble(-INFINITY),
                          JSONValue::fromDouble(INFINITY)}},
        LenientCase{"WhiteSpace", "\xEF\xBB\xBF{\v\"a\"\xC2\xA0:\xE2\x80\xA8 1\f}", Object{{"a", 1}}}),
    [](const auto& row) { return std::string(row.param.name); });

// NaN is unequal to itself, so it cannot be a row of the table, which compares with equality;
// isnan is used instead.
TEST(JSON5Reading, NaNIsANumber) {
  auto value = JSONValue::decode("{n: NaN, m: -NaN}", JSONReadOptions{.json5 = true});
  ASSERT_TRUE(value) << test::errorOf(value).description();
  for (const char* key : {"n", "m"}) {
    ASSERT_NE((*value)[key], nullptr);
    ASSERT_TRUE((*value)[key]->numberValue());
    EXPECT_TRUE(std::isnan(*(*value)[key]->numberValue()));
  }
}

// Exponents far below a double's range must give zero, not an error. The third number may come
// back as -0.0, which compares equal to 0.0, so its sign is not checked.
TEST(JSON5Reading, NumbersLikeItsMarkersKeepTheirValues) {
  auto value = JSONValue::decode("[0e-999999, 1e-999999, -1e-999999]", JSONReadOptions{.json5 = true});
  ASSERT_TRUE(value) << test::errorOf(value).description();
  // Without the size check, an empty array would pass the loop below without a single comparison.
  ASSERT_EQ(value->arrayValue()->size(), 3u);
  for (const JSONValue& number : *value->arrayValue()) EXPECT_EQ(number.numberValue(), 0.0);
}

// Lenient mode only adds to strict JSON: a text both accept, with escapes, a fraction and nesting,
// must give equal values.
TEST(JSON5Reading, StrictTextReadsAlike) {
  const char* text = "{\"a\": [1, 2.5, \"x\\/y\", null, true], \"b\": {\"c\": \"\\u00e9\"}}";
  auto strict = JSONValue::decode(text);
  auto lenient = JSONValue::decode(text, JSONReadOptions{.json5 = true});
  ASSERT_TRUE(strict && lenient);
  EXPECT_EQ(*strict, *lenient);
  // Options left at their defaults must read this text as the call without options does.
  EXPECT_EQ(*JSONValue::decode(text, JSONReadOptions{}), *strict);
}

// A text that even lenient mode refuses, with the line, counted from 1 in the text as written,
// that the message must name.
struct BadCase {
  const char* name;
  const char* text;
  int line;
};

void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

class LenientErrors : public ::testing::TestWithParam<BadCase> {};

// Lines are counted in the caller's text, so newlines inside comments and continued strings have
// to count too.
TEST_P(LenientErrors, NameTheSourceLine) {
  const BadCase& c = GetParam();
  auto value = JSONValue::decode(c.text, JSONReadOptions{.json5 = true});
  ASSERT_FALSE(value);
  const std::string& message = test::errorOf(value).description();
  EXPECT_NE(message.find("line " + std::to_string(c.line)), std::string::npos) << message;
  EXPECT_EQ(message.find("column"), std::string::npos) << "a column of the rewritten text: " << message;
}

INSTANTIATE_TEST_SUITE_P(
    JSON5, LenientErrors,
    ::testing::Values(BadCase{"UnterminatedComment", "[1,\n2 /* open", 2},
                      BadCase{"UnterminatedString", "{\n'a\n': 1}", 2},
                      BadCase{"MissingComma", "[1,\n2\n3]", 3},
                      BadCase{"UnknownWord", "{a:\n\n undefined}", 3},
                      BadCase{"AfterAContinuedString", "['a\\\nb', 'c\\\nd',\n oops]", 4},
                      BadCase{"OctalEscape", "'\\01'", 1}, BadCase{"TwoCommas", "[1,,]", 1},
                      BadCase{"CommentsAreSeparators", "[1/**/2]", 1}),
    [](const auto& row) { return std::string(row.param.name); });

// The brackets balance, so depth is the only reason to refuse: one level more than the limit of
// 512 named in the message.
TEST(JSON5Reading, DeepNestingIsStillLimited) {
  std::string deep(JSONValue::kMaxDepth + 1, '[');
  deep += std::string(JSONValue::kMaxDepth + 1, ']');
  auto value = JSONValue::decode(deep, JSONReadOptions{.json5 = true});
  ASSERT_FALSE(value);
  EXPECT_NE(test::errorOf(value).description().find("nested deeper than 512"), std::string::npos);
}

// The check without values must give the same verdict as a full strict read, whichever verdict
// that is. The two nested texts sit on either side of the depth limit, and the byte 0xFF never
// occurs in valid UTF-8.
TEST(JSONValidity, AgreesWithTheReader) {
  std::string deep(JSONValue::kMaxDepth + 1, '[');
  deep += std::string(JSONValue::kMaxDepth + 1, ']');
  std::string deepest(JSONValue::kMaxDepth, '[');
  deepest += std::string(JSONValue::kMaxDepth, ']');
  for (const std::string& text :
       {std::string("{\"a\": [1, 2]}"), std::string("\"x\""), std::string("[1,]"), std::string("{a: 1}"),
        std::string(""), std::string("[1] 2"), std::string("\"\xff\""), deep, deepest}) {
    // Only the first 40 bytes are shown on failure, as the nested texts run to over a thousand
    // brackets.
    EXPECT_EQ(JSONValue::isValid(text), JSONValue::decode(text).has_value()) << text.substr(0, 40);
  }
}

}  // namespace
}  // namespace json5_reading_test
}  // namespace vesk
