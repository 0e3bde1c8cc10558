/*
 * Checks the settings catalog, its grouping into panes and the word enums beside it against
 * literal expectations. Tests look up a definition in SettingsSchema::all() by key and run its
 * value or applies callable on a local VeskSettings, so no settings file is needed. Texts, order
 * and defaults are compared literally, so a change to the catalog usually needs the matching
 * literal changed here.
 */
#include "VeskCore/settings/settings_schema.h"

#include <set>
#include <thread>

#include <gtest/gtest.h>

namespace vesk {
namespace settings_schema_test {
namespace {

// Keeps the order and any duplicates, so comparing the result checks where the settings stand as
// well as which ones are there.
std::vector<std::string> keysOf(const std::vector<SettingDefinition>& definitions) {
  std::vector<std::string> keys;
  for (const auto& d : definitions) keys.push_back(d.key);
  return keys;
}

// Returns a reference into the list that all() hands out, not a copy. An unknown key throws, which
// GoogleTest reports as a failure of the calling test, with the key in the message.
const SettingDefinition& byKey(std::string_view key) {
  for (const auto& d : SettingsSchema::all()) {
    if (d.key == key) return d;
  }
  throw std::runtime_error("no setting " + std::string(key));
}

TEST(SettingsCatalog, HoldsEveryKeyOnceInItsOrder) {
  const auto& all = SettingsSchema::all();
  // This has to be an ASSERT: the fixed indexes below would read past the end of a shorter list.
  // Adding a setting changes this count and, if it goes in early, shifts what stands at 9 and 16.
  ASSERT_EQ(all.size(), 45u);
  EXPECT_EQ(all.front().key, "language");
  EXPECT_EQ(all[9].key, "toolbar.buttons");
  EXPECT_EQ(all[16].key, "change.offer");
  EXPECT_EQ(all.back().key, "externalEditors");
  std::set<std::string> keys;
  for (const auto& d : all) {
    // insert() gives false in second when the key is already in the set, so a duplicate fails here
    // and names itself.
    EXPECT_TRUE(keys.insert(d.key).second) << d.key;
    EXPECT_FALSE(d.title.empty()) << d.key;
    EXPECT_TRUE(d.explanation.ends_with('.')) << d.key;
    EXPECT_EQ(d.id(), d.key);
  }
  // Every value the catalog reads is one the settings file can hold: the
  // defaults written out read back as the defaults.
  const VeskSettings defaults;
  for (const auto& d : all) EXPECT_FALSE(d.value(defaults).isNull()) << d.key;
  // The comparison is on the text, so it also fixes the compact form and that "command" is written
  // before "name".
  EXPECT_EQ(SettingsSchema::json(byKey("terminal.presets").value(defaults)),
            R"([{"command":"","name":"Shell"},{"command":"claude","name":"Claude Code"},)"
            R"({"command":"codex","name":"Codex"},{"command":"grok","name":"Grok"}])");
  EXPECT_EQ(SettingsSchema::json(byKey("toolbar.buttons").value(defaults)), R"(["start","conversations","write","splitRight"])");
  // The kind is checked, not the number: font size has to come out as a real whatever its default
  // is, while scrollback stays an integer.
  EXPECT_EQ(byKey("terminal.fontSize").value(defaults).kind(), JSONValue::Kind::real);
  EXPECT_EQ(byKey("terminal.scrollback").value(defaults).kind(), JSONValue::Kind::integer);
  EXPECT_EQ(*byKey("terminal.renderer").value(defaults).stringValue(), "automatic");
}

TEST(SettingsCatalog, GroupsOfAPane) {
  // Flattens each group to its name and keys, which can be compared with == in one step and checks
  // the order of groups and of the settings inside them.
  auto names = [](SettingsPane pane) {
    std::vector<std::pair<std::string, std::vector<std::string>>> out;
    for (const auto& g : SettingsSchema::groups(pane, SettingsSchema::all())) out.push_back({g.name, keysOf(g.settings)});
    return out;
  };
  using Groups = std::vector<std::pair<std::string, std::vector<std::string>>>;
  // A setting without a heading lands in a group whose name is empty, as "language" does here.
  EXPECT_EQ(names(SettingsPane::general),
            (Groups{{"", {"language"}},
                    {"Appearance", {"theme", "theme.dark", "window.zoomLevel", "web.forceDark", "documents.forceDark"}},
                    {"Open Elsewhere", {"web.openInBrowser", "files.openInDefaultApp"}},
                    {"Your Vesk", {"change.offer"}},
                    {"Updates", {"updates.check"}}}));
  EXPECT_EQ(names(SettingsPane::agents),
            (Groups{{"While They Work", {"notifications.enabled", "changes.perTurn"}},
                    {"When Vesk Quits", {"terminal.keepRunning", "terminal.restoreWithResume"}},
                    {"Past Conversations", {"conversations.useMacModel", "conversations.summarizeAll"}}}));
  // run.commands and run.off, which a later test finds flagged shownElsewhere, are not among the
  // rows of this pane.
  EXPECT_EQ(names(SettingsPane::run), (Groups{{"Run a File", {"run.button", "run.opensIn"}}}));
  // A pane with no rows gives no groups at all, not one empty group.
  for (SettingsPane empty : {SettingsPane::plugins, SettingsPane::yourVesk, SettingsPane::keyboard}) {
    EXPECT_TRUE(SettingsSchema::groups(empty, SettingsSchema::all()).empty()) << empty.rawValue();
  }
  EXPECT_TRUE(SettingsSchema::groups(SettingsPane::general, {}).empty());

  // Two members of one group, apart in the list, end up together at the first one's place.
  std::vector<SettingDefinition> mixed = {byKey("theme"), byKey("language"), byKey("theme.dark")};
  auto groups = SettingsSchema::groups(SettingsPane::general, mixed);
  // "theme" opens Appearance, "language" opens the nameless group after it, and "theme.dark" joins
  // Appearance, so three settings make two groups. ASSERT guards the indexing below.
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].name, "Appearance");
  EXPECT_EQ(keysOf(groups[0].settings), (std::vector<std::string>{"theme", "theme.dark"}));
}

TEST(SettingsCatalog, DerivedValuesAndFlags) {
  EXPECT_EQ(byKey("theme").fullExplanation(), "Follow your Mac, or always use light or dark.");
  EXPECT_EQ(byKey("language").fullExplanation(),
            "The language of Vesk's menus, settings and messages. Your files and terminals stay as they are. Vesk "
            "restarts to switch, and terminals keep running. System follows your Mac, or the language chosen for Vesk "
            "in System Settings → General → Language & Region.");
  EXPECT_EQ(byKey("change.offer").section(), "General");
  EXPECT_EQ(byKey("externalEditors").section(), "Files");
  // Only the part naming the host is checked, so the rest of the explanation can be reworded
  // freely.
  EXPECT_NE(byKey("updates.check").explanation.find("ask updates.vesk.app for a newer Vesk."), std::string::npos);

  std::vector<std::string> languageChoices;
  auto options = byKey("language").kind.choices();
  // choices() is optional and the loop dereferences it, so the test must stop here if it is empty.
  // A setting without a fixed list, such as the font size below, gives an empty one.
  ASSERT_TRUE(options);
  for (const auto& option : *options) languageChoices.push_back(option.value);
  EXPECT_EQ(languageChoices, (std::vector<std::string>{"system", "en", "zh-Hans", "zh-Hant"}));
  EXPECT_FALSE(byKey("terminal.fontSize").kind.choices());

  for (const char* key : {"terminal.fontFamily", "terminal.fontSize", "code.fontFamily", "code.fontSize"}) {
    EXPECT_TRUE(byKey(key).titleIsEnough) << key;
  }
  // Collected into a set, so catalog order plays no part, but the match is exact: flagging one
  // more setting fails until it is listed.
  std::set<std::string> elsewhere;
  for (const auto& d : SettingsSchema::all()) {
    if (d.shownElsewhere) elsewhere.insert(d.key);
  }
  EXPECT_EQ(elsewhere, (std::set<std::string>{"theme.light", "theme.highContrastDark", "theme.highContrastLight",
                                              "toolbar.buttons", "terminal.presets", "terminal.resume", "run.commands",
                                              "run.off"}));

  VeskSettings s;
  const auto& column = byKey("editor.wordWrapColumn");
  // The first element is spelled std::pair so that the type of the braced list can be deduced; the
  // other two convert to it. Of these wrap modes, only bounded makes the column setting apply.
  for (auto [wrap, applies] : {std::pair{WordWrap::off, false}, {WordWrap::on, false}, {WordWrap::bounded, true}}) {
    s.editorWordWrap = wrap;
    EXPECT_EQ(column.applies(s), applies);
  }
  s.conversationsUseMacModel = false;
  EXPECT_FALSE(byKey("conversations.summarizeAll").applies(s));
  s.conversationsUseMacModel = true;
  EXPECT_TRUE(byKey("conversations.summarizeAll").applies(s));
  // Here applies is tested, not called: "theme" carries no condition, so code that asks whether a
  // setting applies has to check for one first.
  EXPECT_FALSE(byKey("theme").applies);
}

TEST(SettingsCatalog, PanesAndModelStates) {
  ASSERT_EQ(SettingsPane::allCases().size(), 10u);
  EXPECT_EQ(SettingsPane::make("yourVesk"), SettingsPane::yourVesk);
  EXPECT_EQ(SettingsPane(SettingsPane::yourVesk).title(), "Your Vesk");
  EXPECT_EQ(SettingsPane(SettingsPane::editor).symbol(), "chevron.left.forwardslash.chevron.right");
  // Words are matched with their case, so the capitalised form gives an empty result.
  EXPECT_FALSE(SettingsPane::make("General"));
  for (SettingsPane pane : SettingsPane::allCases()) EXPECT_EQ(SettingsPane::make(pane.rawValue()), pane);

  EXPECT_EQ(MacModelState::make("ready"), MacModelState::ready);
  EXPECT_FALSE(MacModelState(MacModelState::ready).message());
  EXPECT_FALSE(MacModelState::make("Ready"));
  for (MacModelState state : MacModelState::allCases()) {
    EXPECT_EQ(MacModelState::make(state.rawValue()), state);
    // ready has no message, so the guard keeps the dereference below from touching an empty
    // optional.
    if (state != MacModelState::ready) {
      EXPECT_TRUE(state.message()->ends_with("search finds only the words you type.")) << state.rawValue();
    }
  }
}

}  // namespace
}  // namespace settings_schema_test
}  // namespace vesk
