// Units of position in the text model: UTF-16 offsets and ranges, 0-based line
// indexes and 1-based line numbers, kept apart by name. Plain values; any thread.
#pragma once

#include <cstdint>
#include <limits>

namespace vesk {

// A count of UTF-16 code units from the start of a text.
using UTF16Offset = std::int64_t;
// A line counted from 0 (line tables, language-server positions).
using LineIndex = std::int64_t;
// A line counted from 1 (diffs, what people read).
using LineNumber = std::int64_t;

// What a search answers when it finds nothing: the largest 64-bit offset.
inline constexpr UTF16Offset kNotFound = std::numeric_limits<UTF16Offset>::max();

// A stretch of UTF-16 code units: where it starts and how many it holds.
struct TextRange {
  UTF16Offset location = 0;
  UTF16Offset length = 0;

  UTF16Offset end() const { return location + length; }
  bool empty() const { return length == 0; }
  bool found() const { return location != kNotFound; }
  bool operator==(const TextRange&) const = default;

  static TextRange between(UTF16Offset start, UTF16Offset end) { return {start, end - start}; }
  static TextRange notFound() { return {kNotFound, 0}; }
};

}  // namespace vesk
