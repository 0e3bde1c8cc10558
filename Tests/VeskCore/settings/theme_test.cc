/*
 * Checks the theme value type: reaching colours by dotted keys, changing them from typed text, the
 * JSON form, and the built-in themes. Typed changes go through set, which normalises the value or
 * returns a message and leaves the theme alone, while decoding keeps colour strings just as they
 * are written. Later tests cover the four slots a theme can fill, which follow from its brightness
 * and contrast, and the agreement between the built-in names and the default settings. One test
 * changes the process-wide ICU locale and has to put it back.
 */
#include "VeskCore/settings/theme.h"

#include <gtest/gtest.h>

#include <unicode/locid.h>

#include "VeskCore/settings/vesk_settings.h"

namespace vesk {

// Lets GoogleTest print a slot as its word in failure messages. It stands outside the test
// namespaces so that argument-dependent lookup finds it.
void PrintTo(const ThemeSlot& slot, std::ostream* out) { *out << slot.rawValue(); }

namespace theme_test {
namespace {

// Joins the keys just as the error message for an unknown colour does, so the expected text
// follows the key list.
std::string allKeys() {
  std::string out;
  for (const auto& key : Theme::colorKeys()) out += (out.empty() ? "" : ", ") + key;
  return out;
}

TEST(Theme, ColorKeys) {
  const auto& keys = Theme::colorKeys();
  // Four terminal colours, 16 ANSI entries and 11 editor colours. ANSI entry n therefore sits at
  // index 4 + n, and the editor keys start at 20.
  ASSERT_EQ(keys.size(), 31u);
  EXPECT_EQ(keys[0], "terminal.background");
  EXPECT_EQ(keys[4], "terminal.black");
  EXPECT_EQ(keys[19], "terminal.brightWhite");
  EXPECT_EQ(keys[20], "editor.background");
  EXPECT_EQ(keys[30], "editor.attribute");
  // Every key reads back what the built-in holds there.
  Theme theme = Theme::veskDark();
  for (const auto& key : keys) EXPECT_TRUE(theme.color(key)) << key;
}

struct KeyCase {
  const char* name;
  const char* key;
  const char* reads;  // nullptr: names no colour
};

class ThemeColorKey : public ::testing::TestWithParam<KeyCase> {};

TEST_P(ThemeColorKey, Resolves) {
  const KeyCase& c = GetParam();
  Theme theme = Theme::veskDark();
  auto read = theme.color(c.key);
  if (!c.reads) {
    EXPECT_FALSE(read) << *read;
    Theme before = theme;
    // Setting an unknown key is silently ignored; it reports nothing, so the whole theme is
    // compared.
    theme.setColor(c.key, "#123456");
    EXPECT_EQ(theme, before);
    return;
  }
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, c.reads);
  // Writing must accept the same spelling as reading and reach the same field.
  theme.setColor(c.key, "#123456");
  EXPECT_EQ(theme.color(c.key), "#123456");
}

// ANSI names and editor fields match in any letter case, while group names and the other terminal
// fields must be exact. ANSI entries can also be numbers from 0 to 15, with a plus sign or leading
// zero: terminal.9 and terminal.brightRed are the same entry, 8 + 1. Dots at the very start are
// dropped, but a second dot after the group is not.
INSTANTIATE_TEST_SUITE_P(
    Cases, ThemeColorKey,
    ::testing::Values(KeyCase{"TerminalBackground", "terminal.background", "#1c1c1e"},
                      KeyCase{"AnsiName", "terminal.red", "#ff6b6b"},
                      KeyCase{"AnsiNameAnyCase", "terminal.BrightRed", "#ff8585"},
                      KeyCase{"AnsiNameLower", "terminal.brightred", "#ff8585"},
                      KeyCase{"AnsiNumber", "terminal.9", "#ff8585"}, KeyCase{"AnsiPlusSign", "terminal.+3", "#e5c07b"},
                      KeyCase{"AnsiLeadingZero", "terminal.03", "#e5c07b"},
                      KeyCase{"LeadingDots", "..terminal.red", "#ff6b6b"},
                      KeyCase{"EditorAnyCase", "editor.KEYWORD", "#c791eb"},
                      KeyCase{"EditorBackground", "editor.Background", "#1e1e1e"},
                      KeyCase{"AnsiSixteen", "terminal.16", nullptr}, KeyCase{"AnsiNegative", "terminal.-1", nullptr},
                      KeyCase{"AnsiDoubleSign", "terminal.--3", nullptr},
                      KeyCase{"TerminalFieldCase", "terminal.Cursor", nullptr},
                      KeyCase{"GroupCase", "Editor.keyword", nullptr}, KeyCase{"GroupOnly", "terminal", nullptr},
                      KeyCase{"GroupAndDot", "terminal.", nullptr}, KeyCase{"ExtraDot", "terminal..red", nullptr},
                      KeyCase{"Accent", "accent", nullptr}, KeyCase{"UnknownGroup", "window.red", nullptr}),
    [](const auto& c) { return std::string(c.param.name); });

TEST(Theme, ShortAnsiListHasNoEntryPastItsEnd) {
  Theme theme = Theme::veskDark();
  theme.terminal.ansi.resize(4);
  EXPECT_FALSE(theme.color("terminal.white"));
  // White is entry 7 and the list has only 4. The call returns an error message and must not
  // lengthen the list to make room.
  EXPECT_TRUE(theme.set("terminal.7", "#fff"));
  EXPECT_EQ(theme.terminal.ansi.size(), 4u);
}

TEST(Theme, SetColorsAndAccent) {
  Theme theme = Theme::veskDark();
  // No value means success; otherwise the result is the message. Each short digit is doubled and
  // lower-cased, so F00 becomes ff0000.
  EXPECT_EQ(theme.set("terminal.red", "#F00"), std::nullopt);
  EXPECT_EQ(theme.terminal.ansi[1], "#ff0000");
  // Spaces around a colour are dropped, the hash is added, and the last two digits stay as alpha.
  EXPECT_EQ(theme.set("terminal.9", " 0a0b0c80 "), std::nullopt);
  EXPECT_EQ(theme.terminal.ansi[9], "#0a0b0c80");

  EXPECT_EQ(theme.set("accent", "Pink"), std::nullopt);
  EXPECT_EQ(theme.accent, ThemeAccent::pink);
  for (const char* none : {"MAC", "none", "system", ""}) {
    // Set anew in each round, so that clearing it can be seen every time.
    theme.accent = ThemeAccent::green;
    EXPECT_EQ(theme.set("accent", none), std::nullopt) << none;
    EXPECT_EQ(theme.accent, std::nullopt) << none;
  }

  const Theme before = theme;
  const std::string accentMessage =
      "The accent is one of the Mac's: mac, blue, purple, pink, red, orange, yellow, green, graphite";
  EXPECT_EQ(theme.set("accent", "teal"), accentMessage);
  // Unlike a colour, an accent is not trimmed: the leading space makes it an unknown word.
  EXPECT_EQ(theme.set("accent", " pink"), accentMessage);
  // The key accent must be lower case. With a capital it is looked up as a colour and gets that
  // message instead.
  EXPECT_EQ(theme.set("Accent", "pink"), "There's no color called Accent. Colors: " + allKeys());
  auto unknown = theme.set("terminal.16", "#fff");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->rfind("There's no color called terminal.16. Colors: terminal.background, terminal.foreground", 0), 0u);
  EXPECT_EQ(*unknown, "There's no color called terminal.16. Colors: " + allKeys());
  EXPECT_EQ(theme.set("editor.string", "green"), "green isn't a color. Use a hex color like #1e1e2e.");
  EXPECT_EQ(theme, before);
}

TEST(Theme, JSONForm) {
  Theme theme = Theme::veskPinkDark();
  JSONValue json = theme.json();
  EXPECT_EQ(*json["accent"]->stringValue(), "pink");
  EXPECT_EQ(*json["source"]->stringValue(), "Vesk");
  // The four single colours plus the ANSI list, which counts as one member.
  EXPECT_EQ(json["terminal"]->objectValue().size(), 5u);
  EXPECT_EQ(json["editor"]->objectValue().size(), 11u);
  // An absent accent is left out of the object, not written as null.
  EXPECT_EQ(Theme::veskDark().json()["accent"], nullptr);

  const std::string text = theme.encoded();
  EXPECT_EQ(text.find("\\/"), std::string::npos);
  EXPECT_LT(text.find("\"accent\""), text.find("\"editor\""));  // sorted keys
  EXPECT_NE(text.find('\n'), std::string::npos);                // pretty
  EXPECT_EQ(Theme::decodeText(text), theme);

  Theme plain = theme;
  // The slash shows that the writer doesn't escape it; the first theme has none in its source.
  plain.source = "some/where";
  plain.accent.reset();
  EXPECT_NE(plain.encoded().find("\"some/where\""), std::string::npos);
  EXPECT_EQ(Theme::decodeText(plain.encoded()), plain);
}

TEST(Theme, DecodingKeepsWhatIsWrittenAndRefusesWhatIsMissing) {
  JSONValue good = Theme::veskLight().json();
  // Decodes a copy of a valid theme with one member replaced, so each refusal below has a single
  // cause.
  auto with = [&](std::string_view key, JSONValue value) {
    JSONValue copy = good;
    copy.mutableObject()->insert_or_assign(std::string(key), std::move(value));
    return Theme::decode(copy);
  };
  // Nulls read as absent, unknown members are ignored, colours and ANSI counts are kept.
  auto nulls = with("accent", nullptr);
  ASSERT_TRUE(nulls);
  EXPECT_FALSE(nulls->accent);
  EXPECT_FALSE(with("source", nullptr)->source);
  EXPECT_TRUE(with("extra", 3));
  // Decoding checks neither the colour text nor the number of ANSI entries, so later users of a
  // theme can't count on 16 readable ones.
  JSONValue odd = good;
  (*odd.mutableObject())["terminal"].mutableObject()->insert_or_assign(
      "ansi", JSONValue(JSONValue::Array{JSONValue("not a colour")}));
  auto oddTheme = Theme::decode(odd);
  ASSERT_TRUE(oddTheme);
  EXPECT_EQ(oddTheme->terminal.ansi, std::vector<std::string>{"not a colour"});

  EXPECT_FALSE(with("accent", "teal"));
  // A file must spell the accent exactly, although set accepts Pink.
  EXPECT_FALSE(with("accent", "Pink"));
  EXPECT_FALSE(with("name", 3));
  EXPECT_FALSE(with("terminal", "dark"));
  JSONValue missing = good;
  (*missing.mutableObject())["editor"].mutableObject()->erase("attribute");
  // One missing editor colour refuses the whole theme; no default is filled in.
  EXPECT_FALSE(Theme::decode(missing));
  EXPECT_FALSE(Theme::decodeText("[]"));
  EXPECT_FALSE(Theme::decodeText("{"));
}

TEST(Theme, IsDark) {
  EXPECT_TRUE(Theme::veskDark().isDark());
  EXPECT_FALSE(Theme::veskLight().isDark());
  Theme unreadable = Theme::veskLight();
  // Brightness goes by the editor background alone, since this one change turns a light theme
  // dark. A colour that can't be read counts as dark.
  unreadable.editor.background = "paper";
  EXPECT_TRUE(unreadable.isDark());
}

TEST(ThemeSlot, Words) {
  std::vector<std::string> rows;
  for (ThemeSlot slot : ThemeSlot::allCases()) {
    // One row per slot ties its word, settings key, title and brightness together, and the
    // comparison below fixes the order as well.
    rows.push_back(std::string(slot.rawValue()) + "|" + std::string(slot.settingKey()) + "|" +
                   std::string(slot.title()) + "|" + (slot.isDark() ? "dark" : "light"));
    EXPECT_EQ(ThemeSlot::make(slot.rawValue()), slot);
  }
  EXPECT_EQ(rows, (std::vector<std::string>{"dark|theme.dark|Dark|dark", "light|theme.light|Light|light",
                                            "highContrastDark|theme.highContrastDark|High Contrast Dark|dark",
                                            "highContrastLight|theme.highContrastLight|High Contrast Light|light"}));
  EXPECT_FALSE(ThemeSlot::make("Dark"));
  // The first argument says dark, the second high contrast.
  EXPECT_EQ(ThemeSlot::current(true, false), ThemeSlot::dark);
  EXPECT_EQ(ThemeSlot::current(false, false), ThemeSlot::light);
  EXPECT_EQ(ThemeSlot::current(true, true), ThemeSlot::highContrastDark);
  EXPECT_EQ(ThemeSlot::current(false, true), ThemeSlot::highContrastLight);
}

TEST(ThemeSlot, Natural) {
  auto theme = [](const char* name, const char* background, const char* foreground) {
    Theme t = Theme::veskDark();
    t.name = name;
    t.editor.background = background;
    t.editor.foreground = foreground;
    return t;
  };
  EXPECT_EQ(ThemeSlot::natural(theme("A", "#1e1e1e", "#dfdfdf")), ThemeSlot::dark);
  EXPECT_EQ(ThemeSlot::natural(theme("A", "#ffffff", "#262626")), ThemeSlot::light);
  // Black and white have the widest contrast possible and count as high contrast without the name
  // saying so, while #262626 on white above does not.
  EXPECT_EQ(ThemeSlot::natural(theme("A", "#000000", "#ffffff")), ThemeSlot::highContrastDark);
  EXPECT_EQ(ThemeSlot::natural(theme("My High Contrast Dusk", "#1e1e1e", "#dfdfdf")), ThemeSlot::highContrastDark);
  EXPECT_EQ(ThemeSlot::natural(theme("my HIGH CONTRAST day", "#ffffff", "#262626")), ThemeSlot::highContrastLight);
  // Unreadable colours: a black background with a white foreground.
  EXPECT_EQ(ThemeSlot::natural(theme("A", "x", "y")), ThemeSlot::highContrastDark);

  // The name is compared by the person's locale: a Turkish dotted capital İ is no "i".
  UErrorCode status = U_ZERO_ERROR;
  // The default locale belongs to the whole process. It is saved so that later tests don't run
  // under Turkish rules.
  icu::Locale saved = icu::Locale::getDefault();
  icu::Locale::setDefault(icu::Locale("tr", "TR"), status);
  EXPECT_EQ(ThemeSlot::natural(theme("HIGH CONTRAST", "#1e1e1e", "#dfdfdf")), ThemeSlot::dark);
  icu::Locale::setDefault(saved, status);
  EXPECT_EQ(ThemeSlot::natural(theme("HIGH CONTRAST", "#1e1e1e", "#dfdfdf")), ThemeSlot::highContrastDark);
}

TEST(BuiltInThemes, TheSix) {
  std::vector<std::string> names;
  for (const Theme& t : Theme::builtIns()) {
    names.push_back(t.name);
    EXPECT_EQ(t.source, "Vesk");
    EXPECT_EQ(t.terminal.ansi.size(), 16u);
    EXPECT_TRUE(t.isBuiltIn());
    // A built-in must have readable colours throughout, which decoding alone would not ensure.
    for (const auto& key : Theme::colorKeys()) EXPECT_TRUE(ThemeColor::parse(*t.color(key))) << t.name << " " << key;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"System Dark", "System Light", "Vesk Pink Dark", "Vesk Pink Light",
                                             "High Contrast Dark", "High Contrast Light"}));
  EXPECT_EQ(Theme::veskPinkDark().accent, ThemeAccent::pink);
  EXPECT_EQ(Theme::veskPinkLight().accent, ThemeAccent::pink);
  EXPECT_FALSE(Theme::veskDark().accent);

  // The accent changes no colour.
  EXPECT_EQ(Theme::veskPinkDark().terminal, Theme::veskDark().terminal);
  EXPECT_EQ(Theme::veskPinkLight().editor, Theme::veskLight().editor);
  EXPECT_EQ(Theme::veskLight().terminal.ansi[7], "#6e6e73");
  EXPECT_EQ(Theme::veskHighContrastLight().terminal.selection, "#0050e04d");

  EXPECT_EQ(ThemeSlot::natural(Theme::veskDark()), ThemeSlot::dark);
  EXPECT_EQ(ThemeSlot::natural(Theme::veskPinkLight()), ThemeSlot::light);
  EXPECT_EQ(ThemeSlot::natural(Theme::veskHighContrastDark()), ThemeSlot::highContrastDark);
  EXPECT_EQ(ThemeSlot::natural(Theme::veskHighContrastLight()), ThemeSlot::highContrastLight);
}

