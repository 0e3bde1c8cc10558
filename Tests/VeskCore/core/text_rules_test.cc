/*
 * Checks the reading of single hex digits and of signed 64-bit decimal numbers, mostly at the
 * edges where input stops being acceptable.
 */
#include "VeskCore/core/text_rules.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <optional>
#include <string>

namespace vesk {
namespace text_rules_test {
namespace {

TEST(TextRules, ReadsHexadecimalDigits) {
  const std::string digits = "0123456789abcdef";
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(TextRules::hexDigitValue(digits[i]), i) << digits[i];
    // toupper leaves 0 to 9 unchanged, so only the letters are new here.
    EXPECT_EQ(TextRules::hexDigitValue(static_cast<char>(std::toupper(digits[i]))), i) << digits[i];
  }
  // The first six are the direct neighbours of the ranges 0-9, A-F and a-f, which an off-by-one
  // comparison would let in.
  for (char c : {'/', ':', '@', 'G', '`', 'g', ' ', '\0', '\xFF'}) EXPECT_EQ(TextRules::hexDigitValue(c), -1) << int(c);
}

// A sign and digits only, with both ends of 64 bits and one past each.
TEST(TextRules, ReadsWholeNumbers) {
  struct Case {
    // A std::string keeps the zero byte of the last row, whose length is given as 2; a reader that
    // stopped at the zero would wrongly accept it as 1.
    std::string text;
    std::optional<std::int64_t> value;
  } cases[] = {
      {"0", 0},
      {"+42", 42},
      {"-42", -42},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"+", std::nullopt},
      {"--1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1.5", std::nullopt},
      {"0x10", std::nullopt},
      {std::string("1\0", 2), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Overflow must give no value, not the nearest limit. The smallest number has no positive
    // counterpart in 64 bits, so building the value first and negating it afterwards would lose
    // that row.
    EXPECT_EQ(TextRules::wholeNumber(c.text), c.value);
  }
}

}  // namespace
}  // namespace text_rules_test
}  // namespace vesk
