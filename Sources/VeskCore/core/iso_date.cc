/*
 * Turns moments into UTC text of whole seconds and reads such text back. Both parsers first split
 * the text into calendar fields and a zone remainder, judge that remainder by their own rules,
 * then have the fields and offset combined into one moment. Text that fails a step gives nullopt,
 * and no state is kept between calls.
 */
#include "VeskCore/core/iso_date.h"

#include <cstdint>

#include <fmt/format.h>

namespace vesk {
namespace {

// The value of `count` ASCII digits at `at`, or -1.
int digits(std::string_view text, std::size_t at, std::size_t count) {
  if (at + count > text.size()) return -1;
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return -1;
    value = value * 10 + (c - '0');
  }
  return value;
}

struct Fields {
  std::chrono::year_month_day day;
  int hours = 0, minutes = 0, seconds = 0;
  std::string_view zone;  // everything after the seconds
};

// The fields of "YYYY-MM-DDTHH:MM:SS..." with a real calendar day and a time
// of day whose seconds go up to 60; nothing otherwise.
std::optional<Fields> fields(std::string_view text) {
  using namespace std::chrono;
  // At least 20 characters means the 19 of date and time plus one of zone, so the zone is never
  // empty and its first character can be read.
  if (text.size() < 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':') {
    return std::nullopt;
  }
  int y = digits(text, 0, 4), mo = digits(text, 5, 2), d = digits(text, 8, 2);
  int h = digits(text, 11, 2), mi = digits(text, 14, 2), s = digits(text, 17, 2);
  if (y < 0 || mo < 0 || d < 0 || h < 0 || mi < 0 || s < 0) return std::nullopt;
  if (h > 23 || mi > 59 || s > 60) return std::nullopt;
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // Refuses days the calendar lacks, such as 2023-02-29, and month or day 00.
  if (!ymd.ok()) return std::nullopt;
  return Fields{ymd, h, mi, s, text.substr(19)};
}

// The moment of the fields less the zone's offset, when a Date can hold it.
// Counted in whole seconds, which never overflow for four-digit years.
std::optional<Date> moment(const Fields& f, int offsetMinutes) {
  using namespace std::chrono;
  // The offset is subtracted to reach UTC: 1970-01-01T01:00:00+02:00 gives 3600 - 7200 = -3600. A
  // second of 60 runs into the next minute.
  const std::int64_t total = std::int64_t{sys_days{f.day}.time_since_epoch().count()} * 86'400 +
                             std::int64_t{f.hours} * 3'600 + std::int64_t{f.minutes} * 60 + f.seconds -
                             std::int64_t{offsetMinutes} * 60;
  // Both bounds round inward, so a total that passes converts to Date's finer ticks without
  // overflow.
  static const std::int64_t earliest = ceil<std::chrono::seconds>(Date::min()).time_since_epoch().count();
  static const std::int64_t latest = floor<std::chrono::seconds>(Date::max()).time_since_epoch().count();
  if (total < earliest || total > latest) return std::nullopt;
  return Date{duration_cast<Date::duration>(std::chrono::seconds{total})};
}

}  // namespace

std::string isoDateText(Date date) {
  using namespace std::chrono;
  // Floor, not truncation, keeps times before 1970 right: half a second before the epoch is
  // 1969-12-31T23:59:59Z.
  auto seconds = floor<std::chrono::seconds>(date);
  auto day = floor<days>(seconds);
  year_month_day ymd{day};
  hh_mm_ss time{seconds - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), time.hours().count(),
                     time.minutes().count(), time.seconds().count());
}

std::optional<Date> parseISODate(std::string_view text) {
  auto f = fields(text);
  if (!f) return std::nullopt;
  const std::string_view zone = f->zone;
  int offsetMinutes = 0;
  if (zone == "Z") {
  } else if ((zone.size() == 6 && zone[3] == ':') || zone.size() == 5) {
    if (zone[0] != '+' && zone[0] != '-') return std::nullopt;
    // Minutes start at 4 in "+05:30" and at 3 in "+0530". A fraction such as ".123Z" also has five
    // characters, but the sign test has refused it.
    int zh = digits(zone, 1, 2), zm = digits(zone, zone.size() == 6 ? 4 : 3, 2);
    if (zh < 0 || zm < 0 || zh > 23 || zm > 59) return std::nullopt;
    // The sign covers hours and minutes together: "-05:30" is -330.
    offsetMinutes = (zh * 60 + zm) * (zone[0] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  return moment(*f, offsetMinutes);
}

// Stricter than parseISODate: only "Z" is taken, and a second of 60 is refused.
std::optional<Date> parseUTCDate(std::string_view text) {
  auto f = fields(text);
  if (!f || f->zone != "Z" || f->seconds > 59) return std::nullopt;
  return moment(*f, 0);
}

}  // namespace vesk
