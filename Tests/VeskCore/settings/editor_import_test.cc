/*
 * Checks how another editor's user folder becomes a plan of settings, a theme name and shortcuts
 * for this app. The fixture writes settings and keybindings files into a temporary home, where
 * EditorImport::editors finds the folders and plan() reads both files of one editor against the
 * current settings and the app's commands. Later tests leave out the disk and hand decoded JSON to
 * a second plan() overload, to try limits and value types one at a time.
 */
#include "VeskCore/settings/editor_import.h"

#include <gtest/gtest.h>

#include "VeskCore/settings/keybindings_file.h"
#include "support/temp_dir.h"
#include "support/expected_error.h"

namespace vesk {
namespace editor_import_test {
namespace {

using EditorImport::Plan;
using EditorImport::Setting;

// Takes the ids from the default keymap. The set folds repeats, since a command such as zoomIn has
// more than one default key.
std::unordered_set<std::string> appCommands() {
  std::unordered_set<std::string> ids;
  for (const auto& pair : Keymap::defaults()) ids.insert(pair.command);
  return ids;
}

JSONValue json(std::string_view text) {
  auto value = JSONValue::decode(text);
  if (!value) {
    ADD_FAILURE() << text;
    return JSONValue();
  }
  return std::move(*value);
}

// A home folder with the user folders of several editors, as they leave them.
class EditorHome : public ::testing::Test {
 protected:
  void SetUp() override {
    user("Cursor", "settings.json", R"({
  // Fonts
  "editor.fontFamily": "'JetBrains Mono', Menlo, monospace",
  "editor.fontSize": 40,
  "terminal.integrated.fontFamily": "monospace",
  "terminal.integrated.fontSize": 13, // as here already
  "terminal.integrated.scrollback": 1500.9,
  /* Wrapping */
  "editor.wordWrap": "wordWrapColumn",
  "editor.wordWrapColumn": 80,
  "diffEditor.renderSideBySide": true,
  "explorer.compactFolders": false,
  "explorer.autoReveal": "focusNoScroll",
  "files.exclude": {
    "**/tmp": false,
    "**/dist": 1,
    ".git": true,
    "**/.cache": true,
  },
  "window.autoDetectColorScheme": true,
  "workbench.colorTheme": "One Dark Pro",
  "cursor.cpp.enablePartialAccepts": true,
}
)");
    // Of these twelve entries five become shortcuts and six are counted as left out. The one
    // without a "key" is in neither number, so the two do not add up to the length of the list.
    user("Cursor", "keybindings.json", R"(// Place your key bindings in this file to override the defaults
[
  { "key": "Cmd+K Cmd+S", "command": "workbench.action.files.save" },
  { "key": "meta+p", "command": "workbench.action.quickOpen", "when": "editorTextFocus" },
  { "key": "cmd++", "command": "workbench.action.zoomIn" },
  { "key": "cmd+[", "command": "editor.action.outdentLines" },
  { "key": "hyper+x", "command": "actions.find" },
  { "key": "cmd+b", "command": "-workbench.action.toggleSidebarVisibility" },
  { "key": "cmd+m", "command": "markdown.showPreview" },
  { "key": "cmd+e", "command": "workbench.action.closeFolder" },
  { "key": "cmd+j", "command": "actions.find", "when": "editorTextFocus && editorLangId == 'markdown'" },
  { "key": "cmd+g", "command": "workbench.action.gotoLine", "when": " \t" },
  { "command": "actions.find" },
  { "key": "a b c", "command": "actions.find" },
]
)");
    user("Code", "keybindings.json", R"([
  // one of mine
  { "key": "shift+cmd+]", "command": "workbench.action.nextEditor", "when": "terminalFocus" }
])");
    std::filesystem::create_directories(home_ / "Library/Application Support/Windsurf/User");
    user("VSCodium", "settings.json", "{ \"editor.fontSize\": ");
    // The byte 0xff never occurs in UTF-8. The space after it is needed as well: a hex escape runs
    // on over hex digits, and the C of Code is one.
    user("Code - Insiders", "settings.json", "{\"editor.fontSize\": 14, \"editor.fontFamily\": \"Fira\xff Code\"}");
    user("Code - Insiders", "keybindings.json",
         R"([{ "key": "cmd+p", "command": "workbench.action.quickOpen" }, "not an object"])");
  }

  void user(const std::string& editor, const std::string& file, std::string_view text) {
    home_.write("Library/Application Support/" + editor + "/User/" + file, text);
  }
  EditorImport::Editor editor(const std::string& name, const std::string& folder) {
    return {name, (home_ / "Library/Application Support" / folder / "User").string()};
  }

