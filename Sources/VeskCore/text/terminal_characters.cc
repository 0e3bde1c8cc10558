/*
 * Converts UTF-8 to UTF-16 and cuts it into grapheme clusters, kept as two parallel tables: the
 * first scalar of each cluster, and the offsets between clusters. Construction goes through of(),
 * which picks one of three routes: a plain scalar walk when nothing can combine, ICU's break
 * iterator otherwise, and one character per scalar if ICU is unavailable. Each route feeds the
 * same helper, so the offset table keeps one entry more than the scalar table. Later queries read
 * these tables without segmenting again. The break iterator is the one piece of shared state, held
 * per thread.
 */
#include "VeskCore/text/terminal_characters.h"

#include <algorithm>
#include <memory>

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

namespace vesk {

namespace {

std::u16string utf16Of(std::string_view s) {
  std::u16string out;
  // The byte count is enough room: a scalar of one to three bytes becomes one unit, and one of
  // four bytes becomes two.
  out.reserve(s.size());
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(s.data());
  const auto length = static_cast<std::int32_t>(s.size());
  std::int32_t i = 0;
  while (i < length) {
    if (bytes[i] < 0x80) {
      out.push_back(static_cast<char16_t>(bytes[i++]));
      continue;
    }
    UChar32 c;
    // Moves i past the whole sequence, and gives U+FFFD for a malformed one, so the output never
    // holds an unpaired surrogate.
    U8_NEXT_OR_FFFD(bytes, i, length, c);
    if (c <= 0xFFFF) {
      out.push_back(static_cast<char16_t>(c));
    } else {
      out.push_back(static_cast<char16_t>(U16_LEAD(c)));
      out.push_back(static_cast<char16_t>(U16_TRAIL(c)));
    }
  }
  return out;
}

icu::BreakIterator* characterBreaks() {
  // A break iterator carries its text and position, so threads cannot share one. A failed creation
  // is remembered as null, and that thread then stays on the scalar fallback.
  thread_local std::unique_ptr<icu::BreakIterator> breaks = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> made(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) made.reset();
    return made;
  }();
  return breaks.get();
}

// Whether no scalar of the text joins a neighbour into one cluster: each is of
// the grapheme break kinds Other, Control, CR or LF (CR LF is handled apart).
// Most terminal text is so, and then needs no break iterator.
bool eachScalarStandsAlone(const std::u16string& u) {
  const auto length = static_cast<std::int32_t>(u.size());
  for (std::int32_t i = 0; i < length;) {
    if (u[i] < 0x80) {
      ++i;
      continue;
    }
    UChar32 c;
    U16_NEXT(u.data(), i, length, c);
    // One joining scalar anywhere sends the whole text to the iterator: "e" followed by U+0301 is
    // enough, because the accent is of kind Extend.
    switch (u_getIntPropertyValue(c, UCHAR_GRAPHEME_CLUSTER_BREAK)) {
      case U_GCB_OTHER: case U_GCB_CONTROL: case U_GCB_CR: case U_GCB_LF:
        break;
      default:
        return false;
    }
  }
  return true;
}

}  // namespace

std::string TerminalCharacters::utf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  while (i < length) {
    UChar32 c;
    U16_NEXT_OR_FFFD(text.data(), i, length, c);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      char buffer[4];
      std::int32_t n = 0;
      [[maybe_unused]] UBool error = false;
      // The error flag needs no check: c is at most U+10FFFF and never a surrogate, so four bytes
      // hold it.
      U8_APPEND(reinterpret_cast<std::uint8_t*>(buffer), n, 4, c, error);
      out.append(buffer, static_cast<std::size_t>(n));
    }
  }
  return out;
}

