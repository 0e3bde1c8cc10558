/*
 * Arranges a flat list of diff lines for display and navigation, working with indexes into that
 * list, which hold only as long as the list is unchanged. The side-by-side rows are the base for
 * pairing lines, while the searches for changes scan the list directly. For all of them a context
 * line or a hunk header ends a block of changes.
 */
#include "VeskCore/git/diff_rows.h"

#include <algorithm>

namespace vesk {

namespace {

using Kind = DiffLine::Kind;

bool isChange(const DiffLine& line) { return line.kind == Kind::added || line.kind == Kind::removed; }

}  // namespace

std::vector<SideBySideRow> DiffRows::sideBySide(const std::vector<DiffLine>& lines) {
  std::vector<SideBySideRow> rows;
  rows.reserve(lines.size());
  std::vector<std::size_t> removed;
  std::vector<std::size_t> added;
  const auto flush = [&] {
    const std::size_t count = std::max(removed.size(), added.size());
    for (std::size_t k = 0; k < count; ++k) {
      SideBySideRow row;
      if (k < removed.size()) row.left = removed[k];
      if (k < added.size()) row.right = added[k];
      rows.push_back(row);
    }
    removed.clear();
    added.clear();
  };
  for (std::size_t i = 0; i < lines.size(); ++i) {
    switch (lines[i].kind) {
      case Kind::removed: removed.push_back(i); break;
      case Kind::added: added.push_back(i); break;
      case Kind::context:
      case Kind::hunk:
        // The waiting block must be written before this line's own row, or the rows would lose the
        // order of the diff.
        flush();
        rows.push_back({i, i});
        break;
    }
  }
  // A block that runs to the end of the diff has no line after it to flush it.
  flush();
  return rows;
}

std::map<std::size_t, std::size_t> DiffRows::pairs(const std::vector<DiffLine>& lines) {
  std::map<std::size_t, std::size_t> out;
  for (const SideBySideRow& row : sideBySide(lines)) {
    // Context lines and headers have the same index on both sides; leaving them out keeps a line
    // from being paired with itself.
    if (row.left && row.right && *row.left != *row.right) {
      out[*row.left] = *row.right;
      out[*row.right] = *row.left;
    }
  }
  return out;
}

std::vector<std::size_t> DiffRows::changeStarts(const std::vector<DiffLine>& lines) {
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (isChange(lines[i]) && (i == 0 || !isChange(lines[i - 1]))) starts.push_back(i);
  }
  return starts;
}

std::optional<std::size_t> DiffRows::changeRow(LineNumber line, const std::vector<DiffLine>& lines) {
  LineNumber last = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const DiffLine& l = lines[i];
    switch (l.kind) {
      case Kind::context:
        if (l.newLine) last = *l.newLine;
        break;
      case Kind::added:
        if (l.newLine) {
          last = *l.newLine;
          if (*l.newLine >= line) return i;
        } else if (line < 1) {
          return i;
        }
        break;
      case Kind::removed:
        // The removal sits just before the line after the last one seen.
        if (last + 1 >= line) return i;
        break;
      case Kind::hunk: break;
    }
  }
  return std::nullopt;
}

std::optional<DiffHunks::Range> DiffHunks::change(std::int64_t index, const std::vector<DiffLine>& lines) {
  if (index < 0 || static_cast<std::uint64_t>(index) >= lines.size()) return std::nullopt;
  const auto at = static_cast<std::size_t>(index);
  if (!isChange(lines[at])) return std::nullopt;
  // Starts as the one line and grows both ways. With context, removed, added, context and index 2,
  // the result is 1 to 2. The bounds are tested before each neighbour is read.
  Range range{at, at};
  while (range.first > 0 && isChange(lines[range.first - 1])) --range.first;
  while (range.last + 1 < lines.size() && isChange(lines[range.last + 1])) ++range.last;
  return range;
}

}  // namespace vesk
