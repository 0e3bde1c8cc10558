/*
 * Checks how a chosen interface language reaches the rest of the program: applied at launch, it is
 * written to the user defaults, remembered as the launched language and handed to the text lookup.
 * The launched language, the text tables and ICU's default locale are shared by the whole process,
 * so the fixture puts them back after each test. Other tests cover the lookup in string tables,
 * problem texts in the chosen language, and reading the language from a settings file, where
 * trouble leads back to the system language.
 */
#include "VeskCore/settings/app_language.h"

#include <gtest/gtest.h>

#include "VeskCore/settings/vesk_settings.h"
#include "support/temp_dir.h"

namespace vesk {

// GoogleTest finds this by argument-dependent lookup, so it has to stand in the namespace of
// AppLanguage and not in the test's own.
void PrintTo(const AppLanguage& language, std::ostream* out) { *out << language.rawValue(); }

namespace app_language_test {
namespace {

// The app's user defaults, kept in memory.
class MemoryDefaults : public UserDefaults {
 public:
  // Nothing means the key is absent, which differs from a stored JSON null.
  std::optional<JSONValue> value(std::string_view key) const override {
    auto found = values.find(key);
    if (found == values.end()) return std::nullopt;
    return found->second;
  }
  void set(std::string_view key, JSONValue v) override { values.insert_or_assign(std::string(key), std::move(v)); }
  void remove(std::string_view key) override {
    // Looks up by view and erases by iterator, so no string is built; removing an absent key does
    // nothing.
    if (auto found = values.find(key); found != values.end()) values.erase(found);
  }
  // Open to the tests, which fill it beforehand and compare the whole store, so a stray extra key
  // fails too.
  JSONValue::Object values;
};

// The shape AppleLanguages is stored in: a list, here with one word.
JSONValue oneWord(const char* word) { return JSONValue(JSONValue::Array{JSONValue(word)}); }

class AppLanguageTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = icu::Locale::getDefault(); }
  void TearDown() override {
    // A throwaway store lets the launched language go back to system without touching a store a
    // test looks at. The locale comes last, so it holds whatever the steps before did.
    MemoryDefaults scratch;
    AppLanguage::applyAtLaunch(AppLanguage::system, scratch);
    L10n::setTables({});
    // ICU calls do nothing when the status passed in already holds a failure, so it must start at
    // zero.
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale::setDefault(saved_, status);
  }

