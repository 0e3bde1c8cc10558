#include "VeskCore/core/utf8_text.h"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

namespace vesk::utf8 {

namespace {

struct Prefix {
  std::size_t valid;   // bytes from the start that can begin a well-formed sequence (at least 1 when s is not empty)
  std::size_t length;  // bytes the sequence that starts there needs; 0 when its first byte can start none
};

// How far the start of s goes as a well-formed sequence.
Prefix wellFormedPrefix(std::string_view s) {
  auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {1, 1};
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {1, 0};
  }
  std::size_t i = 1;
  for (; i <= need && i < s.size(); ++i) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < lo || b > hi) break;
    lo = 0x80;
    hi = 0xBF;
  }
  return {i, need + 1};
}

// The maximal subpart at the start of s that one U+FFFD replaces (at least 1 byte).
std::size_t invalidPrefixLength(std::string_view s) { return wellFormedPrefix(s).valid; }

}  // namespace

std::size_t sequenceLength(std::string_view s) {
  if (s.empty()) return 0;
  Prefix p = wellFormedPrefix(s);
  return p.valid == p.length ? p.length : 0;
}

bool isValid(std::string_view s) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    // Eight ASCII bytes at a time.
    constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
    while (n - i >= sizeof(std::uint64_t)) {
      std::uint64_t eight;
      std::memcpy(&eight, s.data() + i, sizeof eight);
      if (eight & kHighBits) break;
      i += sizeof eight;
    }
    if (i >= n) break;
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = sequenceLength(s.substr(i));
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string repaired(std::string_view s) {
  if (isValid(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t len = sequenceLength(s.substr(i));
    if (len > 0) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out.append("\xEF\xBF\xBD");
      i += invalidPrefixLength(s.substr(i));
    }
  }
  return out;
}

std::size_t characterCount(std::string_view s) {
  bool ascii = true;
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  }
  // CR LF is one cluster; every other ASCII byte is one on its own.
  if (ascii) {
    std::size_t count = s.size();
    for (std::size_t i = 1; i < s.size(); ++i) {
      if (s[i] == '\n' && s[i - 1] == '\r') --count;
    }
    return count;
  }
  std::string text = repaired(s);
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(text);
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status)) return static_cast<std::size_t>(u.countChar32());
  it->setText(u);
  std::size_t count = 0;
  for (int32_t p = it->next(); p != icu::BreakIterator::DONE; p = it->next()) ++count;
  return count;
}

bool isBlank(char32_t c) { return u_isblank(static_cast<UChar32>(c)) != 0; }

bool isWhiteSpace(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0; }

// The decoders see at most the four bytes a sequence can span, so texts of any
// size fit their 32-bit offsets.
std::string_view trimmedStart(std::string_view text, bool (*drop)(char32_t)) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  std::size_t start = 0;
  while (start < text.size()) {
    std::int32_t next = 0;
    const auto length = static_cast<std::int32_t>(std::min<std::size_t>(text.size() - start, 4));
    UChar32 c;
    U8_NEXT(bytes + start, next, length, c);
    if (c < 0 || !drop(static_cast<char32_t>(c))) break;
    start += static_cast<std::size_t>(next);
  }
  return text.substr(start);
}

std::string_view trimmedEnd(std::string_view text, bool (*drop)(char32_t)) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  std::size_t end = text.size();
  while (end > 0) {
    const std::size_t window = end - std::min<std::size_t>(end, 4);
    auto previous = static_cast<std::int32_t>(end - window);
    UChar32 c;
    U8_PREV(bytes + window, 0, previous, c);
    if (c < 0 || !drop(static_cast<char32_t>(c))) break;
    end = window + static_cast<std::size_t>(previous);
  }
  return text.substr(0, end);
}

std::string_view trimmed(std::string_view text, bool (*drop)(char32_t)) {
  return trimmedEnd(trimmedStart(text, drop), drop);
}

}  // namespace vesk::utf8
