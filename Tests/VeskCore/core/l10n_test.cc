/*
 * Checks how the interface language and the person's locale together decide list wording, locale
 * names and translated text, and how Chinese and Latin text are joined. The language, the tables
 * and ICU's default locale are process-wide state, so tests that set them run in a fixture that
 * puts them back. Within such a test the order of calls matters, since each setLanguage or
 * personLocale holds until the next one. The spacing and sentence tests set none of this and use
 * no fixture.
 */
#include "VeskCore/core/l10n.h"

#include <gtest/gtest.h>

namespace vesk {
namespace l10n_test {
namespace {

// Forces the person's locale and leaves L10n as it found it.
class L10nTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = icu::Locale::getDefault(); }
  // GoogleTest runs this even after a fatal failure in the test body, so a failed test does not
  // pass its locale, language or tables on to the next.
  void TearDown() override {
    // ICU calls return at once if the status passed in already holds a failure, so it has to start
    // as U_ZERO_ERROR.
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale::setDefault(saved_, status);
    L10n::setLanguage(std::nullopt);
    L10n::setTables({});
  }
  static void personLocale(const char* id) {
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale::setDefault(icu::Locale(id), status);
    // A fatal failure here returns from this helper only; the test that called it goes on, already
    // marked as failed.
    ASSERT_TRUE(U_SUCCESS(status));
  }

