/*
 * Pins down how JSONValue reads, compares, hashes and writes JSON. A parameterized table pairs
 * input text with the value it must decode to; the other tests build values directly or decode
 * literals, then check accessors, equality, hashes and encoded text. Integers and doubles are
 * distinct kinds throughout, so many expectations turn on which of the two a number becomes.
 * Decode and encode return results that must be tested before they are dereferenced, and failures
 * are inspected through test::errorOf.
 */
#include "VeskCore/core/json_value.h"

#include <cmath>
#include <limits>
#include <unordered_set>

#include <gtest/gtest.h>

#include "support/json_print.h"
#include "support/expected_error.h"

namespace vesk {
namespace json_value_test {
namespace {

using Kind = JSONValue::Kind;

// The expected value fixes the number kind too: JSONValue(1) is an integer, while
// JSONValue::fromDouble(1.0) is a double and compares unequal to it.
struct DecodeCase {
  const char* text;
  JSONValue expected;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the same namespace as
// DecodeCase. A failing row then shows its JSON text.
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.text; }

class DecodeTable : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeTable, DecodesToTheExpectedCase) {
  const auto& c = GetParam();
  auto v = JSONValue::decode(c.text);
  // Stops here on failure, since the lines below dereference v.
  ASSERT_TRUE(v) << c.text << ": " << test::errorOf(v).description();
  // Checked ahead of the value so that an integer/double mix-up is reported as a wrong kind.
  EXPECT_EQ(v->kind(), c.expected.kind()) << c.text;
  EXPECT_EQ(*v, c.expected) << c.text;
}

// A number becomes an integer when its exact decimal value is whole and fits in int64, however it
// is written: 150E-1 is 15 and 92233720368547758070e-1 is INT64_MAX. Otherwise it is a double, as
// with 1e20, which is whole but too large. 9007199254740993.0 is 2^53 + 1, which no double can
// hold, so parsing through a double would lose the last digit. The "a\0b" row passes its length
// because a plain C string would end at the NUL.
INSTANTIATE_TEST_SUITE_P(
    Numbers, DecodeTable,
    ::testing::Values(DecodeCase{"null", JSONValue()}, DecodeCase{"true", JSONValue(true)},
                      DecodeCase{"\"true\"", JSONValue("true")}, DecodeCase{"1", JSONValue(1)},
                      DecodeCase{"1.0", JSONValue(1)}, DecodeCase{"-3.000", JSONValue(-3)},
                      DecodeCase{"1e3", JSONValue(1000)}, DecodeCase{"1.5", JSONValue::fromDouble(1.5)},
                      DecodeCase{"1e300", JSONValue::fromDouble(1e300)},
                      DecodeCase{"1e20", JSONValue::fromDouble(1e20)},
                      DecodeCase{"9223372036854775807", JSONValue(INT64_MAX)},
                      DecodeCase{"-9223372036854775808", JSONValue(INT64_MIN)},
                      DecodeCase{"9223372036854775808", JSONValue::fromDouble(9223372036854775808.0)},
                      DecodeCase{"9007199254740993.0", JSONValue(9007199254740993LL)},
                      // Whole numbers at the edges of the range, read from their digits.
                      DecodeCase{"9223372036854775807.0", JSONValue(INT64_MAX)},
                      DecodeCase{"-9223372036854775808.000", JSONValue(INT64_MIN)},
                      DecodeCase{"9223372036854775808.0", JSONValue::fromDouble(9223372036854775808.0)},
                      DecodeCase{"9.223372036854775807e18", JSONValue(INT64_MAX)},
                      DecodeCase{"92233720368547758070e-1", JSONValue(INT64_MAX)},
                      DecodeCase{"12345678901234567891e-1", JSONValue::fromDouble(1234567890123456789.1)},
                      DecodeCase{"-0.0", JSONValue(0)}, DecodeCase{"0e5", JSONValue(0)},
                      DecodeCase{"0.05e2", JSONValue(5)}, DecodeCase{"150E-1", JSONValue(15)},
                      DecodeCase{"1.25e1", JSONValue::fromDouble(12.5)},
                      // Rounds to a whole double, but is not a whole number.
                      DecodeCase{"1e-400", JSONValue::fromDouble(0.0)},
                      DecodeCase{"4503599627370496.5", JSONValue::fromDouble(4503599627370496.5)},
                      DecodeCase{"9007199254740992.5", JSONValue::fromDouble(9007199254740992.0)},
                      DecodeCase{"[1,null,\"a\"]", JSONValue(JSONValue::Array{1, nullptr, "a"})},
                      DecodeCase{"{\"a\":null}", JSONValue(JSONValue::Object{{"a", nullptr}})},
                      DecodeCase{"\"a\\u0000b\"", JSONValue(std::string("a\0b", 3))}));

// The s suffix is essential: it keeps embedded NULs in the string. Without it "123\0" would shrink
// to "123", which is valid JSON, and the case would test nothing.
TEST(JSONValue, RefusesBadText) {
  using namespace std::string_literals;
  // A NUL byte is refused as any other stray byte, in and out of strings:
  // nothing after one may go unread.
  for (const std::string& text :
       {""s, "tru"s, "[1,"s, "{\"a\" 1}"s, "1 2"s, "\"\xff\""s, "{'a':1}"s, "[1,]"s, "123\0"s,
        "{\"a\":1}\0{\"b\":2}"s, "[1]\0"s, "\0"s, "\0[1]"s, "[1,\0 2]"s, "{\"a\":\0 1}"s, "\"a\0\""s,
        "\"a\\\0\""s, "[\"a\", 1] \n\0"s, "\"\\\"\"\0"s}) {
    SCOPED_TRACE(::testing::PrintToString(text));
    auto v = JSONValue::decode(text);
    EXPECT_FALSE(v);
    // Guards errorOf when a text is wrongly accepted, so the loop still goes on to the remaining
    // texts.
    if (!v) {
      EXPECT_FALSE(test::errorOf(v).description().empty());
      // Where a NUL is to blame, the error names it as it is.
      EXPECT_EQ(test::errorOf(v).description().find("U+0001"), std::string::npos) << test::errorOf(v).description();
    }
    // isValid has to give the same verdict as decode.
    EXPECT_FALSE(JSONValue::isValid(text));
  }
  auto tail = JSONValue::decode("{\"a\":1}\0{\"b\":2}"s);
  ASSERT_FALSE(tail);
  // The object {"a":1} takes seven bytes, so the NUL sits at column 8.
  EXPECT_EQ(test::errorOf(tail).description(),
            "parse error at line 1, column 8: syntax error while parsing value - invalid literal; last read: "
            "'1}<U+0000>'; expected end of input");
}

TEST(JSONValue, NestingIsLimited) {
  std::string ok(JSONValue::kMaxDepth, '[');
  ok += std::string(JSONValue::kMaxDepth, ']');
  EXPECT_TRUE(JSONValue::decode(ok));

  // One level past the limit; the text is otherwise well formed, so depth is the only ground for
  // refusing it.
  std::string deep(JSONValue::kMaxDepth + 1, '[');
  deep += std::string(JSONValue::kMaxDepth + 1, ']');
  auto v = JSONValue::decode(deep);
  ASSERT_FALSE(v);
  // The limit is spelled out in the message, so changing kMaxDepth means changing this string as
  // well.
  EXPECT_NE(test::errorOf(v).description().find("nested deeper than 512"), std::string::npos);

  // A very deep text is refused without exhausting the stack.
  std::string huge(1'000'000, '[');
  EXPECT_FALSE(JSONValue::decode(huge));
}

TEST(JSONValue, Accessors) {
  JSONValue five(5);
  // A mismatched kind yields an empty object here, whereas the array and string accessors give
  // null and the scalar ones nullopt.
  EXPECT_TRUE(five.objectValue().empty());
  EXPECT_EQ(five.arrayValue(), nullptr);
  EXPECT_EQ(five.stringValue(), nullptr);
  EXPECT_EQ(five.boolValue(), std::nullopt);
  EXPECT_EQ(five.numberValue(), 5.0);

  // Conversion goes one way: numberValue widens an integer, but intValue does not accept a double,
  // even a whole one.
  EXPECT_EQ(JSONValue::fromDouble(3.0).intValue(), std::nullopt);
  EXPECT_EQ(JSONValue(3).numberValue(), 3.0);
  EXPECT_EQ(JSONValue(1).boolValue(), std::nullopt);
  EXPECT_EQ(JSONValue("1").intValue(), std::nullopt);

  JSONValue array(JSONValue::Array{1});
  // Subscripting gives null both for a value that is not an object and for an absent key.
  EXPECT_EQ(array["a"], nullptr);
  JSONValue object(JSONValue::Object{{"a", 1}});
  ASSERT_NE(object["a"], nullptr);
  EXPECT_EQ(*object["a"], JSONValue(1));
  EXPECT_EQ(object["b"], nullptr);
  // A char becomes a one-character string, not its integer code.
  EXPECT_EQ(JSONValue('x'), JSONValue("x"));
}

TEST(JSONValue, EqualityAndHashing) {
  EXPECT_NE(JSONValue(1), JSONValue::fromDouble(1.0));
  EXPECT_NE(JSONValue("1"), JSONValue(1));
  EXPECT_NE(JSONValue(true), JSONValue(1));
  EXPECT_EQ(JSONValue::fromDouble(0.0), JSONValue::fromDouble(-0.0));
  // The two zeros differ in their bits, so hashing the raw bits would break the rule that equal
  // values hash alike.
  EXPECT_EQ(JSONValue::fromDouble(0.0).hash(), JSONValue::fromDouble(-0.0).hash());
  JSONValue nan = JSONValue::fromDouble(std::numeric_limits<double>::quiet_NaN());
  // Both sides are the same object, so equality may not take a shortcut on identity.
  EXPECT_NE(nan, nan);

  // Canonical equivalence: precomposed and combining forms are one text, also as keys.
  JSONValue composed("caf\xC3\xA9");
  JSONValue combining("cafe\xCC\x81");
  EXPECT_EQ(composed, combining);
  EXPECT_EQ(composed.hash(), combining.hash());
  JSONValue keyed1(JSONValue::Object{{"caf\xC3\xA9", 1}});
  JSONValue keyed2(JSONValue::Object{{"cafe\xCC\x81", 1}});
  EXPECT_EQ(keyed1, keyed2);
  EXPECT_EQ(keyed1.hash(), keyed2.hash());
  ASSERT_NE(keyed1["cafe\xCC\x81"], nullptr);

  // Two keys that are one text under canonical equivalence: every member
  // counts for equality as for the hash, so equal values hash alike.
  const std::string nfc = "caf\xC3\xA9", nfd = "cafe\xCC\x81";
  JSONValue both12(JSONValue::Object{{nfc, 1}, {nfd, 2}});
  JSONValue both32(JSONValue::Object{{nfc, 3}, {nfd, 2}});
  // Same members in reverse order; neither equality nor the hash may depend on it.
  JSONValue both12Again(JSONValue::Object{{nfd, 2}, {nfc, 1}});
  EXPECT_NE(both12, both32);
  EXPECT_EQ(both12, both12Again);
  EXPECT_EQ(both12.hash(), both12Again.hash());
  // {nfc: 2} lacks a member, so matching one of the two values is not enough.
  EXPECT_NE(both12, JSONValue(JSONValue::Object{{nfc, 2}}));
  std::unordered_set<JSONValue> keyed{both12, both32};
  EXPECT_EQ(keyed.size(), 2u);

  auto a = JSONValue::decode(R"({"x":1,"y":[true,null],"z":{"k":"v"}})");
  auto b = JSONValue::decode(R"({"z":{"k":"v"},"y":[true,null],"x":1})");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(a->hash(), b->hash());
  // Member order is ignored, but array order counts.
  EXPECT_NE(*a, *JSONValue::decode(R"({"x":1,"y":[null,true],"z":{"k":"v"}})"));

  std::unordered_set<JSONValue> set{JSONValue(1), JSONValue::fromDouble(1.0), JSONValue("1"), composed};
  EXPECT_EQ(set.size(), 4u);
  EXPECT_TRUE(set.contains(combining));
}

TEST(JSONValue, EncodesNumbers) {
  struct Case {
    JSONValue value;
    const char* text;
  } cases[] = {
      {JSONValue::fromDouble(2.0), "2"},       {JSONValue::fromDouble(-0.5), "-0.5"},
      {JSONValue::fromDouble(0.1), "0.1"},     {JSONValue::fromDouble(1e300), "1e+300"},
      {JSONValue::fromDouble(1e20), "1e+20"},  {JSONValue(INT64_MIN), "-9223372036854775808"},
      {JSONValue::fromDouble(123456.789), "123456.789"},
  };
  for (const auto& c : cases) {
    auto text = c.value.encode();
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, c.text);
    // Every double reads back to the same number.
    auto back = JSONValue::decode(*text);
    ASSERT_TRUE(back);
    // Compares numbers rather than values, because a double written as "2" is read back as an
    // integer.
    EXPECT_EQ(back->numberValue(), c.value.numberValue());
  }
  // A whole double comes back as an int: a different value with the same number.
  auto back = JSONValue::decode(*JSONValue::fromDouble(2.0).encode());
  EXPECT_EQ(*back, JSONValue(2));
  EXPECT_NE(*back, JSONValue::fromDouble(2.0));
}

TEST(JSONValue, RefusesNaNAndInfinityAnywhere) {
  for (double d : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                   -std::numeric_limits<double>::infinity()}) {
    // The bad number sits two levels down, so the failure has to travel up through the array and
    // the object.
    JSONValue nested(JSONValue::Object{{"a", JSONValue(JSONValue::Array{1, JSONValue::fromDouble(d)})}});
    auto r = nested.encode();
    ASSERT_FALSE(r);
    EXPECT_EQ(test::errorOf(r).kind, JSONError::Kind::invalidValue);
  }
}

