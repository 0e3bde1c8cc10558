// The set bits of a 64-bit word, without the library call a plain x86-64
// build makes for std::popcount. Stateless; any thread.
#pragma once

#include <cstdint>

namespace vesk {

inline int bitCount(std::uint64_t x) {
  x = x - ((x >> 1) & 0x5555555555555555ull);
  x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
  x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Full;
  return static_cast<int>((x * 0x0101010101010101ull) >> 56);
}

}  // namespace vesk
