// L10n: interface texts in the interface language, and locale-aware text.
// English source texts are the keys of the translation tables (English has
// no table of its own); the tables and the interface language are set once
// at launch by the app's settings. Lists, spacing between Chinese and Latin
// script and joined sentences follow the interface language. Any thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <unicode/locid.h>

namespace vesk::L10n {

// One localisation's translations, English source text to translated text.
using Table = std::map<std::string, std::string, std::less<>>;
// Tables by localisation identifier ("zh-Hans", "zh-Hant").
using Tables = std::map<std::string, Table, std::less<>>;

// The localisations the interface exists in, in order: "en", "zh-Hans", "zh-Hant".
const std::vector<std::string>& localizations();

// Sets the interface language for this run: one of localizations(), or
// nothing (and any other word) to follow the person's own locale.
void setLanguage(std::optional<std::string> localization);

// Installs the app's translation tables. None ship: until this is called,
// every text is its own translation.
void setTables(Tables tables);
// The installed tables; never null.
std::shared_ptr<const Tables> tables();

// The localisation in force: the language set, else the one of
// localizations() that the person's locale speaks (Chinese by its script,
// or by its region when it names none), else "en".
std::string localization();

// The person's locale as this run sees it: ICU's default locale (from
// LC_ALL, LC_MESSAGES or LANG), with its language replaced by the interface
// language when one was set.
icu::Locale currentLocale();

// The locale of the interface language: currentLocale() for English, so the
// person's regional formats stay; else the localisation's own locale.
icu::Locale locale();

// The items as one "and" list in locale() ("a, b and c"); ", " between them
// when the formatter gives nothing; spaced() when the locale is Chinese.
std::string list(const std::vector<std::string>& items);

// The items as one "or" list in the given locale, standard width.
std::string orList(const std::vector<std::string>& items, const icu::Locale& locale);

// The translation of an English text in the interface language, or the text
// itself; the empty text without a lookup. Each "%@" of the translation is
// then replaced by the next of `values`, in order.
std::string display(std::string_view text, const std::vector<std::string>& values = {});

// The translation of an English text in one localisation's table of the
// installed tables, or the text itself.
std::string translated(std::string_view text, std::string_view localization);

// The text with one space put between a Han character and a Latin letter,
// digit, ".", "#" or "+" after it, then between a Latin letter, digit, "+"
// or "#" and a Han character after it.
std::string spaced(std::string_view text);

// The parts joined in order: directly after a full-width closing mark
// ("。！？：；）」”"), else after one space; an empty start takes the next part as it is.
std::string sentences(const std::vector<std::string>& parts);

}  // namespace vesk::L10n
