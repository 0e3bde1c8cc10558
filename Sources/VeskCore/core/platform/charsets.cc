/*
 * Converts text between UTF-16 and bytes through ICU, and guesses or normalizes character-set
 * names. Each conversion makes two passes over its input: the first has no output buffer and only
 * measures, the second fills a string of exactly that length. The two functions that take a
 * character-set name share a converter that stops at the first bad sequence, so bad input gives
 * nothing instead of text with replacement characters. Converters and detectors are opened for one
 * call and closed when it returns.
 */
#include "VeskCore/core/platform/charsets.h"

#include <unicode/ucnv.h>
#include <unicode/ucsdet.h>
#include <unicode/ustring.h>

#include <memory>

namespace vesk::platform {
namespace {

struct ConverterCloser {
  void operator()(UConverter* c) const { ucnv_close(c); }
};
using Converter = std::unique_ptr<UConverter, ConverterCloser>;

Converter strictConverter(const char* charset) {
  UErrorCode status = U_ZERO_ERROR;
  Converter converter(ucnv_open(charset, &status));
  if (U_FAILURE(status)) return nullptr;
  // ICU's default callbacks put in a substitution character and report success; the stop callbacks
  // turn bad input into a failing status, which the callers test.
  ucnv_setToUCallBack(converter.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
  ucnv_setFromUCallBack(converter.get(), UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
  ucnv_setFallback(converter.get(), false);
  // One test covers both callback calls, because an ICU function returns at once when the status
  // it gets already holds a failure.
  if (U_FAILURE(status)) return nullptr;
  return converter;
}

// ICU's windows-1252 maps the five bytes that the code page leaves undefined
// to C1 controls; here they are not characters of it, in either direction.
bool isWindows1252(const char* charset) { return ucnv_compareNames(charset, "windows-1252") == 0; }

// Takes an unsigned value so that bytes and UTF-16 units go through the same test.
constexpr bool undefinedIn1252(unsigned c) { return c == 0x81 || c == 0x8D || c == 0x8F || c == 0x90 || c == 0x9D; }

}  // namespace

std::optional<std::u16string> decodeCharset(std::string_view bytes, const char* charset) {
  if (isWindows1252(charset)) {
    for (char b : bytes) {
      // Where char is signed, byte 0x81 would widen to a huge unsigned value and match none of the
      // constants, hence the cast.
      if (undefinedIn1252(static_cast<unsigned char>(b))) return std::nullopt;
    }
  }
  auto converter = strictConverter(charset);
  if (!converter) return std::nullopt;
  // Comes after the converter is opened, so an unknown character set fails even for empty input.
  if (bytes.empty()) return std::u16string();
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = ucnv_toUChars(converter.get(), nullptr, 0, bytes.data(), static_cast<int32_t>(bytes.size()), &status);
  // With no room for output, U_BUFFER_OVERFLOW_ERROR is the normal result of measuring; any other
  // failure means the bytes did not convert.
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::nullopt;
  std::u16string text(static_cast<std::size_t>(length), u'\0');
  // The overflow status has to be cleared, or the second pass would return without converting.
  status = U_ZERO_ERROR;
  ucnv_resetToUnicode(converter.get());
  // The string has no spare unit for ICU's terminating zero. ICU reports that as a warning, which
  // U_FAILURE does not count.
  ucnv_toUChars(converter.get(), text.data(), length, bytes.data(), static_cast<int32_t>(bytes.size()), &status);
  if (U_FAILURE(status)) return std::nullopt;
  return text;
}

std::optional<std::string> encodeCharset(std::u16string_view text, const char* charset) {
  if (isWindows1252(charset)) {
    for (char16_t c : text) {
      // Compares the whole UTF-16 unit, so U+0081 is refused while U+0181 goes on to the
      // converter.
      if (undefinedIn1252(c)) return std::nullopt;
    }
  }
  auto converter = strictConverter(charset);
  if (!converter) return std::nullopt;
  if (text.empty()) return std::string();
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = ucnv_fromUChars(converter.get(), nullptr, 0, text.data(), static_cast<int32_t>(text.size()), &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::nullopt;
  std::string bytes(static_cast<std::size_t>(length), '\0');
  status = U_ZERO_ERROR;
  ucnv_resetFromUnicode(converter.get());
  ucnv_fromUChars(converter.get(), bytes.data(), length, text.data(), static_cast<int32_t>(text.size()), &status);
  if (U_FAILURE(status)) return std::nullopt;
  return bytes;
}

std::optional<std::u16string> utf16FromUTF8(std::string_view text) {
  if (text.empty()) return std::u16string();
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = 0;
  // Only measures, in UTF-16 units: the two bytes C3 A9 give length 1. Ill-formed UTF-8 fails here
  // rather than being replaced.
  u_strFromUTF8(nullptr, 0, &length, text.data(), static_cast<int32_t>(text.size()), &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::nullopt;
  std::u16string out(static_cast<std::size_t>(length), u'\0');
  status = U_ZERO_ERROR;
  u_strFromUTF8(out.data(), length, &length, text.data(), static_cast<int32_t>(text.size()), &status);
  if (U_FAILURE(status)) return std::nullopt;
  return out;
}

std::optional<std::string> utf8FromUTF16(std::u16string_view text) {
  if (text.empty()) return std::string();
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = 0;
  u_strToUTF8(nullptr, 0, &length, text.data(), static_cast<int32_t>(text.size()), &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::nullopt;
  std::string out(static_cast<std::size_t>(length), '\0');
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), length, &length, text.data(), static_cast<int32_t>(text.size()), &status);
  if (U_FAILURE(status)) return std::nullopt;
  return out;
}

std::optional<CharsetGuess> likeliestCharset(std::string_view bytes) {
  if (bytes.empty()) return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UCharsetDetector, void (*)(UCharsetDetector*)> detector(ucsdet_open(&status), ucsdet_close);
  if (U_FAILURE(status)) return std::nullopt;
  ucsdet_setText(detector.get(), bytes.data(), static_cast<int32_t>(bytes.size()), &status);
  const UCharsetMatch* match = ucsdet_detect(detector.get(), &status);
  if (U_FAILURE(status) || !match) return std::nullopt;
  const char* name = ucsdet_getName(match, &status);
  int32_t confidence = ucsdet_getConfidence(match, &status);
  if (U_FAILURE(status) || !name) return std::nullopt;
  // The match and its name belong to the detector, so the name is copied into the guess before the
  // detector closes.
  return CharsetGuess{name, confidence};
}

std::optional<std::string> standardCharsetName(const char* charset) {
  UErrorCode status = U_ZERO_ERROR;
  const char* canonical = ucnv_getCanonicalName(charset, "", &status);
  if (U_FAILURE(status) || !canonical) {
    status = U_ZERO_ERROR;
    // Alias 0 is the first name in ICU's alias list for the converter, used when the first look-up
    // has no answer.
    canonical = ucnv_getAlias(charset, 0, &status);
    if (U_FAILURE(status) || !canonical) return std::nullopt;
  }
  for (const char* standard : {"MIME", "IANA"}) {
    // Cleared on each round, so that a failed MIME look-up does not stop the IANA one.
    status = U_ZERO_ERROR;
    const char* name = ucnv_getStandardName(canonical, standard, &status);
    if (U_SUCCESS(status) && name) return std::string(name);
  }
  return std::string(canonical);
}

// The comparison ignores case and punctuation, so "UTF-8" equals "utf8", but it knows no aliases:
// "latin1" and "ISO-8859-1" differ.
bool sameCharsetName(const char* a, const char* b) { return ucnv_compareNames(a, b) == 0; }

}  // namespace vesk::platform