TerminalCharacters TerminalCharacters::of(std::string_view utf8, int limit) {
  TerminalCharacters result;
  result.utf16_ = utf16Of(utf8);
  const std::u16string& u = result.utf16_;
  const auto length = static_cast<std::int32_t>(u.size());
  const std::size_t expected = limit >= 0 ? std::min(u.size(), static_cast<std::size_t>(limit)) : u.size();
  result.chars_.reserve(expected);
  result.starts_.reserve(expected + 1);
  // If reading one scalar does not reach the end, the cluster has more, and the flag bit above the
  // scalar range is set: "e" with U+0301 is stored as 0x200065. starts_ already holds 0, so only
  // ends are pushed.
  auto add = [&](std::int32_t from, std::int32_t to) {
    std::int32_t i = from;
    UChar32 c;
    U16_NEXT(u.data(), i, to, c);
    result.chars_.push_back(i == to ? static_cast<char32_t>(c) : (static_cast<char32_t>(c) | kSeveralScalars));
    result.starts_.push_back(to);
  };
  auto full = [&] { return limit >= 0 && result.size() >= limit; };
  // Drops the text after the last kept character.
  auto finish = [&] {
    // With nothing kept, back() is the initial 0 and the text becomes empty. This moves result
    // away, so it has to be the last step.
    result.utf16_.resize(static_cast<std::size_t>(result.starts_.back()));
    return std::move(result);
  };

  if (eachScalarStandsAlone(u)) {
    // Every scalar is a cluster of its own, except CR LF.
    for (std::int32_t i = 0; i < length && !full();) {
      std::int32_t next = i;
      // The pair is stored as several scalars, so is() answers false for it with either CR or LF.
      if (u[i] == u'\r' && i + 1 < length && u[i + 1] == u'\n') {
        next = i + 2;
      } else {
        U16_FWD_1(u.data(), next, length);
      }
      add(i, next);
      i = next;
    }
    return finish();
  }
  icu::BreakIterator* breaks = characterBreaks();
  UErrorCode status = U_ZERO_ERROR;
  UText text = UTEXT_INITIALIZER;
  utext_openUChars(&text, u.data(), length, &status);
  if (breaks == nullptr || U_FAILURE(status)) {
    // No segmentation available: one character per scalar.
    for (std::int32_t i = 0; i < length && !full();) {
      std::int32_t from = i;
      U16_FWD_1(u.data(), i, length);
      add(from, i);
    }
    return finish();
  }
  breaks->setText(&text, status);
  std::int32_t from = breaks->first();
  for (std::int32_t to = breaks->next(); to != icu::BreakIterator::DONE && !full(); to = breaks->next()) {
    add(from, to);
    from = to;
  }
  // Let go of the text before it goes out of scope.
  UText empty = UTEXT_INITIALIZER;
  // The iterator outlives this call, while its units belong to result, which finish() shrinks and
  // moves out. The detaching therefore has to come before finish().
  utext_openUChars(&empty, u"", 0, &status);
  breaks->setText(&empty, status);
  utext_close(&empty);
  utext_close(&text);
  return finish();
}

bool TerminalCharacters::isLetter(int i) const { return u_isUAlphabetic(static_cast<UChar32>(first(i))); }

bool TerminalCharacters::isNumber(int i) const {
  // Broader than the decimal digits: U+00BD, one half, counts as a number too.
  return u_getIntPropertyValue(static_cast<UChar32>(first(i)), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

std::string TerminalCharacters::text(int from, int to) const {
  if (from >= to) return {};
  return TerminalCharacters::utf8(std::u16string_view(utf16_).substr(static_cast<std::size_t>(offset(from)),
                                                   static_cast<std::size_t>(offset(to) - offset(from))));
}

int TerminalCharacters::characterAt(int utf16Offset) const {
  // With starts {0, 2, 3}, offset 1 lies inside the first cluster and gives 1, offset 3 gives 2,
  // which is size(), and offset 4 gives size() + 1.
  auto it = std::lower_bound(starts_.begin(), starts_.end(), utf16Offset);
  return static_cast<int>(it - starts_.begin());
}

TerminalCharacters TerminalCharacters::slice(int from, int to) const {
  TerminalCharacters result;
  from = std::clamp(from, 0, size());
  to = std::clamp(to, from, size());
  const std::int32_t base = offset(from);
  result.utf16_ = utf16_.substr(static_cast<std::size_t>(base), static_cast<std::size_t>(offset(to) - base));
  result.chars_.assign(chars_.begin() + from, chars_.begin() + to);
  // Drops the default 0, since the loop writes its own. With starts {0, 2, 3}, slice(1, 2) has
  // base 2 and yields {0, 1}.
  result.starts_.clear();
  result.starts_.reserve(static_cast<std::size_t>(to - from + 1));
  for (int i = from; i <= to; ++i) result.starts_.push_back(starts_[static_cast<std::size_t>(i)] - base);
  return result;
}

int TerminalCharacters::count(std::string_view utf8) {
  bool ascii = std::all_of(utf8.begin(), utf8.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  // Within ASCII only CR LF forms a cluster, so without it bytes equal characters. "a\r\nb" takes
  // the long way and counts 3.
  if (ascii && utf8.find("\r\n") == std::string_view::npos) return static_cast<int>(utf8.size());
  return TerminalCharacters::of(utf8).size();
}

}  // namespace vesk
