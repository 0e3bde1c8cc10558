/*
 * Turns the interface language between its raw words, its names and its translation table, and
 * puts the chosen one into effect at launch. applyAtLaunch changes the user defaults first, then
 * stores the choice in one process-wide atomic, which launched() reads, and last tells L10n.
 * Lookups work on tables the caller passes in and fall back to the key itself.
 */
#include "VeskCore/settings/app_language.h"

#include <atomic>

namespace vesk {

namespace {

// The static is built on first use, so it is ready however early launched() is called. It is
// atomic because other threads may read it while launch writes.
std::atomic<AppLanguage::Value>& launchedLanguage() {
  static std::atomic<AppLanguage::Value> language{AppLanguage::system};
  return language;
}

constexpr const char* kAppleLanguages = "AppleLanguages";
constexpr const char* kVeskSetAppleLanguages = "VeskSetAppleLanguages";

}  // namespace

std::optional<AppLanguage> AppLanguage::make(std::string_view rawValue) {
  for (AppLanguage language : allCases()) {
    // The comparison is exact: "zh-Hans" is found, "zh-hans" is not.
    if (language.rawValue() == rawValue) return language;
  }
  return std::nullopt;
}

const std::vector<AppLanguage>& AppLanguage::allCases() {
  static const std::vector<AppLanguage> all = {system, english, simplifiedChinese, traditionalChinese};
  return all;
}

std::string_view AppLanguage::rawValue() const {
  switch (value) {
    case system: return "system";
    case english: return "en";
    case simplifiedChinese: return "zh-Hans";
    case traditionalChinese: return "zh-Hant";
  }
  // Reached only if value holds a number outside the enum.
  return "system";
}

std::string AppLanguage::nativeName() const {
  switch (value) {
    case system: return L10n::display("System");
    case english: return "English";
    case simplifiedChinese: return "简体中文";
    case traditionalChinese: return "繁體中文";
  }
  return "English";
}

std::string AppLanguage::settingValues() {
  std::vector<std::string> words;
  for (AppLanguage language : allCases()) words.push_back("\"" + std::string(language.rawValue()) + "\"");
  return L10n::orList(words, L10n::currentLocale());
}

void AppLanguage::applyAtLaunch(AppLanguage language, UserDefaults& defaults) {
  if (language != system) {
    defaults.set(kAppleLanguages, JSONValue(JSONValue::Array{JSONValue(language.rawValue())}));
    // The marker lets a later launch with system tell Vesk's own override from one the person set.
    defaults.set(kVeskSetAppleLanguages, JSONValue(true));
  } else {
    // Only what Vesk wrote itself is taken back; a language the person chose
    // for the app in the system's settings stays.
    auto marker = defaults.value(kVeskSetAppleLanguages);
    // A missing marker, or one that is not a true boolean, leaves both keys alone.
    if (marker && marker->boolValue().value_or(false)) {
      defaults.remove(kAppleLanguages);
      defaults.remove(kVeskSetAppleLanguages);
    }
  }
  launchedLanguage().store(language.value);
  L10n::setLanguage(language == system ? std::nullopt : std::optional<std::string>(language.rawValue()));
}

AppLanguage AppLanguage::launched() { return launchedLanguage().load(); }

const L10n::Table* AppLanguage::table(const L10n::Tables& bundle) const {
  // No table means localized answers with the key, which is how English text is shown.
  if (value == system || value == english) return nullptr;
  auto found = bundle.find(rawValue());
  return found == bundle.end() ? nullptr : &found->second;
}

std::string AppLanguage::localized(std::string_view key, const L10n::Tables& bundle) const {
  const L10n::Table* own = table(bundle);
  if (!own) return std::string(key);
  auto found = own->find(key);
  return found == own->end() ? std::string(key) : found->second;
}

}  // namespace vesk
