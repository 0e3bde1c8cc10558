/*
 * Checks how editor colour themes in VS Code's JSON form, and the TextMate token files they refer
 * to, become a Vesk theme. A theme's text is read with the files it includes, whose values lie
 * beneath its own; the type or the background then picks the dark or light Vesk theme as a base.
 * Named colours and token rules fill that base, and what they leave open is derived or stays as it
 * was. The later tests take the steps apart: the depth of includes, the parsing of token rules,
 * and the choice of the rule that colours a token.
 */
#include "VeskCore/settings/code_theme_import.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "support/expected_error.h"

namespace vesk {
namespace code_theme_import_test {
namespace {

namespace fs = std::filesystem;
using ThemeImport::TokenRule;

const fs::path kFixtures = fs::path(VESK_TEST_FIXTURES) / "themes";

// "Given" is the name used when the text has none. Without a folder, relative includes and token
// files cannot be followed.
tl::expected<Theme, ThemeImport::Failure> code(std::string_view text, std::optional<fs::path> folder = std::nullopt) {
  return ThemeImport::vsCode(text, "Given", folder);
}

TEST(CodeThemeImport, RealIncludeChain) {
  // 2026-dark.json includes dark_modern.json, dark_plus.json and dark_vs.json in turn.
  auto theme = ThemeImport::read(kFixtures / "theme-defaults/themes/2026-dark.json");
  ASSERT_TRUE(theme) << test::errorOf(theme).description();
  EXPECT_EQ(theme->name, "2026 Dark");
  EXPECT_EQ(theme->source, "VS Code");
  // The import leaves the accent unset.
  EXPECT_FALSE(theme->accent);
  EXPECT_EQ(theme->editor, (Theme::EditorColors{"#121314", "#bbbebf", "#bbbebf", "#276782dd", "#8b949e", "#a5d6ff",
                                                "#b5cea8", "#c586c0", "#d2a8ff", "#4ec9b0", "#9cdcfe"}));
  EXPECT_EQ(theme->terminal.background, "#191a1b");
  EXPECT_EQ(theme->terminal.foreground, "#cccccc");  // from dark_modern.json, two files down
  EXPECT_EQ(theme->terminal.cursor, "#bfbfbf");
  EXPECT_EQ(theme->terminal.selection, "#3994bc33");
  // The chain names no terminal palette, so all sixteen colours are those of the dark base.
  EXPECT_EQ(theme->terminal.ansi, Theme::veskDark().terminal.ansi);
  EXPECT_TRUE(theme->isDark());

  // Without its folder nothing is included, and the top file alone still reads.
  auto alone = ThemeImport::vsCode(test::readFile(kFixtures / "theme-defaults/themes/2026-dark.json"), "Alone");
  ASSERT_TRUE(alone);
  // Without dark_modern.json there is no terminal foreground, so the editor's foreground serves;
  // with the chain it was #cccccc.
  EXPECT_EQ(alone->terminal.foreground, "#bbbebf");
  // With the chain, number was #b5cea8 and keyword #c586c0: rules of included files had won over
  // the top file's own.
  EXPECT_EQ(alone->editor.number, "#79c0ff");
  EXPECT_EQ(alone->editor.keyword, "#ff7b72");
}

TEST(CodeThemeImport, RealThemeWithoutType) {
  auto plus = ThemeImport::read(kFixtures / "theme-defaults/themes/dark_plus.json");
  ASSERT_TRUE(plus) << test::errorOf(plus).description();
  EXPECT_EQ(plus->name, "Dark+");
  EXPECT_EQ(plus->editor.background, "#1e1e1e");
  EXPECT_EQ(plus->editor.selection, "#d4d4d440");
  EXPECT_EQ(plus->editor.function, "#dcdcaa");
  EXPECT_EQ(plus->editor.comment, "#6a9955");

  auto red = ThemeImport::read(kFixtures / "theme-red/themes/Red-color-theme.json");
  ASSERT_TRUE(red) << test::errorOf(red).description();
  EXPECT_EQ(red->name, "Red");
  EXPECT_EQ(red->editor.background, "#390000");
  EXPECT_EQ(red->editor.comment, "#e7c0c0");  // "#e7c0c0ff" in normal form
  EXPECT_EQ(red->editor.keyword, "#f12727");
  EXPECT_EQ(red->editor.type, "#fec758");
}

TEST(CodeThemeImport, TextMateTokenColorsFile) {
  test::TempDir dir;
  // Copied next to the wrapper, because "./Solarized-dark.tmTheme" is resolved against the
  // wrapper's folder.
  fs::copy_file(kFixtures / "textmate/solarized-dark.tmTheme", dir / "Solarized-dark.tmTheme");
  const std::string wrapper = R"({
    // the token colours live in a TextMate theme
    "type": "dark",
    "tokenColors": "./Solarized-dark.tmTheme",
  })";
  auto theme = ThemeImport::read(dir.write("solarized-dark-color-theme.json", wrapper));
  ASSERT_TRUE(theme) << test::errorOf(theme).description();
  // The wrapper has no name, so the file name gives it: "solarized-dark-color-theme" loses its
  // ending and becomes "Solarized Dark".
  EXPECT_EQ(theme->name, "Solarized Dark");
  // The rule without a scope gives the foreground.
  EXPECT_EQ(theme->editor.foreground, "#93a1a1");
  EXPECT_EQ(theme->editor.cursor, "#93a1a1");
  EXPECT_EQ(theme->terminal.foreground, "#93a1a1");
  // The wrapper has no colors, so this is the background a dark theme starts from.
  EXPECT_EQ(theme->editor.background, "#1e1e1e");
  // The fourth colour, the selection, is the foreground #93a1a1 with the alpha 40 added.
  EXPECT_EQ(theme->editor, (Theme::EditorColors{"#1e1e1e", "#93a1a1", "#93a1a1", "#93a1a140", "#657b83", "#2aa198",
                                                "#d33682", "#859900", "#268bd2", "#cb4b16", "#93a1a1"}));