 private:
  icu::Locale saved_;
};

TEST_F(AppLanguageTest, Words) {
  std::vector<std::string> words;
  for (AppLanguage l : AppLanguage::allCases()) {
    words.emplace_back(l.rawValue());
    EXPECT_EQ(AppLanguage::make(l.rawValue()), l);
  }
  EXPECT_EQ(words, (std::vector<std::string>{"system", "en", "zh-Hans", "zh-Hant"}));
  // Words match exactly, case included; the empty word is no language either.
  for (const char* other : {"EN", "zh-hans", "", "fr", "System"}) EXPECT_EQ(AppLanguage::make(other), std::nullopt);
  EXPECT_EQ(AppLanguage(AppLanguage::system).nativeName(), "System");
  EXPECT_EQ(AppLanguage(AppLanguage::english).nativeName(), "English");
  EXPECT_EQ(AppLanguage(AppLanguage::simplifiedChinese).nativeName(), "简体中文");
  EXPECT_EQ(AppLanguage(AppLanguage::traditionalChinese).nativeName(), "繁體中文");
}

TEST_F(AppLanguageTest, ApplyAtLaunch) {
  MemoryDefaults defaults;
  // Holds only because each test's TearDown applies the system language again.
  EXPECT_EQ(AppLanguage::launched(), AppLanguage::system);

  AppLanguage::applyAtLaunch(AppLanguage::english, defaults);
  // The second key marks the list as set by Vesk, which later decides whether it may be removed.
  EXPECT_EQ(defaults.values, (JSONValue::Object{{"AppleLanguages", oneWord("en")},
                                                {"VeskSetAppleLanguages", JSONValue(true)}}));
  EXPECT_EQ(AppLanguage::launched(), AppLanguage::english);
  EXPECT_EQ(L10n::localization(), "en");

  AppLanguage::applyAtLaunch(AppLanguage::simplifiedChinese, defaults);
  AppLanguage::applyAtLaunch(AppLanguage::traditionalChinese, defaults);
  // The second choice replaces the first; the list does not grow to two words.
  EXPECT_EQ(defaults.values, (JSONValue::Object{{"AppleLanguages", oneWord("zh-Hant")},
                                                {"VeskSetAppleLanguages", JSONValue(true)}}));
  EXPECT_EQ(L10n::localization(), "zh-Hant");

  AppLanguage::applyAtLaunch(AppLanguage::system, defaults);
  EXPECT_TRUE(defaults.values.empty());
  EXPECT_EQ(AppLanguage::launched(), AppLanguage::system);
  // Applying system again with nothing stored must leave nothing behind.
  AppLanguage::applyAtLaunch(AppLanguage::system, defaults);
  EXPECT_TRUE(defaults.values.empty());

  // A language the person set without Vesk stays.
  MemoryDefaults own;
  // There is no VeskSetAppleLanguages mark beside it, so the list counts as the person's own.
  own.values.emplace("AppleLanguages", oneWord("fr"));
  AppLanguage::applyAtLaunch(AppLanguage::system, own);
  EXPECT_EQ(own.values, (JSONValue::Object{{"AppleLanguages", oneWord("fr")}}));
}

TEST_F(AppLanguageTest, Tables) {
  L10n::Tables bundle = {{"en", {{"Start", "Begin"}}}, {"zh-Hans", {{"Start", "开始"}}}};
  // English has no table even though the bundle holds one, so "Start" stays "Start" below and does
  // not become "Begin".
  EXPECT_EQ(AppLanguage(AppLanguage::english).table(bundle), nullptr);
  EXPECT_EQ(AppLanguage(AppLanguage::system).table(bundle), nullptr);
  // Traditional Chinese does not borrow the simplified table.
  EXPECT_EQ(AppLanguage(AppLanguage::traditionalChinese).table(bundle), nullptr);
  EXPECT_EQ(AppLanguage(AppLanguage::english).localized("Start", bundle), "Start");
  EXPECT_EQ(AppLanguage(AppLanguage::simplifiedChinese).localized("Start", bundle), "开始");
  // A text missing from the table comes back as its own key.
  EXPECT_EQ(AppLanguage(AppLanguage::simplifiedChinese).localized("Write", bundle), "Write");
  EXPECT_EQ(AppLanguage(AppLanguage::traditionalChinese).localized("Start", bundle), "Start");
}

// Problem texts are made in the interface language when the problem is made.
TEST_F(AppLanguageTest, ProblemsInTheInterfaceLanguage) {
  UErrorCode status = U_ZERO_ERROR;
  // Fixed so that the list's commas and "or" do not depend on the machine's locale.
  icu::Locale::setDefault(icu::Locale("en_US"), status);
  EXPECT_EQ(AppLanguage::settingValues(), "\"system\", \"en\", \"zh-Hans\", or \"zh-Hant\"");

  L10n::setTables({{"zh-Hans",
                    {{"a string", "字符串"}, {"\"%@\" must be %@", "“%@”必须是%@"}, {"System", "跟随系统"}}}});
  MemoryDefaults defaults;
  // Now the list is joined the Chinese way, with "、" and "或", though the table above has no entry
  // for either.
  AppLanguage::applyAtLaunch(AppLanguage::simplifiedChinese, defaults);
  EXPECT_EQ(AppLanguage::settingValues(), "\"system\"、\"en\"、\"zh-Hans\"或\"zh-Hant\"");
  EXPECT_EQ(AppLanguage(AppLanguage::system).nativeName(), "跟随系统");
  auto read = VeskSettings::parseReporting(R"({"theme": 1, "language": "fr"})");
  ASSERT_TRUE(read);
  ASSERT_EQ(read->second.size(), 2u);
  // The language problem comes first although theme stands first in the text.
  EXPECT_EQ(read->second[0].description(), "“language”必须是\"system\"、\"en\"、\"zh-Hans\"或\"zh-Hant\"");
  EXPECT_EQ(read->second[1].description(), "“theme”必须是字符串");
}

TEST_F(AppLanguageTest, FromSettingsFile) {
  test::TempDir dir;
  // A broken file gives system as a whole: the stray byte \xff spoils the last case though its
  // language is readable. Comments, trailing commas, CRLF and a wrong theme value do not stop "en"
  // from being read.
  struct Case {
    const char* name;
    std::optional<std::string> text;  // nothing: no file
    AppLanguage language;
  } cases[] = {
      {"missing file", std::nullopt, AppLanguage::system},
      {"not JSON", "{ language: zh-Hant", AppLanguage::system},
      {"unknown word", R"({"language": "fr"})", AppLanguage::system},
      {"a number", R"({"language": 3})", AppLanguage::system},
      {"only the language", R"({"language": "zh-Hant"})", AppLanguage::traditionalChinese},
      {"among bad keys", "{\r\n // mine\r\n \"theme\": 4,\r\n \"language\": \"en\",\r\n}", AppLanguage::english},
      {"not UTF-8", "{\"language\": \"en\", \"x\": \"\xff\"}", AppLanguage::system},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case has a file name of its own, so the missing file is really missing.
    auto path = dir / ("settings-" + std::to_string(n++) + ".json");
    if (c.text) dir.write(path.filename().string(), *c.text);
    EXPECT_EQ(AppLanguage::fromSettingsFile(path), c.language) << c.name;
  }
  EXPECT_EQ(AppLanguage::fromSettingsFile(dir.path()), AppLanguage::system);  // a folder
}

}  // namespace
}  // namespace app_language_test
}  // namespace vesk
