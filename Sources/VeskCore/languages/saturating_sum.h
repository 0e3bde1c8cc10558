// Adding to numbers that came from outside (a language server's lines and
// characters may be any 64-bit integer) without leaving the range: a sum that
// would wrap stays at the end it ran into. Pure; any thread.
#pragma once

#include <cstdint>
#include <limits>

namespace vesk {

// a + b, held at the largest or smallest 64-bit value instead of overflowing.
constexpr std::int64_t saturatingSum(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

}  // namespace vesk
