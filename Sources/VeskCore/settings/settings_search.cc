// The search of the settings window: every word of the query must be found,
// case ignored under the person's locale, in one of a setting's texts.
#include <algorithm>
#include <cstring>
#include <optional>

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "VeskCore/core/l10n.h"
#include "VeskCore/settings/settings_schema.h"

namespace vesk::SettingsSchema {

namespace {

icu::UnicodeString unicodeOf(std::string_view text) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

// The text case-folded (Turkic languages keep their dotted and dotless i
// apart) and composed, so that equal texts compare equal code unit by code unit.
icu::UnicodeString folded(std::string_view text, bool turkic) {
  icu::UnicodeString u = unicodeOf(text);
  u.foldCase(turkic ? U_FOLD_CASE_EXCLUDE_SPECIAL_I : U_FOLD_CASE_DEFAULT);
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status) || !nfc) return u;
  icu::UnicodeString composed = nfc->normalize(u, status);
  return U_FAILURE(status) ? u : composed;
}

bool isTurkic() {
  icu::Locale locale = L10n::currentLocale();
  const char* language = locale.getLanguage();
  return std::strcmp(language, "tr") == 0 || std::strcmp(language, "az") == 0;
}

std::vector<std::string> words(std::string_view query) {
  std::vector<std::string> found;
  icu::UnicodeString u = unicodeOf(query);
  icu::UnicodeString word;
  auto flush = [&] {
    if (word.isEmpty()) return;
    std::string utf8;
    word.toUTF8String(utf8);
    found.push_back(std::move(utf8));
    word.remove();
  };
  for (int32_t i = 0; i < u.length();) {
    UChar32 c = u.char32At(i);
    if (u_isUWhiteSpace(c)) {
      flush();
    } else {
      word.append(c);
    }
    i += U16_LENGTH(c);
  }
  flush();
  return found;
}

bool isASCII(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool containsIgnoringASCIICase(std::string_view text, std::string_view word) {
  auto found = std::search(text.begin(), text.end(), word.begin(), word.end(),
                           [](char a, char b) { return asciiLower(a) == asciiLower(b); });
  return found != text.end() || word.empty();
}

}  // namespace

bool matches(std::string_view query, const std::vector<std::string>& strings) {
  auto wanted = words(query);
  if (wanted.empty()) return true;
  bool turkic = isTurkic();
  // Folded texts are made only for the texts and words that need them: ASCII
  // against ASCII folds to ASCII lower case, except where Turkic rules fold "I".
  std::vector<std::optional<icu::UnicodeString>> texts(strings.size());
  for (const auto& word : wanted) {
    bool wordIsASCII = !turkic && isASCII(word);
    std::optional<icu::UnicodeString> needle;
    bool found = false;
    for (std::size_t i = 0; i < strings.size() && !found; ++i) {
      if (wordIsASCII && isASCII(strings[i])) {
        found = containsIgnoringASCIICase(strings[i], word);
        continue;
      }
      if (!needle) needle = folded(word, turkic);
      if (!texts[i]) texts[i] = folded(strings[i], turkic);
      found = texts[i]->indexOf(*needle) >= 0;
    }
    if (!found) return false;
  }
  return true;
}

bool matches(std::string_view query, const SettingDefinition& definition) {
  std::vector<std::string> english = {definition.title, definition.explanation, definition.note.value_or(""),
                                      definition.group, definition.section()};
  std::vector<std::string> texts = english;
  for (const auto& text : english) texts.push_back(text.empty() ? text : L10n::display(text));
  texts.push_back(definition.key);
  return matches(query, texts);
}

}  // namespace vesk::SettingsSchema
