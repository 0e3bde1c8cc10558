// AppLanguage: the interface language a person chooses with the "language"
// setting, applied at launch to the app's user defaults and to L10n. Plain
// value; launched() is written once at launch and read from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VeskCore/core/json_value.h"
#include "VeskCore/core/l10n.h"

namespace vesk {

// The app's user defaults, as far as choosing the interface language needs
// them: values by key, set and removed. The app passes its own store in.
class UserDefaults {
 public:
  virtual ~UserDefaults() = default;
  virtual std::optional<JSONValue> value(std::string_view key) const = 0;
  virtual void set(std::string_view key, JSONValue value) = 0;
  virtual void remove(std::string_view key) = 0;
};

struct AppLanguage {
  enum Value { system, english, simplifiedChinese, traditionalChinese };
  Value value = system;

  constexpr AppLanguage(Value v = system) : value(v) {}

  // The language named by its raw word ("system", "en", "zh-Hans", "zh-Hant";
  // case matters); nothing for any other text.
  static std::optional<AppLanguage> make(std::string_view rawValue);
  static const std::vector<AppLanguage>& allCases();

  std::string_view rawValue() const;
  // The language's name in its own script; only "System" is translated.
  std::string nativeName() const;

  // The four raw words in double quotes as one "or" list in the current
  // locale: what a bad "language" value must be.
  static std::string settingValues();

  // Called once at launch with the language the settings file names: writes
  // "AppleLanguages" (one raw word) and the marker "VeskSetAppleLanguages",
  // or for system removes both only when the marker says Vesk wrote them;
  // then sets launched() and the interface language of L10n.
  static void applyAtLaunch(AppLanguage language, UserDefaults& defaults);
  // The language applied at launch; system until applyAtLaunch runs.
  static AppLanguage launched();

  // This language's table among the app's tables; none for system and English.
  const L10n::Table* table(const L10n::Tables& bundle) const;
  // The key's translation in this language's table, or the key itself.
  std::string localized(std::string_view key, const L10n::Tables& bundle) const;

  // The language the settings file at `path` names; system when the file
  // cannot be read, is not a settings text, or names no language. Never fails.
  static AppLanguage fromSettingsFile(const std::filesystem::path& path);

  bool operator==(const AppLanguage&) const = default;
};

}  // namespace vesk

template <>
struct std::hash<vesk::AppLanguage> {
  std::size_t operator()(const vesk::AppLanguage& language) const { return std::hash<int>()(language.value); }
};
