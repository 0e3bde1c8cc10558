/*
 * Feeds iTerm2 presets, VS Code themes and Ghostty text to the importer and checks the names,
 * colours and error messages that come out. Presets are built in memory with libplist, and their
 * bytes go either straight to the reader for one format or into a temporary file for read, which
 * has to work out the format first. Colours that a source leaves out are compared with the
 * built-in dark or light theme, so a change to those built-ins moves the expected values along
 * with it.
 */
#include "VeskCore/settings/theme_import.h"

#include <cstdlib>
#include <memory>

#include <gtest/gtest.h>
#include <plist/plist.h>

#include "support/temp_dir.h"
#include "support/expected_error.h"

namespace vesk {
namespace theme_import_test {
namespace {

namespace fs = std::filesystem;

// An iTerm2 colour preset made with libplist, as XML or as a binary property list.
class Preset {
 public:
  Preset() : root_(plist_new_dict(), plist_free) {}

  // The components are written unchecked, so a test can pass -2 or 7. Every entry has an alpha of
  // 0.5, yet the backgrounds expected below have no alpha digits: the importer must leave it out.
  // The dictionary takes over its nodes, so none is freed here.
  Preset& color(const std::string& key, double red, double green, double blue) {
    plist_t entry = plist_new_dict();
    plist_dict_set_item(entry, "Red Component", plist_new_real(red));
    plist_dict_set_item(entry, "Green Component", plist_new_real(green));
    plist_dict_set_item(entry, "Blue Component", plist_new_real(blue));
    plist_dict_set_item(entry, "Alpha Component", plist_new_real(0.5));
    plist_dict_set_item(entry, "Color Space", plist_new_string("sRGB"));
    plist_dict_set_item(root_.get(), key.c_str(), entry);
    return *this;
  }
  Preset& ansi(int index, double red, double green, double blue) {
    return color("Ansi " + std::to_string(index) + " Color", red, green, blue);
  }
  // Takes over the value, so the caller must not free it. Serves for entries that are incomplete
  // or no colour at all.
  Preset& raw(const std::string& key, plist_t value) {
    plist_dict_set_item(root_.get(), key.c_str(), value);
    return *this;
  }

  std::string xml() const { return text(plist_to_xml); }
  std::string binary() const { return text(plist_to_bin); }

 private:
  // The libplist writer allocates the buffer. The copy goes by the reported length because a
  // binary list can contain zero bytes, and the buffer is freed afterwards.
  std::string text(void (*write)(plist_t, char**, uint32_t*)) const {
    char* bytes = nullptr;
    uint32_t length = 0;
    write(root_.get(), &bytes, &length);
    std::string out(bytes, length);
    std::free(bytes);
    return out;
  }

