// Bit masks over 64 bytes at a time (bit i for byte i), for the CSV scanner
// and search: where given bytes stand, with SSE2 where the target has it and
// AVX2 where the processor has it (chosen at run time). Stateless; any thread.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace vesk::ByteMasks {

inline constexpr std::size_t kBlock = 64;

// Masks of the bytes equal to `a`, to `b`, to `c` or `d`, and to `d` alone.
struct Masks {
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  std::uint64_t cd = 0;
  std::uint64_t d = 0;
};

inline Masks equal(const char* p, char a, char b, char c, char d) {
  Masks m;
#if defined(__SSE2__)
  const __m128i va = _mm_set1_epi8(a), vb = _mm_set1_epi8(b), vc = _mm_set1_epi8(c), vd = _mm_set1_epi8(d);
  for (int k = 0; k < 4; ++k) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    int shift = 16 * k;
    m.a |= static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, va)))) << shift;
    m.b |= static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, vb)))) << shift;
    __m128i isD = _mm_cmpeq_epi8(v, vd);
    m.cd |= static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, vc), isD))))
            << shift;
    m.d |= static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(isD))) << shift;
  }
#else
  for (int i = 0; i < 64; ++i) {
    std::uint64_t bit = std::uint64_t{1} << i;
    if (p[i] == a) m.a |= bit;
    if (p[i] == b) m.b |= bit;
    if (p[i] == c || p[i] == d) m.cd |= bit;
    if (p[i] == d) m.d |= bit;
  }
#endif
  return m;
}

#if defined(__x86_64__)
[[gnu::target("avx2")]] inline std::uint64_t foldedPairAVX2(const char* p, std::size_t distance, char first, char last) {
  const __m256i belowA = _mm256_set1_epi8('A' - 1), aboveZ = _mm256_set1_epi8('Z' + 1), bit = _mm256_set1_epi8(0x20);
  const __m256i vf = _mm256_set1_epi8(first), vl = _mm256_set1_epi8(last);
  std::uint64_t mask = 0;
  for (int k = 0; k < 2; ++k) {
    __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * k));
    __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * k + distance));
    __m256i upperV = _mm256_and_si256(_mm256_cmpgt_epi8(v, belowA), _mm256_cmpgt_epi8(aboveZ, v));
    __m256i upperW = _mm256_and_si256(_mm256_cmpgt_epi8(w, belowA), _mm256_cmpgt_epi8(aboveZ, w));
    __m256i both = _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_or_si256(v, _mm256_and_si256(upperV, bit)), vf),
                                    _mm256_cmpeq_epi8(_mm256_or_si256(w, _mm256_and_si256(upperW, bit)), vl));
    mask |= static_cast<std::uint64_t>(static_cast<unsigned>(_mm256_movemask_epi8(both))) << (32 * k);
  }
  return mask;
}
#endif

// The bytes at p whose lower-case form (A-Z folded) is `first` and whose
// byte `distance` further on, folded, is `last`: the candidates of a match.
// AVX2 where the processor has it.
inline std::uint64_t foldedPair(const char* p, std::size_t distance, char first, char last) {
#if defined(__x86_64__)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2) return foldedPairAVX2(p, distance, first, last);
#endif
  std::uint64_t mask = 0;
#if defined(__SSE2__)
  const __m128i belowA = _mm_set1_epi8('A' - 1), aboveZ = _mm_set1_epi8('Z' + 1), bit = _mm_set1_epi8(0x20);
  const __m128i vf = _mm_set1_epi8(first), vl = _mm_set1_epi8(last);
  auto fold = [&](const char* at) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    __m128i upper = _mm_and_si128(_mm_cmpgt_epi8(v, belowA), _mm_cmpgt_epi8(aboveZ, v));
    return _mm_or_si128(v, _mm_and_si128(upper, bit));
  };
  for (int k = 0; k < 4; ++k) {
    __m128i both = _mm_and_si128(_mm_cmpeq_epi8(fold(p + 16 * k), vf), _mm_cmpeq_epi8(fold(p + 16 * k + distance), vl));
    mask |= static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(both))) << (16 * k);
  }
#else
  auto fold = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c | 0x20) : c; };
  for (int i = 0; i < 64; ++i) {
    if (fold(p[i]) == first && fold(p[i + distance]) == last) mask |= std::uint64_t{1} << i;
  }
#endif
  return mask;
}

#if defined(__x86_64__)
[[gnu::target("avx2")]] inline void classifyAVX2(const char* p, std::size_t blocks, char a, char b, char c, char d,
                                               Masks* out) {
  const __m256i va = _mm256_set1_epi8(a), vb = _mm256_set1_epi8(b), vc = _mm256_set1_epi8(c), vd = _mm256_set1_epi8(d);
  for (std::size_t i = 0; i < blocks; ++i, p += kBlock) {
    Masks m;
    for (int k = 0; k < 2; ++k) {
      __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * k));
      int shift = 32 * k;
      m.a |= static_cast<std::uint64_t>(static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, va)))) << shift;
      m.b |= static_cast<std::uint64_t>(static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, vb)))) << shift;
      __m256i isD = _mm256_cmpeq_epi8(v, vd);
      __m256i either = _mm256_or_si256(_mm256_cmpeq_epi8(v, vc), isD);
      m.cd |= static_cast<std::uint64_t>(static_cast<unsigned>(_mm256_movemask_epi8(either))) << shift;
      m.d |= static_cast<std::uint64_t>(static_cast<unsigned>(_mm256_movemask_epi8(isD))) << shift;
    }
    out[i] = m;
  }
}
#endif

// equal() for `blocks` consecutive blocks at p, into out; AVX2 where the processor has it.
inline void classify(const char* p, std::size_t blocks, char a, char b, char c, char d, Masks* out) {
#if defined(__x86_64__)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2) {
    classifyAVX2(p, blocks, a, b, c, d, out);
    return;
  }
#endif
  for (std::size_t i = 0; i < blocks; ++i) out[i] = equal(p + i * kBlock, a, b, c, d);
}

// Where the first of the bytes `a`, `b` and `c` stands in [at, end) of
// `text`, or `end`: 64 bytes at a time.
inline std::size_t firstOf(std::string_view text, std::size_t at, std::size_t end, char a, char b, char c) {
  const char* bytes = text.data();
  while (end - at >= kBlock) {
    const Masks masks = equal(bytes + at, a, b, c, c);
    if (const std::uint64_t any = masks.a | masks.b | masks.cd) return at + static_cast<std::size_t>(std::countr_zero(any));
    at += kBlock;
  }
  while (at < end && bytes[at] != a && bytes[at] != b && bytes[at] != c) ++at;
  return at;
}

}  // namespace vesk::ByteMasks
