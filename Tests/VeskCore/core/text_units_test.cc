#include "VeskCore/core/text_units.h"

#include <type_traits>

#include <gtest/gtest.h>

namespace vesk {
namespace text_units_test {
namespace {

// Units never pass for one another, nor silently for plain numbers.
static_assert(!std::is_convertible_v<LineIndex, UTF16Offset>);
static_assert(!std::is_convertible_v<LineNumber, LineIndex>);
static_assert(!std::is_convertible_v<UTF16Offset, LineNumber>);
static_assert(!std::is_convertible_v<UTF16Offset, std::int64_t>);
static_assert(!std::is_convertible_v<LineIndex, std::size_t>);
static_assert(!std::is_constructible_v<UTF16Offset, LineIndex>);
// A plain number is taken as any unit, and a unit leaves only when asked.
static_assert(std::is_convertible_v<std::int64_t, UTF16Offset>);
static_assert(std::is_constructible_v<std::size_t, UTF16Offset>);

TEST(TextUnits, ArithmeticStaysInItsUnit) {
  UTF16Offset a = 7;
  a += 3;
  EXPECT_EQ(a - UTF16Offset(4), 6);
  EXPECT_EQ((a * 2) / 4, 5);
  EXPECT_LT(a, kNotFound);
  EXPECT_EQ(numberOf(LineIndex(0)), LineNumber(1));
  EXPECT_EQ(indexOf(LineNumber(12)), LineIndex(11));
  EXPECT_EQ(TextRange::between(3, 10), (TextRange{3, 7}));
  EXPECT_FALSE(TextRange::notFound().found());
}

}  // namespace
}  // namespace text_units_test
}  // namespace vesk
