/*
 * Turns the distance between two instants into a phrase, and into a calendar date from 30 days on.
 * The English form builds its phrases by hand; the interface-language form takes phrases and date
 * patterns from ICU formatters kept per thread, and falls back to the English form when a
 * formatter is missing or reports an error. Both forms share the thresholds in seconds and the
 * step that writes a date.
 */
#include "VeskCore/git/relative_time.h"

#include <unicode/dtptngen.h>
#include <unicode/reldatefmt.h>
#include <unicode/smpdtfmt.h>

#include <cmath>
#include <cstdint>
#include <memory>

#include "VeskCore/core/l10n.h"
#include "VeskCore/git/shown_text.h"

namespace vesk {

namespace {

constexpr double minute = 60, hour = 3'600, day = 86'400, week = 7 * day;
constexpr double relativeUntil = 2'592'000;   // 30 days
constexpr double yearShownFrom = 25'920'000;  // 300 days

std::string utf8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

// ICU's milliseconds since 1970.
UDate udate(RelativeTime::Instant date) { return date.time_since_epoch().count() * 1000.0; }

// Answers an empty string when ICU cannot set up the format.
std::string formatted(const icu::UnicodeString& pattern, const icu::Locale& locale, RelativeTime::Instant date) {
  UErrorCode status = U_ZERO_ERROR;
  icu::SimpleDateFormat format(pattern, locale, status);  // in the default (current) time zone
  if (U_FAILURE(status)) return {};
  icu::UnicodeString out;
  format.format(udate(date), out);
  return utf8(out);
}

// The interface locale's formatters, made once per thread (ICU's are not
// shared between threads) and again when the locale changes.
struct LocaleFormatters {
  std::string name;
  std::unique_ptr<icu::RelativeDateTimeFormatter> relative;
  std::unique_ptr<icu::DateTimePatternGenerator> patterns;

  static LocaleFormatters& current() {
    thread_local LocaleFormatters formatters;
    const icu::Locale locale = L10n::locale();
    // A formatter that could not be made stays null, so the next call tries again instead of
    // keeping the failure for this locale.
    if (formatters.name != locale.getName() || !formatters.relative || !formatters.patterns) {
      formatters.name = locale.getName();
      UErrorCode status = U_ZERO_ERROR;
      formatters.relative = std::make_unique<icu::RelativeDateTimeFormatter>(locale, nullptr, UDAT_STYLE_LONG,
                                                                             UDISPCTX_CAPITALIZATION_NONE, status);
      if (U_FAILURE(status)) formatters.relative.reset();
      // ICU calls do nothing when handed a failed status, so without this reset a failure above
      // would also cost the pattern generator.
      status = U_ZERO_ERROR;
      formatters.patterns.reset(icu::DateTimePatternGenerator::createInstance(locale, status));
      if (U_FAILURE(status)) formatters.patterns.reset();
    }
    return formatters;
  }
};

}  // namespace

std::string RelativeTime::text(Instant date, Instant now) {
  // Whole seconds: 119.9 becomes 119 and still reads "1 minute ago".
  const double s = std::trunc((now - date).count());
  if (!(s >= minute)) return "just now";  // also a date in the future
  auto count = [&](double unit) { return std::to_string(static_cast<std::int64_t>(s / unit)); };
  if (s < 2 * minute) return "1 minute ago";
  if (s < hour) return count(minute) + " minutes ago";
  // Singulars need their own step: 7,199 s reads "1 hour ago", while 7,200 s falls through and
  // gives 7,200 / 3,600 = "2 hours ago".
  if (s < 2 * hour) return "1 hour ago";
  if (s < day) return count(hour) + " hours ago";
  if (s < 2 * day) return "yesterday";
  if (s < relativeUntil) return count(day) + " days ago";
  const char* pattern = s < yearShownFrom ? "MMM d" : "MMM d, yyyy";
  return formatted(icu::UnicodeString(pattern), icu::Locale("en_US_POSIX"), date);
}

std::string RelativeTime::display(Instant date, Instant now) {
  const double d = (now - date).count();
  if (!(d >= minute)) return ShownText{"just now"}.display();
  LocaleFormatters& formatters = LocaleFormatters::current();
  if (d < relativeUntil) {
    // The largest unit that fits, so a day ago reads "yesterday" and a week ago "last week".
    URelativeDateTimeUnit unit = UDAT_REL_UNIT_MINUTE;
    double size = minute;
    if (d >= week) {
      unit = UDAT_REL_UNIT_WEEK, size = week;
    } else if (d >= day) {
      unit = UDAT_REL_UNIT_DAY, size = day;
    } else if (d >= hour) {
      unit = UDAT_REL_UNIT_HOUR, size = hour;
    }
    if (formatters.relative) {
      UErrorCode status = U_ZERO_ERROR;
      icu::UnicodeString out;
      // ICU takes the past as a negative offset. 13 days is 1.86 weeks, floored to 1 and passed as
      // -1, so it reads "last week" where the English form says "13 days ago".
      formatters.relative->format(-std::floor(d / size), unit, out, status);
      if (U_SUCCESS(status) && !out.isEmpty()) return utf8(out);
    }
    return text(date, now);
  }
  const icu::Locale locale = L10n::locale();
  const char* skeleton = d < yearShownFrom ? "MMMd" : "yMMMd";
  if (formatters.patterns) {
    UErrorCode status = U_ZERO_ERROR;
    // The skeleton only names the fields; the locale decides their order and punctuation, so the
    // day may come before the month.
    icu::UnicodeString pattern = formatters.patterns->getBestPattern(icu::UnicodeString(skeleton), status);
    if (U_SUCCESS(status)) return formatted(pattern, locale, date);
  }
  return text(date, now);
}

}  // namespace vesk
