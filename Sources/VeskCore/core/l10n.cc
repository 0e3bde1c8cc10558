/*
 * Keeps the interface language and the translation tables behind one mutex and answers from copies
 * of them. setLanguage and setTables write that state; readers take a snapshot, so no lock is held
 * during lookups or ICU work. localization() turns the language set, or else ICU's default locale,
 * into one of three identifiers, and display, locale and, through locale, list build on that
 * answer. Where ICU fails, the text functions return a plainer result instead of an error.
 */
#include "VeskCore/core/l10n.h"

#include <algorithm>
#include <mutex>

#include <unicode/listformatter.h>
#include <unicode/localebuilder.h>
#include <unicode/regex.h>
#include <unicode/unistr.h>

namespace vesk::L10n {

namespace {

// What the app set at launch; read by every lookup.
struct State {
  std::optional<std::string> language;
  std::shared_ptr<const Tables> tables = std::make_shared<const Tables>();
};

// A function-local static is made on first use, by one thread, so a call during static
// initialisation elsewhere still finds a ready mutex.
std::mutex& stateLock() {
  static std::mutex lock;
  return lock;
}

State& state() {
  static State s;
  return s;
}

// Copies both fields under one lock, so they belong to the same moment; the copied pointer keeps
// its tables alive after a later setTables. The mutex is not recursive, so a thread that already
// holds it must not call this.
State snapshot() {
  std::lock_guard<std::mutex> guard(stateLock());
  return state();
}

bool isLocalization(std::string_view word) {
  const auto& all = localizations();
  return std::find(all.begin(), all.end(), word) != all.end();
}

std::string toUTF8(const icu::UnicodeString& s) {
  std::string out;
  s.toUTF8String(out);
  return out;
}

icu::UnicodeString fromUTF8(std::string_view s) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
}

// The localisation's own locale: "zh-Hans" gives zh_Hans.
icu::Locale localeOf(std::string_view localization) {
  UErrorCode status = U_ZERO_ERROR;
  icu::Locale made = icu::Locale::forLanguageTag(icu::StringPiece(localization.data(), static_cast<int32_t>(localization.size())), status);
  return U_FAILURE(status) ? icu::Locale::getEnglish() : made;
}

// An empty result stands for failure, and list and orList then join by hand. No items also give an
// empty text, to which their loops add nothing.
std::string formattedList(const std::vector<std::string>& items, const icu::Locale& locale, UListFormatterType type) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::ListFormatter> formatter(
      icu::ListFormatter::createInstance(locale, type, ULISTFMT_WIDTH_WIDE, status));
  if (U_FAILURE(status) || !formatter) return {};
  std::vector<icu::UnicodeString> texts;
  texts.reserve(items.size());
  for (const auto& item : items) texts.push_back(fromUTF8(item));
  icu::UnicodeString joined;
  formatter->format(texts.data(), static_cast<int32_t>(texts.size()), joined, status);
  return U_FAILURE(status) ? std::string() : toUTF8(joined);
}