TEST(JSONValue, EncodesStringsAndLayout) {
  JSONValue v(JSONValue::Object{
      {"b", JSONValue("a/b\n\"q\"\\\t\x01")},
      {"a", JSONValue(JSONValue::Array{})},
      {"c", JSONValue(JSONValue::Array{1, JSONValue(JSONValue::Object{{"k", "\xE2\x82\xAC"}})})},
  });
  EXPECT_EQ(*v.encode(), R"({"a":[],"b":"a/b\n\"q\"\\\t\u0001","c":[1,{"k":"€"}]})");
  EXPECT_EQ(*v.encode({.pretty = false, .escapeSlashes = true}),
            R"({"a":[],"b":"a\/b\n\"q\"\\\t\u0001","c":[1,{"k":"€"}]})");
  // Pretty output indents by two spaces and puts a space on both sides of the colon; an empty
  // array stays on one line.
  EXPECT_EQ(*v.encode({.pretty = true}),
            "{\n  \"a\" : [],\n  \"b\" : \"a/b\\n\\\"q\\\"\\\\\\t\\u0001\",\n  \"c\" : [\n    1,\n    {\n      \"k\" : \"€\"\n"
            "    }\n  ]\n}");
  // Invalid UTF-8 never makes unreadable JSON.
  auto text = JSONValue(std::string("a\xff" "b\xC3")).encode();
  // The stray 0xFF and the cut-off lead byte 0xC3 each become U+FFFD, bytes EF BF BD. The literals
  // are split before b because it would otherwise be read as another hex digit.
  EXPECT_EQ(*text, "\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD\"");
  EXPECT_TRUE(JSONValue::decode(*text));
}

TEST(JSONValue, RoundTripsThroughText) {
  const char* text = R"({"arr":[1,2.5,"x",null,false,{"n":-7}],"s":"\u00e9\ud83d\ude00","u":{}})";
  auto v = JSONValue::decode(text);
  ASSERT_TRUE(v);
  auto again = JSONValue::decode(*v->encode());
  ASSERT_TRUE(again);
  EXPECT_EQ(*v, *again);
  EXPECT_EQ(*(*v)["s"]->stringValue(), "\xC3\xA9\xF0\x9F\x98\x80");
}

}  // namespace
}  // namespace json_value_test
}  // namespace vesk
