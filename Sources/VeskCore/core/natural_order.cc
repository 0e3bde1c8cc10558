#include "VeskCore/core/natural_order.h"

#include <unicode/ucol.h>
#include <unicode/uloc.h>
#include <unicode/unistr.h>

#include <cstring>

namespace vesk::NaturalOrder {

namespace {

// The locale of the process, except that the POSIX locale (no locale chosen)
// takes the root order: its own tailoring puts every capital before every
// small letter.
const char* collationLocale() {
  const char* locale = uloc_getDefault();
  if (locale == nullptr || std::strncmp(locale, "en_US_POSIX", 11) == 0) return "";
  return locale;
}

// Numeric, secondary strength (case ignored, accents not). Comparing and
// keying through a const collator is safe from any thread.
const UCollator* collator() {
  static const UCollator* made = [] {
    UErrorCode status = U_ZERO_ERROR;
    UCollator* c = ucol_open(collationLocale(), &status);
    if (U_FAILURE(status)) {
      status = U_ZERO_ERROR;
      c = ucol_open("", &status);
      if (U_FAILURE(status)) return static_cast<UCollator*>(nullptr);
    }
    ucol_setAttribute(c, UCOL_NUMERIC_COLLATION, UCOL_ON, &status);
    ucol_setAttribute(c, UCOL_STRENGTH, UCOL_SECONDARY, &status);
    return c;
  }();
  return made;
}

}  // namespace

int compare(std::string_view a, std::string_view b) {
  const UCollator* c = collator();
  if (c == nullptr) return a.compare(b);
  UErrorCode status = U_ZERO_ERROR;
  UCollationResult r =
      ucol_strcollUTF8(c, a.data(), static_cast<int32_t>(a.size()), b.data(), static_cast<int32_t>(b.size()), &status);
  if (U_FAILURE(status)) return a.compare(b);
  return r == UCOL_LESS ? -1 : (r == UCOL_GREATER ? 1 : 0);
}

std::string sortKey(std::string_view text) {
  const UCollator* c = collator();
  if (c == nullptr) return std::string(text);
  icu::UnicodeString utf16 =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  std::string key(64 + static_cast<std::size_t>(utf16.length()) * 2, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    int32_t needed = ucol_getSortKey(c, utf16.getBuffer(), utf16.length(), reinterpret_cast<uint8_t*>(key.data()),
                                     static_cast<int32_t>(key.size()));
    if (needed <= 0) return std::string(text);
    if (static_cast<std::size_t>(needed) <= key.size()) {
      key.resize(static_cast<std::size_t>(needed) - 1);  // without the closing NUL
      return key;
    }
    key.assign(static_cast<std::size_t>(needed), '\0');
  }
  return std::string(text);
}

}  // namespace vesk::NaturalOrder