// Every "%@" of a template replaced by the next value; missing values leave nothing.
std::string filled(std::string_view text, const std::vector<std::string>& values) {
  // Without values the template is returned with its "%@" marks in place.
  if (values.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t next = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Going byte by byte suits UTF-8, where neither "%" nor "@" occurs inside a longer character.
    // "%@ of %@" with "3" and "7" gives "3 of 7", and with "3" alone "3 of ". Inserted values are
    // not scanned again.
    if (text[i] == '%' && i + 1 < text.size() && text[i + 1] == '@') {
      if (next < values.size()) out += values[next];
      ++next;
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string lookedUp(std::string_view text, std::string_view localization, const Tables& tables) {
  auto table = tables.find(localization);
  if (table == tables.end()) return std::string(text);
  auto found = table->second.find(text);
  return found == table->second.end() ? std::string(text) : found->second;
}

// The caller owns the pattern. Null means it did not compile, and replacedAll then leaves its text
// as it is.
const icu::RegexPattern* compiled(const char* source) {
  UErrorCode status = U_ZERO_ERROR;
  UParseError error;
  icu::RegexPattern* pattern = icu::RegexPattern::compile(icu::UnicodeString(source), 0, error, status);
  if (U_FAILURE(status)) {
    delete pattern;
    return nullptr;
  }
  return pattern;
}

icu::UnicodeString replacedAll(const icu::RegexPattern* pattern, const icu::UnicodeString& text) {
  if (!pattern) return text;
  UErrorCode status = U_ZERO_ERROR;
  // The matcher refers to the text without copying it, so the text must outlive it. The pattern is
  // shared between calls; the position and groups of a match live in this call's own matcher.
  std::unique_ptr<icu::RegexMatcher> matcher(pattern->matcher(text, status));
  if (U_FAILURE(status) || !matcher) return text;
  icu::UnicodeString out = matcher->replaceAll(icu::UnicodeString("$1 $2"), status);
  return U_FAILURE(status) ? text : out;
}

}  // namespace

const std::vector<std::string>& localizations() {
  static const std::vector<std::string> all = {"en", "zh-Hans", "zh-Hant"};
  return all;
}

void setLanguage(std::optional<std::string> localization) {
  // Unknown words are dropped before storing, so localization() can return the stored word
  // unchecked.
  if (localization && !isLocalization(*localization)) localization.reset();
  std::lock_guard<std::mutex> guard(stateLock());
  state().language = std::move(localization);
}

void setTables(Tables tables) {
  // The new tables are built before the lock is taken; readers with an earlier snapshot go on
  // using the old ones.
  auto shared = std::make_shared<const Tables>(std::move(tables));
  std::lock_guard<std::mutex> guard(stateLock());
  state().tables = std::move(shared);
}

std::shared_ptr<const Tables> tables() { return snapshot().tables; }

std::string localization() {
  if (auto set = snapshot().language) return *set;
  icu::Locale person = icu::Locale::getDefault();
  if (std::string_view(person.getLanguage()) != "zh") return "en";
  std::string script = person.getScript();
  if (script.empty()) {
    // "zh_TW" names no script: the likely one for its region decides.
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale likely = person;
    likely.addLikelySubtags(status);
    if (U_SUCCESS(status)) script = likely.getScript();
  }
  // Any script but Hant counts as simplified, also when the likely script could not be found.
  // "zh_TW" becomes zh_Hant_TW and gives "zh-Hant"; a plain "zh" gives "zh-Hans".
  return script == "Hant" ? "zh-Hant" : "zh-Hans";
}

icu::Locale currentLocale() {
  icu::Locale person = icu::Locale::getDefault();
  auto set = snapshot().language;
  if (!set) return person;
  icu::Locale language = localeOf(*set);
  UErrorCode status = U_ZERO_ERROR;
  // Only language, script and region are carried over: "zh-Hans" set by a person with de_DE gives
  // zh_Hans_DE, without variants or keywords of the original locale.
  icu::Locale made = icu::LocaleBuilder()
                         .setLanguage(language.getLanguage())
                         .setScript(language.getScript())
                         .setRegion(person.getCountry())
                         .build(status);
  return U_FAILURE(status) ? language : made;
}

icu::Locale locale() {
  std::string chosen = localization();
  if (chosen == "en") return currentLocale();
  return localeOf(chosen);
}

std::string list(const std::vector<std::string>& items) {
  icu::Locale interface = locale();
  std::string joined = formattedList(items, interface, ULISTFMT_TYPE_AND);
  if (joined.empty()) {
    for (std::size_t i = 0; i < items.size(); ++i) joined += (i ? ", " : "") + items[i];
  }
  // Latin names can touch the Chinese joining word: "A、B和C" becomes "A、B 和 C".
  if (std::string_view(interface.getLanguage()) == "zh") joined = spaced(joined);
  return joined;
}

std::string orList(const std::vector<std::string>& items, const icu::Locale& locale) {
  std::string joined = formattedList(items, locale, ULISTFMT_TYPE_OR);
  if (joined.empty()) {
    for (std::size_t i = 0; i < items.size(); ++i) joined += (i ? ", " : "") + items[i];
  }
  return joined;
}

std::string display(std::string_view text, const std::vector<std::string>& values) {
  if (text.empty()) return {};
  State now = snapshot();
  std::string chosen = localization();
  std::string translation = chosen == "en" ? std::string(text) : lookedUp(text, chosen, *now.tables);
  return filled(translation, values);
}

std::string translated(std::string_view text, std::string_view localization) {
  return lookedUp(text, localization, *tables());
}

std::string spaced(std::string_view text) {
  static const std::unique_ptr<const icu::RegexPattern> hanThenLatin(compiled("(\\p{Han})([A-Za-z0-9.#+])"));
  static const std::unique_ptr<const icu::RegexPattern> latinThenHan(compiled("([A-Za-z0-9+#])(\\p{Han})"));
  // Two passes, since one character can need a space on both sides: "用.md文件" becomes "用 .md文件",
  // then "用 .md 文件". Text already spaced matches neither pattern, so a second call changes
  // nothing.
  icu::UnicodeString out = replacedAll(hanThenLatin.get(), fromUTF8(text));
  out = replacedAll(latinThenHan.get(), out);
  return toUTF8(out);
}

std::string sentences(const std::vector<std::string>& parts) {
  static const std::vector<std::string_view> closingMarks = {"。", "！", "？", "：", "；", "）", "」", "”"};
  std::string joined;
  for (const auto& part : parts) {
    if (joined.empty()) {
      joined = part;
      continue;
    }
    // The marks are compared as whole UTF-8 byte sequences at the end of the text so far. "完成。"
    // and "OK" give "完成。OK", while "Done." and "Next" give "Done. Next".
    bool closed = std::any_of(closingMarks.begin(), closingMarks.end(), [&](std::string_view mark) {
      return joined.size() >= mark.size() && std::string_view(joined).substr(joined.size() - mark.size()) == mark;
    });
    if (!closed) joined += ' ';
    joined += part;
  }
  return joined;
}

}  // namespace vesk::L10n
