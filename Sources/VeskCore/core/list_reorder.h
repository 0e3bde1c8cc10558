// The arithmetic of reordering a list of equal-height rows by dragging one:
// where it lands, how far it may go, how the others make way, the new order.
// Stateless; any thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace vesk::ListReorder {

// The index the row dragged `translation` points (positive downwards; finite)
// from `from` lands on, within the list; `from` itself when there are no rows
// or the height is not positive.
int target(int from, double translation, double rowHeight, int count);

// The drag limited so that the row stays between the first and last places.
double clamped(double translation, int from, double rowHeight, int count);

// -1, 0 or +1: how many places the row at `index` moves aside while the row
// from `from` hovers at `to`.
int shift(int index, int from, int to);

// The list with the element at `from` moved to `to` (counted after its
// removal); unchanged when either index is outside the list or they are equal.
template <typename T>
std::vector<T> moved(std::vector<T> list, int from, int to) {
  int count = static_cast<int>(list.size());
  if (from < 0 || to < 0 || from >= count || to >= count || from == to) return list;
  T element = std::move(list[static_cast<std::size_t>(from)]);
  list.erase(list.begin() + from);
  list.insert(list.begin() + to, std::move(element));
  return list;
}

}  // namespace vesk::ListReorder
