// Dates as state files store them: ISO 8601 internet date-times in UTC with
// whole seconds ("2024-05-01T09:30:00Z"). Stateless; any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace vesk {

using Date = std::chrono::system_clock::time_point;

// The date's text in UTC, the fraction of a second dropped (towards the past).
std::string isoDateText(Date date);

// Reads "YYYY-MM-DDTHH:MM:SS" followed by "Z" or a zone offset "+HH:MM",
// "-HH:MM", "+HHMM" or "-HHMM"; nothing for any other text, an impossible
// date, or a moment outside the range a Date holds (1677 to 2262).
std::optional<Date> parseISODate(std::string_view text);

// Reads only the form isoDateText writes: "YYYY-MM-DDTHH:MM:SSZ", UTC in
// whole seconds with no leap second; nothing for any other text (an offset, a
// fraction, a seconds field of 60), an impossible date, or a moment outside
// the range a Date holds.
std::optional<Date> parseUTCDate(std::string_view text);

}  // namespace vesk