TEST(BuiltInThemes, StandardBuilder) {
  Theme mine = Theme::vesk(true, "Mine", ThemeAccent::green);
  EXPECT_EQ(mine.name, "Mine");
  EXPECT_EQ(mine.accent, ThemeAccent::green);
  EXPECT_EQ(mine.source, "Vesk");
  EXPECT_EQ(mine.terminal, Theme::veskDark().terminal);
  EXPECT_EQ(mine.editor, Theme::veskDark().editor);
  Theme plain = Theme::vesk(true, "Mine");
  plain.accent = ThemeAccent::green;
  // The accent argument does no more than set the field: adding it afterwards gives an equal
  // theme.
  EXPECT_EQ(plain, mine);

  Theme renamed = Theme::veskDark();
  renamed.name = "system dark";
  // The name is compared with its letter case here, whereas the theme library finds a built-in in
  // any case.
  EXPECT_FALSE(renamed.isBuiltIn());
  EXPECT_FALSE(renamed.isVeskStandard());
  EXPECT_TRUE(Theme::veskHighContrastDark().isBuiltIn());
  // The high contrast themes are built in but not standard; the pink ones are both.
  EXPECT_FALSE(Theme::veskHighContrastDark().isVeskStandard());
  EXPECT_TRUE(Theme::veskPinkLight().isVeskStandard());
}

TEST(BuiltInThemes, DefaultNamesAgreeWithTheSettings) {
  const VeskSettings defaults;
  const std::string file = VeskSettings::defaultFileContents();
  for (ThemeSlot slot : ThemeSlot::allCases()) {
    EXPECT_EQ(Theme::defaultName(slot), defaults.themeName(slot)) << slot.rawValue();
    // The search is for exact text, including the single space after the colon, so a change in the
    // layout of the default file fails here too.
    const std::string line = "\"" + std::string(slot.settingKey()) + "\": \"" + Theme::defaultName(slot) + "\"";
    EXPECT_NE(file.find(line), std::string::npos) << line;
  }
  EXPECT_EQ(Theme::defaultName(ThemeSlot::dark), Theme::veskDark().name);
  EXPECT_EQ(Theme::defaultName(ThemeSlot::highContrastLight), Theme::veskHighContrastLight().name);
}

}  // namespace
}  // namespace theme_test
}  // namespace vesk
