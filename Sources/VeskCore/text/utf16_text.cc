/*
 * The text is a string of UTF-16 units, and offsets count units, so a character above U+FFFF takes
 * two. The range operations clip what they are given before they touch the units, while unit()
 * does not check its index. lineRange holds the line rules, and contentRange and forEachLine trim
 * its result. The conversions take a short way for pure ASCII and leave everything else to ICU.
 */
#include "VeskCore/text/utf16_text.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

namespace vesk {
namespace {

constexpr char16_t kLF = u'\n';
constexpr char16_t kCR = u'\r';

// Buffers from this size on are faulted in whole before they are written.
constexpr std::size_t kLargeBuffer = 1 << 20;

// Maps the fresh pages of a buffer about to be written in one call, rather than
// taking one page fault per page as the writes reach them; a hint only.
void prefault(void* data, std::size_t bytes) {
#ifdef MADV_POPULATE_WRITE
  const std::uintptr_t page = 4096;
  // The start is rounded up and the end down, so that only pages lying wholly inside the buffer
  // are touched. A buffer of 0x3000 bytes at 0x1010 gives 0x2000 up to 0x4000, two pages; a buffer
  // that spans no whole page gives none.
  const std::uintptr_t begin = (reinterpret_cast<std::uintptr_t>(data) + page - 1) & ~(page - 1);
  const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(page - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
#else
  (void)data;
  (void)bytes;
#endif
}

// The code point at index, read no further than limit; index moves past it.
UChar32 nextCodePoint(std::u16string_view units, std::size_t& index, std::size_t limit) {
  UChar32 c;
  // A lead and trail surrogate are read as one code point, and an unpaired one comes back as
  // itself. index must be below limit on entry; a pair cut by limit yields its lead alone.
  U16_NEXT(units.data(), index, limit, c);
  return c;
}

}  // namespace

bool isLineTerminator(char16_t unit) {
  return unit == kLF || unit == kCR || unit == 0x0085 || unit == 0x2028 || unit == 0x2029;
}

bool isWordUnit(char16_t unit) {
  if (unit >= 0xD800 && unit <= 0xDFFF) return false;
  if (unit == u'$' || unit == u'_') return true;
  // Marks count so that a letter followed by a combining accent stays one word.
  return (U_GET_GC_MASK(unit) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0;
}

std::u16string utf16(std::string_view s) {
  std::u16string out;
  if (s.size() >= kLargeBuffer) {
    // UTF-8 never yields more units than it has bytes, so this capacity is enough. It is reserved
    // and faulted in before the resize below, which writes zeros through the whole buffer and
    // would otherwise take the page faults itself.
    out.reserve(s.size());
    prefault(out.data(), s.size() * sizeof(char16_t));
  }
  // Most texts are ASCII: one unit per byte, widened a block at a time until a
  // byte says otherwise.
  out.resize(s.size());
  const auto* in = reinterpret_cast<const unsigned char*>(s.data());
  char16_t* units = out.data();
  constexpr std::size_t block = 64;
  std::size_t i = 0;
  bool ascii = true;
  for (; ascii && i + block <= s.size(); i += block) {
    unsigned char seen = 0;
    for (std::size_t k = 0; k < block; ++k) {
      // The bytes of a block are OR-ed together, so one byte of 0x80 or more leaves the top bit
      // set and a single test per block is enough.
      seen |= in[i + k];
      units[i + k] = in[i + k];
    }
    ascii = seen < 0x80;
  }
  for (; ascii && i < s.size(); ++i) {
    ascii = in[i] < 0x80;
    units[i] = in[i];
  }
  // Past this point the units widened so far are of no use: ICU converts again from the first
  // byte.
  if (ascii) return out;

  UErrorCode status = U_ZERO_ERROR;
  int32_t needed = 0;
  const auto size = static_cast<int32_t>(s.size());
  // The first call has no buffer and only measures. It leaves an overflow error in status, which
  // must be cleared because ICU functions return at once when handed a failed status. The two
  // bytes of "é" give needed = 1.
  u_strFromUTF8WithSub(nullptr, 0, &needed, s.data(), size, 0xFFFD, nullptr, &status);
  out.resize(static_cast<std::size_t>(needed));
  status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(out.data(), needed, &needed, s.data(), size, 0xFFFD, nullptr, &status);
  // The buffer has no room for a terminating zero, which ICU reports as a warning; U_FAILURE is
  // true for errors only.
  if (U_FAILURE(status)) return std::u16string();
  return out;
}

std::string utf8(std::u16string_view s) {
  if (std::all_of(s.begin(), s.end(), [](char16_t c) { return c < 0x80; })) return std::string(s.begin(), s.end());
  UErrorCode status = U_ZERO_ERROR;
  int32_t needed = 0;
  const auto size = static_cast<int32_t>(s.size());
  u_strToUTF8WithSub(nullptr, 0, &needed, s.data(), size, 0xFFFD, nullptr, &status);
  std::string out(static_cast<std::size_t>(needed), '\0');
  status = U_ZERO_ERROR;
  u_strToUTF8WithSub(out.data(), needed, &needed, s.data(), size, 0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) return std::string();
  return out;
}

UTF16Text UTF16Text::fromUTF8(std::string_view text) { return UTF16Text(utf16(text)); }

std::string UTF16Text::toUTF8() const { return utf8(units_); }

TextRange UTF16Text::clipped(TextRange range) const {
  const UTF16Offset start = std::clamp<UTF16Offset>(range.location, 0, length());
  // In a text of 5 units, {3, 10} becomes {3, 2} and {-2, 4} becomes {0, 2}. A length of zero or
  // less gives an empty range at the clamped start.
  const UTF16Offset end = range.length <= 0 ? start : std::clamp<UTF16Offset>(range.end(), start, length());
  return TextRange::between(start, end);
}

std::u16string_view UTF16Text::slice(TextRange range) const {
  const TextRange r = clipped(range);
  return view().substr(static_cast<std::size_t>(r.location), static_cast<std::size_t>(r.length));
}

TextRange UTF16Text::lineRange(UTF16Offset offset) const {
  const UTF16Offset len = length();
  UTF16Offset p = std::clamp<UTF16Offset>(offset, 0, len);
  // Without this step the backward scan would stop at the CR and take the LF for a line of its
  // own. In "a\r\nb", offset 2 moves back to 1 and gives {0, 3}.
  if (p > 0 && p < len && unit(p - 1) == kCR && unit(p) == kLF) --p;
  UTF16Offset start = p;
  while (start > 0 && !isLineTerminator(unit(start - 1))) --start;
  UTF16Offset end = p;
  while (end < len && !isLineTerminator(unit(end))) ++end;
  if (end < len) end += (unit(end) == kCR && end + 1 < len && unit(end + 1) == kLF) ? 2 : 1;
  return TextRange::between(start, end);
}

TextRange UTF16Text::contentRange(UTF16Offset offset) const {
  const TextRange line = lineRange(offset);
  UTF16Offset end = line.end();
  // The LF has to go first, since a CR belongs to the same terminator only when it stands directly
  // before it.
  if (end > line.location && unit(end - 1) == kLF) {
    --end;
    if (end > line.location && unit(end - 1) == kCR) --end;
  } else if (end > line.location && unit(end - 1) == kCR) {
    --end;
  }
  return TextRange::between(line.location, end);
}

void UTF16Text::forEachLine(const std::function<bool(TextRange content, TextRange whole)>& visit) const {
  UTF16Offset offset = 0;
  while (offset < length()) {
    const TextRange whole = lineRange(offset);
    UTF16Offset end = whole.end();
    // Unlike contentRange, this drops every kind of terminator: "a" and U+2028 give a content of
    // one unit and a whole of two.
    if (end > whole.location && isLineTerminator(unit(end - 1))) {
      const bool lf = unit(end - 1) == kLF;
      --end;
      if (lf && end > whole.location && unit(end - 1) == kCR) --end;
    }
    if (!visit(TextRange::between(whole.location, end), whole)) return;
    // Since offset is below the length, whole holds at least one unit and the loop moves on.
    offset = whole.end();
  }
}

TextRange UTF16Text::find(std::u16string_view needle, TextRange within, bool ignoringCase) const {
  if (needle.empty()) return TextRange::notFound();
  const TextRange w = clipped(within);
  if (!ignoringCase) {
    const std::size_t at = slice(w).find(needle);
    if (at == std::u16string_view::npos) return TextRange::notFound();
    // The position is relative to the slice, so the start of the clipped range is added back.
    return {w.location + static_cast<UTF16Offset>(at), static_cast<UTF16Offset>(needle.size())};
  }
  std::vector<UChar32> folded;
  // The needle is folded once, ahead of the scan. Simple folding turns one code point into one, so
  // "ß" does not match "ss".
  for (std::size_t i = 0; i < needle.size();) folded.push_back(u_foldCase(nextCodePoint(needle, i, needle.size()), U_FOLD_CASE_DEFAULT));
  const std::u16string_view all = view();
  const auto limit = static_cast<std::size_t>(w.end());
  for (auto p = static_cast<std::size_t>(w.location); p < limit; ++p) {
    // Matches start on whole code points.
    if (U16_IS_TRAIL(all[p]) && p > 0 && U16_IS_LEAD(all[p - 1])) continue;
    std::size_t q = p;
    bool matched = true;
    for (UChar32 want : folded) {
      // Reaching limit before the needle is used up is a mismatch, so a match never runs past the
      // end of within.
      if (q >= limit || u_foldCase(nextCodePoint(all, q, limit), U_FOLD_CASE_DEFAULT) != want) {
        matched = false;
        break;
      }
    }
    if (matched) return {static_cast<UTF16Offset>(p), static_cast<UTF16Offset>(q - p)};
  }
  return TextRange::notFound();
}

void UTF16Text::replace(TextRange range, std::u16string_view replacement) {
  const TextRange r = clipped(range);
  units_.replace(static_cast<std::size_t>(r.location), static_cast<std::size_t>(r.length), replacement);
}

}  // namespace vesk
