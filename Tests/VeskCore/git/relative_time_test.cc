/*
 * Checks how RelativeTime words the age of a date, in English through text and in the interface
 * language through display. The cases keep one date fixed and move the current time passed with
 * it, so they do not depend on when they run; a last check uses the system clock. The fixture pins
 * ICU's process-wide time zone and locale, since older ages print as calendar dates.
 */
#include "VeskCore/git/relative_time.h"

#include <gtest/gtest.h>
#include <unicode/timezone.h>

#include "VeskCore/core/l10n.h"

namespace vesk {
namespace relative_time_test {
namespace {

constexpr double day = 86'400;
// 2023-11-14 22:13:20 UTC.
const RelativeTime::Instant date{std::chrono::duration<double>(1'700'000'000)};

RelativeTime::Instant after(double seconds) { return date + std::chrono::duration<double>(seconds); }

// UTC and a chosen person's locale for one test; L10n as it was afterwards.
class RelativeTimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    savedLocale_ = icu::Locale::getDefault();
    // createDefault returns a copy that the caller owns and adoptDefault takes ownership of what
    // it is given, so TearDown must release the pointer rather than lend it.
    savedZone_.reset(icu::TimeZone::createDefault());
    icu::TimeZone::adoptDefault(icu::TimeZone::createTimeZone("UTC"));
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale::setDefault(icu::Locale("en_US"), status);
  }
  void TearDown() override {
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale::setDefault(savedLocale_, status);
    icu::TimeZone::adoptDefault(savedZone_.release());
    L10n::setLanguage(std::nullopt);
    L10n::setTables({});
  }

 private:
  icu::Locale savedLocale_;
  std::unique_ptr<icu::TimeZone> savedZone_;
};

TEST_F(RelativeTimeTest, EnglishAgesInWholeSeconds) {
  // Ages round down: 119 s is 1 minute and half a second short of 30 days is still 29. The year
  // appears by age, not by calendar: 299 days after the date is already in 2024, yet no year is
  // shown.
  struct Case {
    double seconds;
    const char* text;
  } cases[] = {
      {-3600, "just now"},
      {0, "just now"},
      {59, "just now"},
      {59.9, "just now"},
      {60, "1 minute ago"},
      {119, "1 minute ago"},
      {120, "2 minutes ago"},
      {3'599, "59 minutes ago"},
      {3'600, "1 hour ago"},
      {7'199, "1 hour ago"},
      {7'200, "2 hours ago"},
      {86'399, "23 hours ago"},
      {86'400, "yesterday"},
      {172'799, "yesterday"},
      {172'800, "2 days ago"},
      {29 * day, "29 days ago"},
      {30 * day - 0.5, "29 days ago"},
      {30 * day, "Nov 14"},
      {299 * day, "Nov 14"},
      {300 * day, "Nov 14, 2023"},
      {3000 * day, "Nov 14, 2023"},
  };
  for (const auto& c : cases) EXPECT_EQ(RelativeTime::text(date, after(c.seconds)), c.text) << c.seconds;
  // Whole seconds on the system clock work as well.
  const auto now = std::chrono::system_clock::now();
  // Flooring makes the age five hours plus less than a second, which still rounds down to 5.
  EXPECT_EQ(RelativeTime::text(std::chrono::floor<std::chrono::seconds>(now) - std::chrono::hours(5), now),
            "5 hours ago");
}

TEST_F(RelativeTimeTest, DisplayInTheInterfaceLanguage) {
  struct Case {
    double seconds;
    const char* english;
    const char* chinese;
  } cases[] = {
      {30, "just now", "刚刚"},
      {61, "1 minute ago", "1分钟前"},
      {3 * 3600, "3 hours ago", "3小时前"},
      {day + 10, "yesterday", "昨天"},
      {2 * day, "2 days ago", "前天"},
      {8 * day, "last week", "上周"},
      {30 * day, "Nov 14", "11月14日"},
      {300 * day, "Nov 14, 2023", "2023年11月14日"},
  };
  // The table holds "just now" alone, so the other Chinese texts must come from elsewhere.
  L10n::setTables({{"zh-Hans", {{"just now", "刚刚"}}}});
  for (const auto& c : cases) {
    L10n::setLanguage("en");
    EXPECT_EQ(RelativeTime::display(date, after(c.seconds)), c.english) << c.seconds;
    L10n::setLanguage("zh-Hans");
    EXPECT_EQ(RelativeTime::display(date, after(c.seconds)), c.chinese) << c.seconds;
  }
}

}  // namespace
}  // namespace relative_time_test
}  // namespace vesk