  fs::copy_file(kFixtures / "textmate/red.tmTheme", dir / "red.tmTheme");
  // A bare file name works like one with "./" in front.
  auto red = code(R"({"tokenColors": "red.tmTheme"})", dir.path());
  ASSERT_TRUE(red);
  EXPECT_EQ(red->editor.string, "#cd8d8d");
  EXPECT_EQ(red->editor.function, "#fec758");

  // Not followed without a folder; a JSON file in its place, or none, is passed over.
  auto noFolder = code(wrapper);
  // With the token file out of reach and no colors, nothing is left to make a theme of.
  ASSERT_FALSE(noFolder);
  EXPECT_EQ(test::errorOf(noFolder).description(), "This JSON isn't a color theme: it has no colors or tokenColors.");
  // Its rule would turn comments #ff0000 if the file were read as JSON, which the check below
  // would notice.
  dir.write("json.tmTheme", R"({"settings": [{"scope": "comment", "settings": {"foreground": "#ff0000"}}]})");
  for (const char* file : {"json.tmTheme", "missing.tmTheme"}) {
    // The one colour keeps the theme valid, so the token file's absence is all that is tested.
    auto passedOver = code(std::string(R"({"colors": {"editor.background": "#000"}, "tokenColors": ")") + file + "\"}",
                           dir.path());
    ASSERT_TRUE(passedOver) << file;
    EXPECT_EQ(passedOver->editor.comment, Theme::veskDark().editor.comment);
  }
}

TEST(CodeThemeImport, DarkOrLight) {
  struct Case {
    const char* text;
    bool dark;
  };
  // The type goes before the background and its case does not matter: "hc-light" on #000000 is
  // light, "vs-dark" on #ffffff is dark. Without a type the brightness of editor.background
  // decides; without that too, the theme is dark, and the unknown key "x" has no say.
  for (const Case& c : {Case{R"({"type": "hc-light", "colors": {"editor.background": "#000000"}})", false},
                        Case{R"({"type": "Light", "colors": {"x": "#000"}})", false},
                        Case{R"({"type": "vs", "colors": {"x": "#000"}})", false},
                        Case{R"({"type": "vs-dark", "colors": {"editor.background": "#ffffff"}})", true},
                        Case{R"({"type": "hc-black", "colors": {"x": "#000"}})", true},
                        Case{R"({"type": "dark", "colors": {"x": "#000"}})", true},
                        Case{R"({"colors": {"editor.background": "#ffffff"}})", false},
                        Case{R"({"colors": {"editor.background": "#1e1e1e"}})", true},
                        Case{R"({"colors": {"x": "#fff"}})", true}}) {
    auto theme = code(c.text);
    ASSERT_TRUE(theme) << c.text;
    // No case sets a palette or a comment colour, so these two show which base was taken.
    const Theme& base = c.dark ? Theme::veskDark() : Theme::veskLight();
    EXPECT_EQ(theme->terminal.ansi, base.terminal.ansi) << c.text;
    EXPECT_EQ(theme->editor.comment, base.editor.comment) << c.text;
  }
  auto light = code(R"({"type": "light", "colors": {"x": "#000"}})");
  ASSERT_TRUE(light);
  // With no editor colours given, a light theme gets black on white, and the selection is that
  // black with alpha 40.
  EXPECT_EQ(light->editor.background, "#ffffff");
  EXPECT_EQ(light->editor.foreground, "#000000");
  EXPECT_EQ(light->editor.selection, "#00000040");
}

class IncludeChain : public ::testing::Test {
 protected:
  // file n sets "n" to its own colour and includes file n + 1.
  void SetUp() override {
    // Seven files, more than are followed, so the limit is reached before the chain ends.
    for (int n = 0; n <= 6; ++n) {
      std::string text = "{\"colors\": {\"" + std::to_string(n) + "\": \"#00000" + std::to_string(n) + "\"}";
      // No folder "sub" is created, so the system could not open this path as written; the
      // importer has to shorten "./sub/../f1.json" to "f1.json" first.
      if (n < 6) text += ", \"include\": \"./sub/../f" + std::to_string(n + 1) + ".json\"";
      dir_.write("f" + std::to_string(n) + ".json", text + "}");
    }
  }
  test::TempDir dir_;
};

TEST_F(IncludeChain, FollowedFourFilesDeep) {
  // The depth starts at 0 for the text itself.
  auto parts = ThemeImport::vsCodeParts(test::readFile(dir_ / "f0.json"), dir_.path(), 0);
  ASSERT_TRUE(parts);
  std::vector<std::string> keys;
  for (const auto& [key, value] : parts->colors) keys.push_back(key);
  // f0 and the four files below it count. f5 is left out without an error, so a chain that is too
  // long, or a circle, still ends.
  EXPECT_EQ(keys, (std::vector<std::string>{"0", "1", "2", "3", "4"}));
}

TEST(CodeThemeImport, IncludesOverrideAndFail) {
  test::TempDir dir;
  dir.write("base.json", R"({
    "type": "light", "name": "Base",
    "colors": {"editor.background": "#111111", "editor.foreground": "#222222"},
    "tokenColors": [{"scope": "comment", "settings": {"foreground": "#aaaaaa"}}]
  })");
  // The included file is laid down first and this text over it, so its background replaces #111111
  // while the foreground #222222 stays.
  auto theme = code(R"({"include": "base.json", "colors": {"editor.background": "#333333"},
    "tokenColors": [{"scope": "comment", "settings": {"foreground": "#bbbbbb"}}]})",
                    dir.path());
  ASSERT_TRUE(theme);
  EXPECT_EQ(theme->name, "Given");  // an included name is not used
  EXPECT_EQ(theme->editor.background, "#333333");
  EXPECT_EQ(theme->editor.foreground, "#222222");
  EXPECT_EQ(theme->editor.comment, "#bbbbbb");                             // later rule wins the tie
  // The type in base.json goes before the dark background #333333, which alone would have made the
  // theme dark.
  EXPECT_EQ(theme->terminal.ansi, Theme::veskLight().terminal.ansi);       // included type

  auto missing = code(R"({"include": "nowhere.json", "colors": {"editor.background": "#333333"}})", dir.path());
  // An include that is not there is passed over, unlike the one below, which exists but cannot be
  // read and fails the whole import.
  ASSERT_TRUE(missing);

  dir.write("broken.json", "{ not json");
  auto broken = code(R"({"include": "broken.json", "colors": {"editor.background": "#333333"}})", dir.path());
  ASSERT_FALSE(broken);
  EXPECT_EQ(test::errorOf(broken).description(), "This isn't JSON a color theme could be read from.");
}

TEST(CodeThemeImport, ColoursTokensAndTerminal) {
  auto theme = code(R"({
    "name": "Harbor", // named here
    "colors": {
      "editor.background": "#102030",
      "editor.selectionBackground": "#FFFFFF80",
      "terminal.ansiRed": "#ff0000",
      "terminal.ansiBrightBlack": "#808080",
      "terminal.background": 12,
      "editorCursor.foreground": "orange",
      /* block comment */
    },
    "tokenColors": [
      {"settings": {"foreground": "#eeeeee"}},
      {"scope": "comment, string", "settings": {"foreground": "#00ff00"}},
      {"scope": ["source.js keyword", "-keyword", "keyword.control.flow"], "settings": {"foreground": "#ff00ff"}},
      {"scope": "entity.name.function", "settings": {"fontStyle": "bold"}},
      {"scope": "entity.name.type", "settings": {"foreground": "none"}},
    ],
  })");
  ASSERT_TRUE(theme) << test::errorOf(theme).description();
  EXPECT_EQ(theme->name, "Harbor");
  EXPECT_EQ(theme->editor.foreground, "#eeeeee");  // from the global rule
  EXPECT_EQ(theme->editor.cursor, "#eeeeee");      // "orange" is no colour
  // Colours are put in lower case; an alpha other than ff is kept.
  EXPECT_EQ(theme->editor.selection, "#ffffff80");
  EXPECT_EQ(theme->editor.comment, "#00ff00");
  // One scope string may hold several selectors, split at commas.
  EXPECT_EQ(theme->editor.string, "#00ff00");
  // None of the three selectors fits: "source.js keyword" asks for a parent scope, "-keyword"
  // excludes, and "keyword.control.flow" is more specific than what is looked up. The base colour
  // stays.
  EXPECT_EQ(theme->editor.keyword, Theme::veskDark().editor.keyword);
  // A rule with a font style alone gives no colour, and neither does the "none" on the next line,
  // so both keep the base's.
  EXPECT_EQ(theme->editor.function, Theme::veskDark().editor.function);
  EXPECT_EQ(theme->editor.type, Theme::veskDark().editor.type);
  // The number 12 is no colour, so the terminal takes the editor's background.
  EXPECT_EQ(theme->terminal.background, "#102030");
  // The palette holds the eight normal colours at 0 to 7 and their bright forms at 8 to 15, so red
  // is 1 and bright red 9.
  EXPECT_EQ(theme->terminal.ansi[1], "#ff0000");
  EXPECT_EQ(theme->terminal.ansi[8], "#808080");
  // Bright red is not copied from the #ff0000 above: one bright colour in the theme is enough for
  // the missing ones to come from the base.
  EXPECT_EQ(theme->terminal.ansi[9], Theme::veskDark().terminal.ansi[9]);  // a bright colour was given

  // A list with one element that is not an object is ignored whole.
  auto ignored = code(R"({"colors": {"x": "#000"}, "tokenColors": [{"scope": "comment", "settings": {"foreground": "#00ff00"}}, 3]})");
  ASSERT_TRUE(ignored);
  EXPECT_EQ(ignored->editor.comment, Theme::veskDark().editor.comment);

  // Eight normal colours serve for the bright half.
  auto eight = code(R"({"colors": {"terminal.ansiBlue": "#0000ff"}})");
  ASSERT_TRUE(eight);
  // Blue is 4, so its bright form is 4 + 8 = 12, copied because the theme names no bright colour.
  EXPECT_EQ(eight->terminal.ansi[12], "#0000ff");
}

TEST(CodeThemeImport, Failures) {
  // A list and a string are valid JSON, yet fail like broken text, since a theme has to be an
  // object.
  for (const char* text : {"[1, 2]", "{", "\"text\"", ""}) {
    auto failed = code(text);
    ASSERT_FALSE(failed) << text;
    EXPECT_EQ(test::errorOf(failed).description(), "This isn't JSON a color theme could be read from.") << text;
  }
  // These are objects but yield nothing usable: "red" and 3 are not colours, and the token file
  // has no folder to be found in.
  for (const char* text : {R"({"name": "Only", "type": "dark"})", R"({"colors": {"a": "red", "b": 3}})",
                           R"({"tokenColors": "x.tmTheme"})"}) {
    auto failed = code(text);
    ASSERT_FALSE(failed) << text;
    EXPECT_EQ(test::errorOf(failed).description(), "This JSON isn't a color theme: it has no colors or tokenColors.");
  }
  // A trailing comma after a comment no longer makes a valid theme unreadable.
  EXPECT_TRUE(code("{\"colors\": {\"editor.background\": \"#000\", // last\n}}"));
}

TEST(CodeThemeImport, TokenRules) {
  JSONValue list = *JSONValue::decode(R"([
    {"scope": " comment , ,string\t", "settings": {"foreground": "#ABC"}},
    {"scope": ["a, b", " c "], "settings": {"foreground": 3}},
    {"scope": ["a", 3]},
    {"scope": 7, "settings": "x"},
    5
  ])");
  // Five elements give four rules: the bare 5 is dropped here, while a whole theme with such an
  // element loses its list. Selectors are trimmed and empty ones left out, and "#ABC" becomes
  // "#aabbcc". One wrong element in a scope list empties it, so the third rule matches nothing. A
  // foreground that is not a string leaves the rule without a colour.
  EXPECT_EQ(ThemeImport::tokenRules(*list.arrayValue()),
            (std::vector<TokenRule>{{{"comment", "string"}, "#aabbcc"}, {{"a", "b", "c"}, std::nullopt}, {{}, std::nullopt},
                                    {{}, std::nullopt}}));
}

// One set of rules and the colour expected for a comment token; the name also becomes the test's
// name.
struct MatchCase {
  const char* name;
  std::vector<TokenRule> rules;
  const char* colour;  // nullptr: no answer
};

class TokenMatch : public ::testing::TestWithParam<MatchCase> {};

TEST_P(TokenMatch, Comment) {
  // The candidates go from the most wanted scope to the plainest, and an earlier one that finds a
  // rule settles the answer.
  auto found = ThemeImport::match({"comment.line.double-slash", "comment.block", "comment"}, GetParam().rules);
  if (!GetParam().colour) {
    // The message is evaluated only when the check fails, and then there is a colour to read.
    EXPECT_FALSE(found) << *found;
  } else {
    EXPECT_EQ(found, GetParam().colour);
  }
}

// A selector fits a candidate when it equals it or is its beginning up to a dot, so "comm" does
// not fit "comment". In the first case "comment" already fits the first candidate and gives #1;
// "comment.block" is longer but fits only the second, which is not reached. Within one candidate
// the longer selector wins, and between equals the later rule. In the last case nothing fits the
// first candidate, so the second gives #1.
INSTANTIATE_TEST_SUITE_P(
    Cases, TokenMatch,
    ::testing::Values(MatchCase{"ShorterPrefixWinsOnFirstCandidate", {{{"comment"}, "#1"}, {{"comment.block"}, "#2"}}, "#1"},
                      MatchCase{"LongerSelectorWins", {{{"comment.line"}, "#1"}, {{"comment"}, "#2"}}, "#1"},
                      MatchCase{"LaterWinsTie", {{{"comment"}, "#1"}, {{"comment"}, "#2"}}, "#2"},
                      MatchCase{"LaterSelectorOfOneRule", {{{"comment", "comment"}, "#1"}}, "#1"},
                      MatchCase{"TooSpecific", {{{"comment.line.double-slash.js"}, "#1"}}, nullptr},
                      MatchCase{"NotADotBoundary", {{{"comm"}, "#1"}, {{"comment.lin"}, "#2"}}, nullptr},
                      MatchCase{"DescendantAndExclusion", {{{"source.js comment", "-comment"}, "#1"}}, nullptr},
                      MatchCase{"NoForeground", {{{"comment"}, std::nullopt}}, nullptr},
                      MatchCase{"LaterCandidate", {{{"comment.block"}, "#1"}}, "#1"}),
    [](const auto& c) { return std::string(c.param.name); });

}  // namespace
}  // namespace code_theme_import_test
}  // namespace vesk