 private:
  icu::Locale saved_;
};

TEST_F(L10nTest, ListsInEachInterfaceLanguage) {
  // Fixed so that the result does not depend on the locale of the machine running the test.
  personLocale("en_US");
  const std::vector<std::string> three = {"clangd", "gopls", "pyright"};
  struct Case {
    const char* language;
    std::string andList, orList;
  } cases[] = {
      {"en", "clangd, gopls, and pyright", "\"system\", \"en\", \"zh-Hans\", or \"zh-Hant\""},
      // Chinese lists are spaced between Han and Latin script.
      {"zh-Hans", "clangd、gopls 和 pyright", "\"system\"、\"en\"、\"zh-Hans\"或\"zh-Hant\""},
      {"zh-Hant", "clangd、gopls 和 pyright", "\"system\"、\"en\"、\"zh-Hans\"或\"zh-Hant\""},
  };
  // The quotes are part of each word. In Chinese a quote, not a Latin letter, then touches 或, so
  // no space is expected there, unlike around 和 before pyright.
  const std::vector<std::string> words = {"\"system\"", "\"en\"", "\"zh-Hans\"", "\"zh-Hant\""};
  for (const auto& c : cases) {
    L10n::setLanguage(c.language);
    EXPECT_EQ(L10n::localization(), c.language);
    EXPECT_EQ(L10n::list(three), c.andList) << c.language;
    EXPECT_EQ(L10n::orList(words, L10n::currentLocale()), c.orList) << c.language;
  }
  // With one item there is nothing to join and no conjunction appears; an empty list gives empty
  // text.
  L10n::setLanguage("zh-Hans");
  EXPECT_EQ(L10n::list({"a"}), "a");
  EXPECT_EQ(L10n::list({}), "");
}

TEST_F(L10nTest, LocaleFollowsTheInterfaceLanguage) {
  personLocale("de_DE");
  // English keeps the person's locale, and with it their regional formats.
  EXPECT_EQ(L10n::localization(), "en");
  EXPECT_STREQ(L10n::locale().getName(), "de_DE");
  L10n::setLanguage("en");
  // The language comes from the setting and the region from the person's de_DE, giving en_DE.
  EXPECT_STREQ(L10n::locale().getName(), "en_DE");
  L10n::setLanguage("zh-Hant");
  // For Chinese, locale() carries no region, while currentLocale() still adds the person's DE.
  EXPECT_STREQ(L10n::locale().getName(), "zh_Hant");
  EXPECT_STREQ(L10n::currentLocale().getName(), "zh_Hant_DE");
  L10n::setLanguage("fr");  // not a localisation: the person's own again
  EXPECT_EQ(L10n::localization(), "en");

  struct Case {
    const char* person;
    const char* localization;
  } cases[] = {{"zh_CN", "zh-Hans"}, {"zh_TW", "zh-Hant"}, {"zh_Hant_HK", "zh-Hant"},
               {"zh", "zh-Hans"},    {"ja_JP", "en"},      {"en_GB", "en"}};
  // "fr" is still set, and as it is passed over, the person's locale decides alone. The region can
  // settle the script: zh_TW gives zh-Hant and zh_CN gives zh-Hans. Bare zh gives zh-Hans, and
  // ja_JP falls back to en.
  for (const auto& c : cases) {
    personLocale(c.person);
    EXPECT_EQ(L10n::localization(), c.localization) << c.person;
  }
}

TEST_F(L10nTest, DisplayLooksUpTheInterfaceLanguage) {
  // Tables are keyed by language, then by the English text itself, so English needs no table.
  L10n::setTables({{"zh-Hans", {{"Start", "开始"}, {"Invalid JSON: %@", "无效的 JSON：%@"}}}});
  L10n::setLanguage("en");
  EXPECT_EQ(L10n::display("Start"), "Start");
  EXPECT_EQ(L10n::display("Invalid JSON: %@", {"oops"}), "Invalid JSON: oops");
  L10n::setLanguage("zh-Hans");
  EXPECT_EQ(L10n::display("Start"), "开始");
  EXPECT_EQ(L10n::display("Invalid JSON: %@", {"oops"}), "无效的 JSON：oops");
  EXPECT_EQ(L10n::display("Write"), "Write");  // no translation: the English text
  EXPECT_EQ(L10n::display(""), "");
  // Values are put in as they are, even when they hold the placeholder.
  EXPECT_EQ(L10n::display("\"%@\" must be %@", {"%@", "x"}), "\"%@\" must be x");
  // The language is named in the call and overrides the zh-Hans set above; zh-Hant has no table
  // here, so the English comes back.
  EXPECT_EQ(L10n::translated("Start", "zh-Hant"), "Start");
  EXPECT_EQ(L10n::translated("Start", "zh-Hans"), "开始");
}

// A space goes in where Han meets Latin letters or digits, and the "#" and "++" of a language's
// name count with it. A period is treated by side: "版本.5" gets a space before it, "v1.中" none
// after it.
TEST(L10n, Spaced) {
  struct Case {
    const char* name;
    std::string in, out;
  } cases[] = {
      {"Latin word between Han", "使用Vesk打开", "使用 Vesk 打开"},
      {"digits", "共3个", "共 3 个"},
      {"Han before a period", "版本.5", "版本 .5"},
      {"period before Han stays", "v1.中", "v1.中"},
      {"C# and C++", "用C#和C++写", "用 C# 和 C++ 写"},
      {"no Han", "plain text, 42.", "plain text, 42."},
      {"punctuation is not Han", "a、b", "a、b"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(L10n::spaced(c.in), c.out) << c.name;
}

// Parts are joined with a space unless the text so far ends in a full-width mark such as "。", "："
// or "」". An empty part adds neither text nor space.
TEST(L10n, Sentences) {
  struct Case {
    const char* name;
    std::vector<std::string> parts;
    std::string out;
  } cases[] = {
      {"two English sentences", {"It ran.", "It stopped."}, "It ran. It stopped."},
      {"after a full stop in Chinese", {"已运行。", "已停止。"}, "已运行。已停止。"},
      {"after a closing corner bracket", {"「好」", "是"}, "「好」是"},
      {"after Han without a closing mark", {"好", "是"}, "好 是"},
      {"after a full-width colon", {"原因：", "无"}, "原因：无"},
      {"empty first part", {"", "Next."}, "Next."},
      {"nothing", {}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(L10n::sentences(c.parts), c.out) << c.name;
}

}  // namespace
}  // namespace l10n_test
}  // namespace vesk