  test::TempDir home_;
};

TEST_F(EditorHome, FindsEditorsWithEitherFileInOrder) {
  // Windsurf is not listed because its folder is empty. VSCodium is, although its settings do not
  // parse: finding an editor asks for a file, not for a readable one.
  auto found = EditorImport::editors(home_.path().string());
  EXPECT_EQ(found, (std::vector<EditorImport::Editor>{editor("Cursor", "Cursor"), editor("VS Code", "Code"),
                                                      editor("VSCodium", "VSCodium"),
                                                      editor("Code - Insiders", "Code - Insiders")}));
  test::TempDir empty;
  EXPECT_TRUE(EditorImport::editors(empty.path().string()).empty());
}

TEST_F(EditorHome, PlansFromTheEditorsFiles) {
  // Only differences from the current settings are planned, so the terminal font size of 13 drops
  // out. The terminal font is just the generic monospace, which names no font.
  Plan plan = EditorImport::plan(editor("Cursor", "Cursor"), VeskSettings(), appCommands());
  EXPECT_EQ(plan.editor, "Cursor");
  EXPECT_EQ(plan.settings, (std::vector<Setting>{
                               {"code.fontFamily", "JetBrains Mono"},
                               {"code.fontSize", JSONValue::fromDouble(32)},
                               {"terminal.scrollback", 1500},
                               {"editor.wordWrap", "bounded"},
                               {"editor.wordWrapColumn", 80},
                               {"diff.sideBySide", true},
                               {"explorer.compactFolders", false},
                               {"files.exclude", json(R"([".git", "node_modules", ".build", ".DS_Store",
                                                          "**/.cache", "**/dist"])")},
                           }));
  EXPECT_EQ(plan.theme, "One Dark Pro");
  // File order is kept, and so is the minus that marks an unbinding. The "when" of cmd+p is a
  // known context and is dropped; the blank one of cmd+g counts as none.
  EXPECT_EQ(plan.shortcuts, (std::vector<Keymap::Entry>{{"cmd+k cmd+s", "saveFile"},
                                                        {"cmd+p", "quickOpen"},
                                                        {"cmd++", "zoomIn"},
                                                        {"cmd+b", "-toggleSidebar"},
                                                        {"cmd+g", "goToLine"}}));
  // Left out: a "[" key, a key that does not read, an unknown command, a
  // command the app does not offer, an unknown context, three presses.
  EXPECT_EQ(plan.shortcutsLeftOut, 6);

  // The shortcuts make a keybindings file that reads back whole.
  auto back = Keymap::parseUserFile(Keymap::fileContents(plan.shortcuts));
  ASSERT_TRUE(back) << test::errorOf(back).description();
  auto bindings = Keymap::build(*back, {});
  auto zoom = std::find_if(bindings.begin(), bindings.end(), [](const Keybinding& b) { return b.symbol() == "⌘+"; });
  ASSERT_NE(zoom, bindings.end());
  EXPECT_EQ(zoom->command, "zoomIn");
}

TEST_F(EditorHome, UnreadableFilesCountAsAbsent) {
  Plan code = EditorImport::plan(editor("VS Code", "Code"), VeskSettings(), appCommands());
  EXPECT_TRUE(code.settings.empty());
  EXPECT_EQ(code.shortcuts, (std::vector<Keymap::Entry>{{"shift+cmd+]", "nextTab"}}));

  // Settings that are not JSON; settings that are not UTF-8 and keybindings
  // holding one element that is not an object.
  for (const char* folder : {"VSCodium", "Code - Insiders"}) {
    Plan plan = EditorImport::plan(editor(folder, folder), VeskSettings(), appCommands());
    EXPECT_TRUE(plan.isEmpty()) << folder;
    // A file rejected as a whole adds nothing to the count, and its good cmd+p entry is not used
    // either.
    EXPECT_EQ(plan.shortcutsLeftOut, 0) << folder;
  }
  EXPECT_FALSE(EditorImport::read((home_ / "Library/Application Support/Windsurf/User/settings.json").string()));
  EXPECT_FALSE(EditorImport::read((home_.write("lone.json", "// x\n\"text\"")).string()));
}

TEST(EditorImport, SettingValues) {
  VeskSettings current;
  current.filesExclude = {"*.log"};
  current.theme = ThemeMode::dark;
  // An empty expected list means the value gives nothing usable or equals the current one. Limits
  // apply at both ends: font size 6 rises to 8, scrollback 100 to 1000 and column 3.7 to 20, while
  // scrollback 1000000 falls to 200000. Numbers pass for true or false with autoReveal and
  // autoDetectColorScheme, but not with renderSideBySide.
  struct Case {
    const char* name;
    const char* settings;
    std::vector<Setting> expected;
  } cases[] = {
      {"small font", R"({"editor.fontSize": 6})", {{"code.fontSize", JSONValue::fromDouble(8)}}},
      {"font size true", R"({"editor.fontSize": true, "terminal.integrated.fontSize": "12"})", {}},
      {"font size as now", R"({"editor.fontSize": 12})", {}},
      {"generic fonts only", R"({"editor.fontFamily": "-apple-system, BlinkMacSystemFont"})", {}},
      {"short scrollback", R"({"terminal.integrated.scrollback": 100})", {{"terminal.scrollback", 1000}}},
      {"long scrollback", R"({"terminal.integrated.scrollback": 1000000})", {{"terminal.scrollback", 200000}}},
      {"unknown wrap", R"({"editor.wordWrap": "sometimes"})", {}},
      {"wrap on", R"({"editor.wordWrap": "on"})", {{"editor.wordWrap", "on"}}},
      {"narrow column", R"({"editor.wordWrapColumn": 3.7})", {{"editor.wordWrapColumn", 20}}},
      {"side by side as a number", R"({"diffEditor.renderSideBySide": 1})", {}},
      {"reveal off by number", R"({"explorer.autoReveal": 0})", {{"explorer.autoReveal", false}}},
      {"exclusions added in order", R"({"files.exclude": {"b": true, "a": 2, "c": false, "*.log": true}})",
       {{"files.exclude", json(R"(["*.log", "a", "b"])")}}},
      {"exclusions already there", R"({"files.exclude": {"*.log": true, "x": false}})", {}},
      {"follow the system", R"({"window.autoDetectColorScheme": 1})", {{"theme", "system"}}},
  };
  for (const auto& c : cases) {
    Plan plan = EditorImport::plan("Cursor", json(c.settings).objectValue(), {}, current, {});
    EXPECT_EQ(plan.settings, c.expected) << c.name;
    EXPECT_FALSE(plan.theme) << c.name;
  }
  Plan themed = EditorImport::plan("Cursor", json(R"({"workbench.colorTheme": "Solarized"})").objectValue(), {},
                                   current, {});
  EXPECT_EQ(themed.theme, "Solarized");
  EXPECT_FALSE(themed.isEmpty());

  // The unknown command is counted and the 7 is passed over uncounted, unlike in a file on disk,
  // where one element that is not an object voids the list. A count alone leaves the plan empty.
  Plan leftOut = EditorImport::plan("Cursor", {}, *json(R"([{"key": "cmd+m", "command": "nope"}, 7])").arrayValue(),
                                    current, appCommands());
  EXPECT_EQ(leftOut.shortcutsLeftOut, 1);
  EXPECT_TRUE(leftOut.isEmpty());
}

TEST(EditorImport, FontsAndKeys) {
  // Pieces between commas lose their spaces and quotes, and the first that is neither empty nor a
  // generic name wins. Generic names match in other cases too, as Monospace shows.
  EXPECT_EQ(EditorImport::firstFont("'JetBrains Mono', Menlo, monospace"), "JetBrains Mono");
  EXPECT_EQ(EditorImport::firstFont(" , \"Fira Code\" ,"), "Fira Code");
  EXPECT_EQ(EditorImport::firstFont("Monospace, ui-monospace"), std::nullopt);
  EXPECT_EQ(EditorImport::firstFont(""), std::nullopt);

  // No key means the text is refused. Modifier names are brought to one spelling and runs of
  // spaces shrink to one. A plus at the end is the key itself, so "cmd++" stays, while the empty
  // piece inside "cmd++x" is dropped and leaves "cmd+x".
  struct Case {
    const char* text;
    std::optional<std::string> key;
  } cases[] = {
      {"Cmd+K Cmd+S", "cmd+k cmd+s"},
      {"meta+p", "cmd+p"},
      {"option+up", "alt+up"},
      {"control+a", "ctrl+a"},
      {"shift+cmd+p", "shift+cmd+p"},
      {"cmd+]", "cmd+]"},
      {"cmd+k   cmd+\\", "cmd+k cmd+\\"},
      {"cmd++", "cmd++"},
      {"ctrl+k ctrl++", "ctrl+k ctrl++"},
      {"+", "+"},
      {"cmd+[", std::nullopt},
      {"cmd+[BracketLeft]", std::nullopt},
      {"a b c", std::nullopt},
      {"   ", std::nullopt},
      {"win+x", std::nullopt},
      {"cmd++x", "cmd+x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EditorImport::normalizedKey(c.text), c.key) << c.text;
  }
  // Pins the size of the command table: adding or dropping a command there means changing this
  // number too.
  EXPECT_EQ(EditorImport::commandIDs().size(), 50u);
  EXPECT_EQ(EditorImport::editorNames(),
            (std::vector<std::string>{"Cursor", "Code", "Windsurf", "VSCodium", "Code - Insiders"}));
}

}  // namespace
}  // namespace editor_import_test
}  // namespace vesk
