#include "VeskCore/core/user_characters.h"

#include <memory>

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

namespace vesk {

namespace {

bool isASCII(char c) { return static_cast<unsigned char>(c) < 0x80; }

// One character break iterator per thread: making one is costly.
icu::BreakIterator* characterBreaks() {
  thread_local std::unique_ptr<icu::BreakIterator> breaks = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> made(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) made.reset();
    return made;
  }();
  return breaks.get();
}

}  // namespace

UserCharacters::UserCharacters(std::string_view text) : text_(text) {
  starts_.reserve(text.size() + 1);
  // Between two ASCII bytes there is always a break, but for a carriage return
  // and its line feed; only the stretches that hold other text need ICU's rules.
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    if (isASCII(text[i]) && (i + 1 == n || isASCII(text[i + 1]))) {
      starts_.push_back(i);
      i += (text[i] == '\r' && i + 1 < n && text[i + 1] == '\n') ? 2 : 1;
      continue;
    }
    std::size_t e = i + 1;
    while (e < n && !(isASCII(text[e - 1]) && isASCII(text[e]) && !(text[e - 1] == '\r' && text[e] == '\n'))) ++e;
    cutWithICU(i, e);
    i = e;
  }
  starts_.push_back(n);
}

void UserCharacters::cutWithICU(std::size_t from, std::size_t to) {
  icu::BreakIterator* breaks = characterBreaks();
  UErrorCode status = U_ZERO_ERROR;
  UText ut = UTEXT_INITIALIZER;
  if (breaks) {
    utext_openUTF8(&ut, text_.data() + from, static_cast<int64_t>(to - from), &status);
    if (U_FAILURE(status)) utext_close(&ut);
  }
  if (!breaks || U_FAILURE(status)) {
    // Without ICU's rules every byte counts as a character of its own.
    for (std::size_t k = from; k < to; ++k) starts_.push_back(k);
    return;
  }
  breaks->setText(&ut, status);
  for (int32_t at = breaks->first(); at != icu::BreakIterator::DONE; at = breaks->next()) {
    if (static_cast<std::size_t>(at) < to - from) starts_.push_back(from + static_cast<std::size_t>(at));
  }
  // The iterator must not keep pointing at this text.
  UText empty = UTEXT_INITIALIZER;
  utext_openUTF8(&empty, "", 0, &status);
  breaks->setText(&empty, status);
  utext_close(&empty);
  utext_close(&ut);
}

bool UserCharacters::isWhiteSpace(std::size_t i) const {
  std::string_view c = at(i);
  for (std::int32_t p = 0, n = static_cast<std::int32_t>(c.size()); p < n;) {
    UChar32 cp;
    U8_NEXT(c.data(), p, n, cp);
    if (cp < 0 || !u_isUWhiteSpace(cp)) return false;
  }
  return true;
}

}  // namespace vesk
