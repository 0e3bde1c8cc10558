/*
 * Pins down how plugin versions are read from text, how they are ordered, and how they are judged
 * against a range. Text goes through PluginVersion::parse into a list of number parts, the
 * comparison operators work on those lists, and PluginVersionRange::contains takes a version and a
 * range as plain text. Unreadable text gives an empty optional, so a range has three answers:
 * true, false and none. The tests share no state.
 */
#include "VeskCore/plugins/plugin_version.h"

#include <gtest/gtest.h>

namespace vesk {
namespace plugin_version_test {
namespace {

using Parts = std::vector<std::int64_t>;

// The dash rows fit one rule: the first non-empty piece between dashes is read. "-1.2" gives 1.2,
// "--" has no such piece, and "1.-2" leaves "1.", whose last part is empty.
TEST(PluginVersion, ReadsDottedNumbers) {
  struct Case {
    const char* name;
    const char* text;
    // Empty when the text as a whole must be refused. A part of 9223372036854775808 is one past
    // INT64_MAX and must be refused, not wrapped or clamped.
    std::optional<Parts> parts;
  } cases[] = {
      {"three parts", "1.0.0", Parts{1, 0, 0}},
      {"one part", "1", Parts{1}},
      {"five parts", "1.2.3.4.5", Parts{1, 2, 3, 4, 5}},
      {"leading zeros", "01.002", Parts{1, 2}},
      {"plus sign", "+1.2", Parts{1, 2}},
      {"suffix cut", "1.2.3-beta", Parts{1, 2, 3}},
      {"suffix with dots", "1.2.3-beta.2", Parts{1, 2, 3}},
      {"leading dash", "-1.2", Parts{1, 2}},
      {"largest part", "9223372036854775807.1", Parts{INT64_MAX, 1}},
      {"largest part with plus", "+9223372036854775807", Parts{INT64_MAX}},
      {"part one past the range", "1.9223372036854775808", std::nullopt},
      {"part far past the range", "99999999999999999999", std::nullopt},
      {"empty", "", std::nullopt},
      {"dashes only", "--", std::nullopt},
      {"letter", "1.2a", std::nullopt},
      {"trailing dot", "1.", std::nullopt},
      {"leading dot", ".1", std::nullopt},
      {"empty middle", "1..2", std::nullopt},
      {"x", "1.x", std::nullopt},
      {"trailing space", "1.2 ", std::nullopt},
      {"two pluses", "++1", std::nullopt},
      {"plus alone", "+", std::nullopt},
      {"minus inside a part", "1.-2", std::nullopt},
  };
  for (const auto& c : cases) {
    auto version = PluginVersion::parse(c.text);
    // The parts are compared as stored, so "1" must stay one part; missing parts count as zero
    // only when versions are compared.
    EXPECT_EQ(version ? std::optional<Parts>(version->parts) : std::nullopt, c.parts) << c.name;
  }
}

TEST(PluginVersion, OrdersWithMissingPartsAsZero) {
  // Only for text that parses, since an empty optional is dereferenced unchecked.
  const auto v = [](const char* text) { return *PluginVersion::parse(text); };
  EXPECT_EQ(v("1.2"), v("1.2.0"));
  EXPECT_FALSE(v("1.2") < v("1.2.0"));
  EXPECT_GT(v("1.10"), v("1.9"));
  EXPECT_LT(v("0.9.9"), v("1"));
  EXPECT_GT(v("2"), v("1.99.99"));
  EXPECT_LE(v("1.0.0.0"), v("1"));
  EXPECT_GE(v("1"), v("1.0.0.0"));
  // Neighbours at the top of the range; compared as doubles they would both round to the same
  // value.
  EXPECT_LT(v("9223372036854775806"), v("9223372036854775807"));
  EXPECT_NE(v("1.0.1"), v("1"));
}

TEST(PluginVersionRange, AnswersForEveryTerm) {
  struct Case {
    const char* name;
    const char* version;
    const char* range;
    // Empty when the question can't be judged. "<2 >=bad" has no answer for 3.0 although its first
    // term is already false, so a false term must not end the reading early.
    std::optional<bool> answer;
  } cases[] = {
      {"inside two bounds", "0.5.0", ">=0.1.0 <2", true},
      {"short version inside", "1.5", ">=0.1.0 <2", true},
      {"upper bound excluded", "2.0.0", ">=0.1.0 <2", false},
      {"at least equal", "0.5.0", ">=0.5", true},
      {"equal sign", "0.5.0", "=0.5", true},
      {"no operator", "0.5.0", "0.5", true},
      {"above excludes equal", "0.5.0", ">0.5", false},
      {"at most", "0.5.0", "<=0.5.0", true},
      {"suffix of the version cut", "0.5.0-beta", "0.5.0", true},
      {"suffix of the bound cut", "2", "<2-beta", false},
      {"space after the operator", "0.5.0", ">= 0.1.0", std::nullopt},
      {"empty range", "0.5.0", "", std::nullopt},
      {"blank range", "0.5.0", " \t\n", std::nullopt},
      {"caret", "0.5.0", "^0.5", std::nullopt},
      {"tilde", "0.5.0", "~0.5", std::nullopt},
      {"double equals", "0.5.0", "==0.5", std::nullopt},
      {"arrow", "0.5.0", "=>0.5", std::nullopt},
      {"less then equal reversed", "0.5.0", "=<0.5", std::nullopt},
      {"not equal", "0.5.0", "<>0.5", std::nullopt},
      {"double greater", "0.5.0", ">>0.5", std::nullopt},
      {"unreadable version", "x", ">=0.1", std::nullopt},
      {"unreadable term after a false one", "3.0", "<2 >=bad", std::nullopt},
      {"false stays false", "3.0", "<2 >=1", false},
      {"tab between terms", "1.0", ">=0.5\t<2", true},
      {"line break between terms", "1.0", ">=0.5\n<2", true},
      {"no-break space between terms", "1.0", ">=0.5\u00a0<2", true},
      {"bound past 64 bits", "1.0", ">=9223372036854775808", std::nullopt},
      {"largest bound", "9223372036854775807", "<=9223372036854775807", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PluginVersionRange::contains(c.version, c.range), c.answer) << c.name;
  }
}

}  // namespace
}  // namespace plugin_version_test
}  // namespace vesk
