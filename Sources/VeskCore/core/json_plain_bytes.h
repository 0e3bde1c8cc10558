// The runs of a JSON string's bytes that stand as they are, for the JSON
// readers and writers: where such a run ends, found eight bytes at a time,
// and a short run copied without a call. Stateless; any thread.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vesk::json_bytes {

// Bytes 0x20..0x7F but the quote and the backslash (and, escaping slashes,
// "/"): the bytes read and written as they stand.
struct PlainTable {
  bool plain[2][256] = {};
  constexpr PlainTable() {
    for (int c = 0x20; c < 0x80; ++c) {
      const bool plainByte = c != '"' && c != '\\';
      plain[0][c] = plainByte;
      plain[1][c] = plainByte && c != '/';
    }
  }
};
inline constexpr PlainTable kPlain{};

// The bytes of x that end a run, each marked by its high bit; the lowest
// mark is the first such byte (a mark above a true one may be false).
// `slash` repeats the third byte that ends a run beside the quote and the
// backslash.
[[gnu::always_inline]] inline std::uint64_t stopMarks(std::uint64_t x, std::uint64_t slash) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  // A byte of x - 0x20… is high below 0x20 (or past 0xA0, high already).
  const auto zeros = [](std::uint64_t v) { return (v - kOnes) & ~v; };
  return (x | (x - kOnes * 0x20) | zeros(x ^ (kOnes * '"')) | zeros(x ^ (kOnes * '\\')) | zeros(x ^ slash)) & kHigh;
}

// Where the run of plain bytes from `from` ends: the first byte before end
// that is not plain, else end.
[[gnu::always_inline]] inline const char* plainEnd(const char* from, const char* end, bool escapeSlashes) {
  if constexpr (std::endian::native == std::endian::little) {
    const std::uint64_t slash = 0x0101010101010101ULL * static_cast<unsigned char>(escapeSlashes ? '/' : '"');
    // Eight at a time; the first mark, counted from the low byte, is the stop.
    while (end - from >= 8) {
      std::uint64_t x;
      std::memcpy(&x, from, 8);
      if (const std::uint64_t marks = stopMarks(x, slash)) return from + (std::countr_zero(marks) >> 3);
      from += 8;
    }
    // Four to seven left: the first four and the last four as one word.
    const auto left = static_cast<std::size_t>(end - from);
    if (left >= 4) {
      std::uint32_t low, high;
      std::memcpy(&low, from, 4);
      std::memcpy(&high, end - 4, 4);
      const std::uint64_t marks = stopMarks(low | static_cast<std::uint64_t>(high) << 32, slash);
      if (marks == 0) return end;
      const auto at = static_cast<std::size_t>(std::countr_zero(marks) >> 3);
      return at < 4 ? from + at : end - 8 + at;
    }
  }
  const bool* plain = kPlain.plain[escapeSlashes ? 1 : 0];
  while (from != end && plain[static_cast<unsigned char>(*from)]) ++from;
  return from;
}

// Copies n bytes, a short run in a few moves of fixed size.
[[gnu::always_inline]] inline void copyBytes(char* to, const char* from, std::size_t n) {
  if (n >= 8) {
    if (n > 16) {
      std::memcpy(to, from, n);
      return;
    }
    std::memcpy(to, from, 8);
    std::memcpy(to + n - 8, from + n - 8, 8);
  } else if (n >= 4) {
    std::memcpy(to, from, 4);
    std::memcpy(to + n - 4, from + n - 4, 4);
  } else if (n > 0) {
    to[0] = from[0];
    to[n / 2] = from[n / 2];
    to[n - 1] = from[n - 1];
  }
}

}  // namespace vesk::json_bytes
