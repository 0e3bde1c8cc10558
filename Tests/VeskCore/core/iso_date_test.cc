/*
 * Checks two readers and one writer of ISO 8601 moments. Valid texts go through both readers and
 * back through the writer, so the three must agree. The general reader also takes offsets and leap
 * seconds, while the strict one wants exactly the form the writer gives. Refusal is an empty
 * optional.
 */
#include "VeskCore/core/iso_date.h"

#include <gtest/gtest.h>

namespace vesk {
namespace iso_date_test {
namespace {

using namespace std::chrono;

// Both readers take the stored form and give back the same text.
TEST(ISODate, StoredFormReadsBackToTheSameText) {
  // 1969-12-31T23:59:59Z is second -1, so a reader that used -1 as its failure mark would fail
  // here.
  for (const char* text : {"2024-05-01T09:30:00Z", "1970-01-01T00:00:00Z", "1969-12-31T23:59:59Z",
                           "2000-02-29T23:59:59Z", "1677-09-21T00:12:44Z", "2262-04-11T23:47:16Z"}) {
    SCOPED_TRACE(text);
    auto general = parseISODate(text);
    auto strict = parseUTCDate(text);
    ASSERT_TRUE(general);
    ASSERT_TRUE(strict);
    EXPECT_EQ(*general, *strict);
    EXPECT_EQ(isoDateText(*strict), text);
  }
  // A fixed count is needed as well, since a round trip would miss an equal shift in reader and
  // writer.
  EXPECT_EQ(parseUTCDate("2023-11-14T22:13:20Z"), Date(seconds(1'700'000'000)));
}

// A Date counts nanoseconds in 64 bits: a moment past either end is no date,
// never one wrapped round into another century.
TEST(ISODate, MomentsOutsideTheClockAreUnreadable) {
  // Range applies after the offset is taken off: 23:47:16-00:01 is 23:48:16 UTC, past the end,
  // though its written time alone would fit.
  for (const char* text : {"4052-01-02T03:04:05Z", "9999-12-31T23:59:59Z", "0000-01-01T00:00:00Z",
                           "1677-09-21T00:12:43Z", "2262-04-11T23:47:17Z", "2262-04-11T23:47:16-00:01",
                           "1677-09-21T00:12:44+00:01", "2263-01-01T00:00:00+23:59"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parseISODate(text), std::nullopt);
    EXPECT_EQ(parseUTCDate(text), std::nullopt);
  }
}

TEST(ISODate, OnlyTheGeneralReaderTakesOffsetsAndLeapSeconds) {
  const Date date = *parseUTCDate("2024-05-01T09:30:00Z");
  EXPECT_EQ(parseISODate("2024-05-01T11:30:00+02:00"), date);
  EXPECT_EQ(parseISODate("2024-05-01T04:00:00-0530"), date);
  // Second 60 counts as the start of the next minute, so 09:29:60 equals 09:30:00.
  EXPECT_EQ(parseISODate("2024-05-01T09:29:60Z"), date);
  for (const char* text : {"2024-05-01T11:30:00+02:00", "2024-05-01T09:30:00+00:00", "2024-05-01T09:30:00-0000",
                           "2024-05-01T09:29:60Z", "2024-05-01T09:30:00z", "2024-05-01T09:30:00.5Z",
                           "2024-05-01T09:30:00Z ", " 2024-05-01T09:30:00Z", "2024-05-01t09:30:00Z"}) {
    EXPECT_EQ(parseUTCDate(text), std::nullopt) << text;
  }
}

TEST(ISODate, TextsThatAreNoDate) {
  for (const char* text : {"", "2024-05-01T09:30:00", "2024-05-01 09:30:00Z", "2024-13-01T09:30:00Z",
                           "2024-05-01T24:00:00Z", "2024-05-01T09:60:00Z", "2024-05-01T09:30:61Z",
                           "2023-02-29T00:00:00Z", "2024-05-01T09:30:00+2", "2024-05-01T09:30:00+24:00",
                           "+024-05-01T09:30:00Z", "2024-5-01T09:30:00Z"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parseISODate(text), std::nullopt);
    EXPECT_EQ(parseUTCDate(text), std::nullopt);
  }
}

TEST(ISODate, TextOfAMomentDropsItsFraction) {
  const Date date = *parseUTCDate("2024-05-01T09:30:00Z");
  EXPECT_EQ(isoDateText(date + milliseconds(999)), "2024-05-01T09:30:00Z");
  // Rounding goes down, not toward zero, which would give 1970-01-01T00:00:00Z.
  EXPECT_EQ(isoDateText(Date{} - nanoseconds(1)), "1969-12-31T23:59:59Z");
  // The ends of the clock still have a text.
  EXPECT_EQ(isoDateText(Date::max()), "2262-04-11T23:47:16Z");
  // The earliest moment lies within second 43, so its text names a whole second before the range
  // and does not read back.
  EXPECT_EQ(isoDateText(Date::min()), "1677-09-21T00:12:43Z");
}

}  // namespace
}  // namespace iso_date_test
}  // namespace vesk
