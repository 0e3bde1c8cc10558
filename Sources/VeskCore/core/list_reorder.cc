/*
 * Turns a drag distance into a landing index, a limited distance and the one-place shifts of the
 * other rows.
 */
#include "VeskCore/core/list_reorder.h"

#include <cmath>

namespace vesk::ListReorder {

int target(int from, double translation, double rowHeight, int count) {
  // Written as a negation so that a NaN height is refused too.
  if (count <= 0 || !(rowHeight > 0)) return from;
  double steps = std::round(translation / rowHeight);  // halves away from zero
  double landing = static_cast<double>(from) + steps;
  // Clamped before the cast, because converting a double outside int's range is undefined. Height
  // 40, from 2, drag 70: 1.75 rounds to 2 and lands on 4, or on 3 in a list of four.
  landing = std::clamp(landing, 0.0, static_cast<double>(count - 1));
  return static_cast<int>(landing);
}

double clamped(double translation, int from, double rowHeight, int count) {
  if (count < 1) return 0;
  double lowest = -(static_cast<double>(from) * rowHeight);
  double highest = rowHeight * static_cast<double>(count - from - 1);
  return std::min(std::max(translation, lowest), highest);
}

int shift(int index, int from, int to) {
  if (index == from) return 0;
  if (from < index && index <= to) return -1;
  if (to <= index && index < from) return 1;
  return 0;
}

}  // namespace vesk::ListReorder
