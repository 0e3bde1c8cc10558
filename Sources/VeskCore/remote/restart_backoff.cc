/*
 * Counts quick ends in a row and doubles the wait with each: 2, 4, 8 seconds and so on up to 300
 * by default.
 */
#include "VeskCore/remote/restart_backoff.h"

#include <algorithm>

namespace vesk {

double RestartBackoff::ended(double ranSeconds) {
  if (ranSeconds >= policy_.stableRun) {
    quickEnds_ = 0;
    return std::min(policy_.first, policy_.cap);
  }
  if (quickEnds_ < 1'000'000) ++quickEnds_;
  double wait = policy_.first;
  for (int i = 1; i < quickEnds_ && wait < policy_.cap; ++i) wait *= 2;
  return std::min(wait, policy_.cap);
}

}  // namespace vesk