  // A plist_t is a bare void pointer, hence the explicit deleter; freeing the root frees the whole
  // tree.
  std::unique_ptr<void, void (*)(plist_t)> root_;
};

TEST(ThemeImport, NamesFromFileNames) {
  EXPECT_EQ(ThemeImport::themeName("/x/one-dark-pro-color-theme.json"), "One Dark Pro");
  EXPECT_EQ(ThemeImport::themeName("/x/Solarized_Dark.itermcolors"), "Solarized Dark");
  EXPECT_EQ(ThemeImport::themeName("/x/dracula"), "Dracula");
  EXPECT_EQ(ThemeImport::themeName("/x/tokyo night_storm.conf"), "Tokyo Night Storm");
  // A name that already has a capital keeps its letters, so only the dash changes and dusk stays
  // lower case.
  EXPECT_EQ(ThemeImport::themeName("/x/iTerm-dusk"), "iTerm dusk");
  EXPECT_EQ(ThemeImport::themeName("/x/été-nuit"), "Été Nuit");
}

TEST(ThemeImport, RecognisesTheKindOfFile) {
  test::TempDir dir;
  const std::string preset = Preset().color("Background Color", 0, 0, 0).xml();
  // XML in a .json file still goes to the iTerm2 reader; the file name supplies only the theme's
  // name.
  auto xmlNamedJSON = ThemeImport::read(dir.write("theme.json", preset));
  ASSERT_TRUE(xmlNamedJSON) << test::errorOf(xmlNamedJSON).description();
  EXPECT_EQ(xmlNamedJSON->source, "iTerm2");
  EXPECT_EQ(xmlNamedJSON->name, "Theme");

  auto binary = ThemeImport::read(dir.write("night.bin", Preset().ansi(1, 1, 0, 0).binary()));
  ASSERT_TRUE(binary);
  EXPECT_EQ(binary->source, "iTerm2");

  // The extension decides, whatever the bytes.
  auto extension = ThemeImport::read(dir.write("Odd.ITERMCOLORS", "background = #000000"));
  ASSERT_FALSE(extension);
  EXPECT_EQ(test::errorOf(extension).description(), "This doesn't look like an iTerm2 color preset.");

  auto code = ThemeImport::read(dir.write("dusk.txt", "\n  {\"colors\": {\"editor.background\": \"#101010\"}}"));
  ASSERT_TRUE(code) << test::errorOf(code).description();
  EXPECT_EQ(code->source, "VS Code");
  EXPECT_EQ(code->name, "Dusk");

  // The first three bytes are the UTF-8 byte order mark, which has to be passed over before the
  // brace.
  auto withMark = ThemeImport::read(dir.write("marked.json", "\xEF\xBB\xBF{\"colors\": {\"editor.background\": \"#fff\"}}"));
  ASSERT_TRUE(withMark) << test::errorOf(withMark).description();
  EXPECT_EQ(withMark->source, "VS Code");

  auto ghostty = ThemeImport::read(dir.write("harbor", "background = #102030\n"));
  ASSERT_TRUE(ghostty);
  EXPECT_EQ(ghostty->source, "Ghostty");
  EXPECT_EQ(ghostty->name, "Harbor");

  // Text that fits no other format ends up with the Ghostty reader, so even an empty file gets its
  // message.
  for (const char* text : {"", "just some words\n", "[1, 2]"}) {
    auto other = ThemeImport::read(dir.write("other", text));
    ASSERT_FALSE(other) << text;
    EXPECT_EQ(test::errorOf(other).description(), "This doesn't look like a Ghostty theme: it has no background or palette.");
  }

  auto missing = ThemeImport::read(dir / "nowhere" / "gone.itermcolors");
  ASSERT_FALSE(missing);
  EXPECT_EQ(test::errorOf(missing).description(), "Couldn't read gone.itermcolors.");
  EXPECT_EQ(test::errorOf(missing).shown, "Couldn't read gone.itermcolors.");
  EXPECT_FALSE(ThemeImport::read(dir.path()));
}

TEST(ThemeImport, ITermPresets) {
  // Eight colours serve for the bright half too; the rest comes from the standard dark theme.
  Preset eight;
  // Entry 0 gets red 0, green 0.5 and blue 1. Half of 255 is 127.5, rounded to 128 or hex 80,
  // hence #0080ff below.
  for (int i = 0; i < 8; ++i) eight.ansi(i, i / 7.0, 0.5, 1 - i / 7.0);
  eight.color("Background Color", 0.1, 0.1, 0.1).color("Foreground Color", 0.9, 0.9, 0.9);
  for (const std::string& bytes : {eight.xml(), eight.binary()}) {
    auto theme = ThemeImport::iTerm(bytes, "Eight");
    ASSERT_TRUE(theme);
    EXPECT_EQ(theme->terminal.ansi.size(), 16u);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(theme->terminal.ansi[i + 8], theme->terminal.ansi[i]);
    EXPECT_EQ(theme->terminal.ansi[0], "#0080ff");
    EXPECT_EQ(theme->terminal.background, "#1a1a1a");
    // With no selection or cursor given, both come from the foreground: 0.9 of 255 rounds to 230,
    // or e6, and the selection adds the alpha byte 47.
    EXPECT_EQ(theme->terminal.selection, "#e6e6e647");
    EXPECT_EQ(theme->terminal.cursor, "#e6e6e6");
    EXPECT_EQ(theme->source, "iTerm2");
    EXPECT_FALSE(theme->accent);
  }

  // A light background alone: the standard light ANSI colours, no bright copy.
  auto light = ThemeImport::iTerm(Preset().color("Background Color", 1, 1, 1).xml(), "Paper");
  ASSERT_TRUE(light);
  EXPECT_EQ(light->terminal.ansi, Theme::veskLight().terminal.ansi);
  EXPECT_EQ(light->terminal.foreground, Theme::veskLight().terminal.foreground);

  // Components are clamped; an entry without its blue component counts as absent.
  plist_t partial = plist_new_dict();
  plist_dict_set_item(partial, "Red Component", plist_new_real(1));
  plist_dict_set_item(partial, "Green Component", plist_new_real(1));
  auto clamped = ThemeImport::iTerm(
      Preset().color("Background Color", -2, 0.5, 7).raw("Foreground Color", partial).xml(), "Clamped");
  ASSERT_TRUE(clamped);
  // Red -2 becomes 00, green 0.5 becomes 80 and blue 7 becomes ff.
  EXPECT_EQ(clamped->terminal.background, "#0080ff");
  EXPECT_EQ(clamped->terminal.foreground, Theme::veskDark().terminal.foreground);

  plist_t onlyPartial = plist_new_dict();
  plist_dict_set_item(onlyPartial, "Red Component", plist_new_real(1));
  auto none = ThemeImport::iTerm(Preset().raw("Background Color", onlyPartial).xml(), "None");
  // The property list is readable but yields no complete colour, which has a message of its own.
  ASSERT_FALSE(none);
  EXPECT_EQ(test::errorOf(none).description(), "This iTerm2 file has no colors in it.");

  plist_t list = plist_new_array();
  char* bytes = nullptr;
  uint32_t length = 0;
  plist_to_xml(list, &bytes, &length);
  std::string array(bytes, length);
  std::free(bytes);
  plist_free(list);
  // In turn: a valid list with the wrong root type, XML that breaks off inside a key, and a binary
  // header followed by junk.
  for (const std::string& bad : {array, std::string("<?xml version=\"1.0\"?><plist><dict><key>"), std::string("bplist00junk")}) {
    auto refused = ThemeImport::iTerm(bad, "Bad");
    ASSERT_FALSE(refused);
    EXPECT_EQ(test::errorOf(refused).description(), "This doesn't look like an iTerm2 color preset.");
  }
}

TEST(ThemeImport, PropertyListsTooDeepForTheReader) {
  // Nesting that would exhaust the stack of a recursive reader is refused up front.
  std::string deep = "<?xml version=\"1.0\"?><plist><dict><key>Background Color</key>";
  // Each tag opens one more level and none is closed. Running out of stack would end the whole
  // test program, not just fail this case.
  for (int i = 0; i < 300000; ++i) deep += "<array>";
  auto refused = ThemeImport::iTerm(deep, "Deep");
  ASSERT_FALSE(refused);
  EXPECT_EQ(test::errorOf(refused).description(), "This doesn't look like an iTerm2 color preset.");

  Preset many;
  many.color("Background Color", 0, 0, 0);
  for (int i = 0; i < 5000; ++i) many.raw("k" + std::to_string(i), plist_new_array());
  // The 5000 arrays are empty and sit side by side, yet the binary form is refused while the XML
  // of the same data is read. The binary limit thus doesn't depend on real nesting alone.
  EXPECT_FALSE(ThemeImport::iTerm(many.binary(), "Many"));
  EXPECT_TRUE(ThemeImport::iTerm(many.xml(), "Many"));  // flat, however long
}

TEST(ThemeImport, GhosttyThemes) {
  // Lines end in a line feed, with or without a carriage return, or in U+2028. Indentation, a
  // capital in the key and a missing hash do no harm. Palette lines without an index from 0 to 15
  // are skipped.
  const char* text =
      "# Harbor night\r\n"
      "Background = 0d1117\n"
      "foreground=#c9d1d9\u2028"
      "cursor-color = #ff00ff\n"
      "palette = 0 = #010101\n"
      "palette=1=#f00\n"
      "palette = 16=#ffffff\n"
      "palette = -1=#ffffff\n"
      "palette = x=#ffffff\n"
      "palette = #123456\n"
      "  # indented comment = #ffffff\n"
      "no equals sign\n"
      "selection-foreground = #000000\n"
      "foreground = not a colour\n"
      "\tpalette = 1 = #00ff00\n";
  auto theme = ThemeImport::ghostty(text, "Harbor");
  ASSERT_TRUE(theme);
  EXPECT_EQ(theme->terminal.background, "#0d1117");
  // The later foreground line has no readable colour, so it leaves the earlier value in place
  // instead of clearing it.
  EXPECT_EQ(theme->terminal.foreground, "#c9d1d9");
  EXPECT_EQ(theme->terminal.cursor, "#ff00ff");
  EXPECT_EQ(theme->terminal.selection, "#c9d1d947");
  EXPECT_EQ(theme->terminal.ansi[0], "#010101");
  EXPECT_EQ(theme->terminal.ansi[1], "#00ff00");  // the later line wins
  EXPECT_EQ(theme->terminal.ansi[2], Theme::veskDark().terminal.ansi[2]);
  // The copy holds the final value of entry 1, so it must be made after all lines are read.
  EXPECT_EQ(theme->terminal.ansi[9], "#00ff00");  // bright copy
  EXPECT_EQ(theme->editor.background, "#0d1117");
  EXPECT_EQ(theme->editor.string, theme->terminal.ansi[2]);
  EXPECT_EQ(theme->editor.attribute, "#00ff00");
  EXPECT_EQ(theme->source, "Ghostty");

  // A palette without a background is dark and takes the standard dark background.
  auto paletteOnly = ThemeImport::ghostty("palette = 4=#0000ff", "Blue");
  ASSERT_TRUE(paletteOnly);
  EXPECT_EQ(paletteOnly->terminal.background, Theme::veskDark().terminal.background);

  auto none = ThemeImport::ghostty("background = nope\npalette = 20=#ffffff\n", "None");
  ASSERT_FALSE(none);
  EXPECT_EQ(test::errorOf(none).description(), "This doesn't look like a Ghostty theme: it has no background or palette.");
}

TEST(ThemeImport, TerminalThemeComments) {
  ThemeImport::TerminalPalette palette;
  palette.name = "Comments";
  palette.background = "#000000";
  palette.foreground = "#ffffff";
  palette.source = "Ghostty";
  // A very dark grey is too faint against black: the foreground mixed 45 % toward the background.
  palette.ansi[8] = "#1a1a1a";
  // White is 255, and 55 % of it over black is 140.25, which gives 140 or 8c.
  EXPECT_EQ(ThemeImport::terminalTheme(palette).editor.comment, "#8c8c8c");
  // A mid grey is kept.
  palette.ansi[8] = "#808080";
  Theme kept = ThemeImport::terminalTheme(palette);
  EXPECT_EQ(kept.editor.comment, "#808080");
  EXPECT_EQ(kept.editor.number, Theme::veskDark().terminal.ansi[3]);
  EXPECT_EQ(kept.editor.keyword, Theme::veskDark().terminal.ansi[5]);
  EXPECT_EQ(kept.editor.function, Theme::veskDark().terminal.ansi[4]);
  EXPECT_EQ(kept.editor.type, Theme::veskDark().terminal.ansi[6]);
  // Bright colours given: no copy from the normal half.
  palette.ansi[1] = "#ff0000";
  // Entry 8 alone counts as a bright colour given, so the new red at 1 isn't copied to 9.
  EXPECT_EQ(ThemeImport::terminalTheme(palette).terminal.ansi[9], Theme::veskDark().terminal.ansi[9]);
}

TEST(ThemeImport, StripJSONCIsTheOneStripper) {
  EXPECT_EQ(ThemeImport::stripJSONC(R"({"a": "//x", "b": "/*y*/"})"), R"({"a": "//x", "b": "/*y*/"})");
  EXPECT_EQ(ThemeImport::stripJSONC("{\"a\": [1,\n 2,\n],\n}"), "{\"a\": [1,\n 2\n]\n}");
  // The escaped quote doesn't end the string, so only the second pair of slashes starts a comment.
  // The line break stays.
  EXPECT_EQ(ThemeImport::stripJSONC("{\"a\": \"x\\\"//\" // c\n}"), "{\"a\": \"x\\\"//\" \n}");
  // An unclosed block comment runs to the end of the text, and the incomplete JSON is left for the
  // decoder to refuse.
  EXPECT_EQ(ThemeImport::stripJSONC("{\"a\": 1 /* never closed"), "{\"a\": 1 ");
  EXPECT_EQ(ThemeImport::stripJSONC("[1, 2 / 3]"), "[1, 2 / 3]");
  // A comment between the last comma and the bracket no longer spoils the file.
  const std::string stripped = ThemeImport::stripJSONC("{\"a\": 1, // the last\n}");
  EXPECT_EQ(stripped, "{\"a\": 1 \n}");
  EXPECT_TRUE(JSONValue::decode(stripped));
}

}  // namespace
}  // namespace theme_import_test
}  // namespace vesk
