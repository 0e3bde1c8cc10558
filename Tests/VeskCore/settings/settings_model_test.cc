/*
 * Pins the settings model on its own: what a default-built value holds, how values derived from
 * its stored fields come out, and how presets and toolbar buttons go to and from their JSON or
 * word forms. Each settings test builds its own VeskSettings and sets fields directly, so no
 * settings text passes through the reader here. Several tests look at the stored field next to the
 * derived value, because filtering presets or zooming a font must leave what is stored alone.
 */
#include "VeskCore/settings/vesk_settings.h"
#include "support/expected_error.h"

#include <gtest/gtest.h>

namespace vesk {

// GoogleTest finds this by argument-dependent lookup, so it has to sit directly in vesk; inside
// the nested test namespaces it would not be found, and a failed comparison would not show the
// button's word.
void PrintTo(const ToolbarButton& button, std::ostream* out) { *out << button.rawValue(); }

namespace settings_model_test {
namespace {

TEST(VeskSettings, Defaults) {
  VeskSettings s;
  EXPECT_EQ(s, VeskSettings());
  EXPECT_EQ(s.language, AppLanguage::system);
  EXPECT_EQ(s.theme, ThemeMode::system);
  EXPECT_EQ(s.terminalPresets, (std::vector<TerminalPreset>{{"Shell", "", true},
                                                             {"Claude Code", "claude", true},
                                                             {"Codex", "codex", true},
                                                             {"Grok", "grok", true}}));
  // Equal only while each default preset is enabled; a default that starts disabled would make the
  // two lists differ.
  EXPECT_EQ(s.activePresets(), s.terminalPresets);
  EXPECT_EQ(s.terminalResume, (std::map<std::string, std::string>{
                                  {"claude", "claude --continue"}, {"codex", "codex resume --last"},
                                  {"grok", "grok --continue"}}));
  EXPECT_EQ(s.toolbarButtons, ToolbarButton::defaults());
  EXPECT_EQ(s.themeName(ThemeSlot::dark), "System Dark");
  EXPECT_EQ(s.themeName(ThemeSlot::light), "System Light");
  EXPECT_EQ(s.themeName(ThemeSlot::highContrastDark), "High Contrast Dark");
  EXPECT_EQ(s.themeName(ThemeSlot::highContrastLight), "High Contrast Light");
  EXPECT_EQ(s.runOpensIn, RunPlacement::below);
  EXPECT_EQ(s.editorWordWrap, WordWrap::off);
  EXPECT_EQ(s.terminalLinkOpens, LinkOpenTarget::peek);
  EXPECT_EQ(s.terminalRenderer, TerminalRenderer::automatic);

  // One field apart is unequal; maps compare as sets of pairs.
  VeskSettings other;
  other.runCommands = {{"b", "2"}, {"a", "1"}};
  s.runCommands = {{"a", "1"}, {"b", "2"}};
  EXPECT_EQ(s, other);
  other.notificationsEnabled = false;
  EXPECT_NE(s, other);
}

TEST(VeskSettings, ActivePresetsKeepOrderAndSkipDisabled) {
  VeskSettings s;
  for (auto& p : s.terminalPresets) p.isEnabled = false;
  EXPECT_TRUE(s.activePresets().empty());
  EXPECT_EQ(s.terminalPresets.size(), 4u);
  // Codex is switched on before Shell, yet Shell comes first below: the order is that of
  // terminalPresets, not the order of enabling.
  s.terminalPresets[2].isEnabled = true;
  s.terminalPresets[0].isEnabled = true;
  EXPECT_EQ(s.activePresets(), (std::vector<TerminalPreset>{{"Shell", "", true}, {"Codex", "codex", true}}));
}

TEST(VeskSettings, ThemeNamesBySlot) {
  VeskSettings s;
  s.setThemeName("Vesk Pink Dark", ThemeSlot::dark);
  EXPECT_EQ(s.themeName(ThemeSlot::dark), "Vesk Pink Dark");
  VeskSettings expected;
  expected.darkTheme = "Vesk Pink Dark";
  // Comparing whole values shows that the setter changed darkTheme and no other compared field.
  EXPECT_EQ(s, expected);
  for (ThemeSlot slot : {ThemeSlot::light, ThemeSlot::highContrastDark, ThemeSlot::highContrastLight}) {
    s.setThemeName("Mine " + std::string(slot.rawValue()), slot);
    EXPECT_EQ(s.themeName(slot), "Mine " + std::string(slot.rawValue()));
  }
  EXPECT_EQ(s.darkTheme, "Vesk Pink Dark");
}

TEST(VeskSettings, ZoomedFontSizes) {
  // Zoom is added to the stored size and the sum is held between 6 and 72: 13 + 16 gives 29, 72 +
  // 1 stays 72, and 7 - 6 comes up to 6.
  struct Case {
    double terminal, code;
    std::int64_t zoom;
    double terminalZoomed, codeZoomed;
  } cases[] = {
      {13, 12, 16, 29, 28}, {72, 12, 1, 72, 13}, {13, 12, -6, 7, 6}, {13, 7, -6, 7, 6}, {13.5, 12, 0, 13.5, 12},
  };
  for (const auto& c : cases) {
    VeskSettings s;
    s.terminalFontSize = c.terminal;
    s.codeFontSize = c.code;
    s.zoomLevel = c.zoom;
    EXPECT_EQ(s.terminalFontSizeZoomed(), c.terminalZoomed) << c.terminal << " " << c.zoom;
    EXPECT_EQ(s.codeFontSizeZoomed(), c.codeZoomed) << c.code << " " << c.zoom;
    EXPECT_EQ(s.terminalFontSize, c.terminal);  // the stored size stays
  }
  // A value set on the model directly stays as set.
  VeskSettings s;
  s.zoomLevel = 40;
  EXPECT_EQ(s.zoomLevel, 40);
  // 13 + 40: only the resulting size is bounded, while the zoom itself is not cut to 16 as it is
  // when read from a file.
  EXPECT_EQ(s.terminalFontSizeZoomed(), 53);
}

TEST(TerminalPreset, JSONForms) {
  TerminalPreset off{"Shell", "", false};
  TerminalPreset on{"Shell", "", true};
  // This form writes "enabled" only for a disabled preset; an enabled one has just its two
  // strings.
  EXPECT_EQ(*TerminalPreset::json({off, on}).encode(),
            R"([{"command":"","enabled":false,"name":"Shell"},{"command":"","name":"Shell"}])");
  EXPECT_EQ(*TerminalPreset::json({}).encode(), "[]");

  TerminalPreset agent{"Claude Code", "claude", false};
  EXPECT_EQ(TerminalPreset::decode(agent.jsonValue()), agent);
  // decode needs isEnabled to be there, unlike the settings reader, which takes a preset without
  // "enabled" as on.
  auto missing = JSONValue::decode(R"({"name":"Shell","command":""})");
  ASSERT_TRUE(missing);
  auto failed = TerminalPreset::decode(*missing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(test::errorOf(failed).kind, JSONError::Kind::keyNotFound);
  // The number 1 is not accepted as true here, though the settings reader accepts it for
  // "enabled".
  auto wrong = JSONValue::decode(R"({"name":"Shell","command":"","isEnabled":1})");
  EXPECT_FALSE(TerminalPreset::decode(*wrong));
}

TEST(ToolbarButton, Words) {
  using B = ToolbarButton;
  struct Case {
    const char* name;
    std::vector<std::string> words;
    std::vector<B> buttons;
  } cases[] = {
      {"fixed order, each once", {"write", "start", "write"}, {B::start, B::write}},
      {"case and spelling matter", {"Start", "split-right", ""}, {}},
      {"empty stays empty", {}, {}},
      {"all six reversed",
       {"splitDown", "splitRight", "write", "addFiles", "conversations", "start"},
       {B::start, B::conversations, B::addFiles, B::write, B::splitRight, B::splitDown}},
  };
  // Unknown words and repeats are dropped and the rest put in the fixed order, so write, start,
  // write becomes start, write.
  for (const auto& c : cases) EXPECT_EQ(B::tidy(c.words), c.buttons) << c.name;

  EXPECT_EQ(B::defaults(), (std::vector<B>{B::start, B::conversations, B::write, B::splitRight}));
  for (B button : B::allCases()) EXPECT_EQ(B::make(button.rawValue()), button);
  EXPECT_EQ(B::make("Write"), std::nullopt);
  EXPECT_EQ(B(B::conversations).title(), "Past Conversations");
  EXPECT_EQ(B(B::conversations).symbol(), "clock.arrow.circlepath");
  EXPECT_EQ(B(B::splitDown).id(), "splitDown");
}

}  // namespace
}  // namespace settings_model_test
}  // namespace vesk
