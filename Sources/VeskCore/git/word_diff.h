// The changed words of one old and one new line, as UTF-16 ranges the views
// highlight: the lines are cut into words, runs of white space and single
// other characters, and the parts outside a longest common subsequence of
// those pieces are the changes. Stateless; any thread.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "VeskCore/core/text_units.h"

namespace vesk::WordDiff {

// Lines longer than this many UTF-16 units get no ranges.
inline constexpr std::int64_t longestLine = 2000;

// The changed parts of one line pair.
struct Ranges {
  std::vector<TextRange> old{};   // into the old line
  std::vector<TextRange> new_{};  // into the new line ("new" is a C++ keyword)
  bool operator==(const Ranges&) const = default;
};

// The changed parts of `oldLine` and `newLine` (UTF-8; invalid bytes count
// as U+FFFD). Empty when the lines are equal (canonically), when either is
// longer than longestLine or empty, and when less than 30% of the larger
// side's text other than white space is kept (the line was rewritten). Two
// changed pieces with one kept run of white space between them make one range.
Ranges ranges(std::string_view oldLine, std::string_view newLine);

}  // namespace vesk::WordDiff
