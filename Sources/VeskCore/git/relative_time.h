// How long ago something happened, as the Changes view shows the age of a
// commit: "just now", "5 minutes ago", "yesterday", then the date. An English
// form and one in the interface language (ICU's relative phrases and date
// skeletons in L10n::locale()). Any thread.
#pragma once

#include <chrono>
#include <string>

namespace vesk::RelativeTime {

// A point in time in seconds since 1970, fractions allowed; the system
// clock's time points and whole seconds convert to it.
using Instant = std::chrono::sys_time<std::chrono::duration<double>>;

// The English age of `date` at `now`, counted in whole seconds: "just now"
// below a minute (and for a future date), minutes, hours, "yesterday", days
// below 30 days; then "MMM d" in en_US_POSIX, with ", yyyy" from 300 days,
// in the current time zone.
std::string text(Instant date, Instant now);

// The same in the interface language: "just now" translated below a minute,
// the locale's relative phrase below 30 days, then the date from the
// locale's "MMMd" skeleton, or "yMMMd" from 300 days.
std::string display(Instant date, Instant now);

}  // namespace vesk::RelativeTime
