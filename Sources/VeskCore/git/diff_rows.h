// A file diff's lines laid out for the views: the rows of the two-column view
// (old on the left, new on the right), which lines pair up, where each change
// starts, which change comes at or after an editor line, and the block of
// changed lines around one line. Pure functions of their arguments; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "VeskCore/core/text_units.h"
#include "VeskCore/git/diff_types.h"

namespace vesk {

// One row of the two-column view: indexes into the diff's lines. A context
// line or a hunk header fills a row alone, on both sides.
struct SideBySideRow {
  std::optional<std::size_t> left{};   // a removed line, or the row's only line
  std::optional<std::size_t> right{};  // an added line, or the row's only line
  bool operator==(const SideBySideRow&) const = default;
};

namespace DiffRows {

// The rows in order: each block of removed and added lines pairs its k-th
// removed line with its k-th added line, one side absent where a block has
// more lines on the other.
std::vector<SideBySideRow> sideBySide(const std::vector<DiffLine>& lines);

// For every row with two different sides, left to right and right to left.
std::map<std::size_t, std::size_t> pairs(const std::vector<DiffLine>& lines);

// The index of the first line of each run of added and removed lines, in order.
std::vector<std::size_t> changeStarts(const std::vector<DiffLine>& lines);

// The first changed line at or after `line` of the new file: an added line
// numbered `line` or later (an unnumbered one for a line below 1), or a
// removal that sits just before `line` or a later line. Nothing when none.
std::optional<std::size_t> changeRow(LineNumber line, const std::vector<DiffLine>& lines);

}  // namespace DiffRows

namespace DiffHunks {

// Indexes of a run of lines, both ends included.
struct Range {
  std::size_t first = 0;
  std::size_t last = 0;
  bool operator==(const Range&) const = default;
};

// The run of added and removed lines around the line at `index`; nothing
// when the index is outside the lines or names a context line or a header.
std::optional<Range> change(std::int64_t index, const std::vector<DiffLine>& lines);

}  // namespace DiffHunks

}  // namespace vesk
