/*
 * Compares, hashes and lower-cases UTF-8 text, calling on ICU only when a byte is outside ASCII.
 * Equality and hashing both go through nfc, which keeps them in agreement.
 */
#include "VeskCore/core/unicode.h"

#include <functional>

#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>
#include <unicode/locid.h>
#include <unicode/stringpiece.h>
#include <unicode/unistr.h>

namespace vesk::unicode {

bool isASCII(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

std::string nfc(std::string_view s) {
  if (isASCII(s)) return std::string(s);
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* normalizer = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) return std::string(s);
  std::string out;
  icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(s.size()));
  normalizer->normalizeUTF8(0, icu::StringPiece(s.data(), static_cast<int32_t>(s.size())), sink, nullptr, status);
  if (U_FAILURE(status)) return std::string(s);
  return out;
}

bool canonicallyEqual(std::string_view a, std::string_view b) {
  if (a == b) return true;
  // ASCII text is already normalized, so two ASCII texts with different bytes cannot be
  // equivalent.
  if (isASCII(a) && isASCII(b)) return false;
  return nfc(a) == nfc(b);
}

std::string lowercased(std::string_view s) {
  if (isASCII(s)) {
    std::string out(s);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  std::string out;
  // The root locale keeps the result independent of the user's language. The byte length may
  // change: U+0130 takes two bytes and its lower case three.
  icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

std::size_t canonicalHash(std::string_view s) {
  // Equal contents hash alike as a string or a view, so the Kelvin sign U+212A, whose NFC is "K",
  // hashes the same as ASCII "K".
  if (isASCII(s)) return std::hash<std::string_view>{}(s);
  return std::hash<std::string>{}(nfc(s));
}

}  // namespace vesk::unicode
