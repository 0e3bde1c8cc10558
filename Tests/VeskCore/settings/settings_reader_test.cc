/*
 * Checks how settings text becomes a VeskSettings plus a list of problems. The reader has two
 * levels of failure, and the tests keep them apart: text that is not one JSON object fails as a
 * whole and gives no settings, while a bad value under a known key keeps that field's default,
 * adds a problem and lets the other keys count. Most tests follow one path: parse a short text,
 * build the expected value by changing a default VeskSettings, then compare the whole value and
 * the problem list. Comparing whole values also catches a key that changes a field it should not
 * touch.
 */
#include <functional>

#include <gtest/gtest.h>

#include "VeskCore/core/platform/sha256.h"
#include "VeskCore/settings/vesk_settings.h"
#include "support/expected_error.h"

namespace vesk {
namespace settings_reader_test {
namespace {

using Problems = std::vector<std::pair<std::string, std::string>>;  // key, expected text

// Reduces each error to its key and expected text so that a list can be compared with a literal
// one. The order is kept on purpose, since the order of problems is itself under test. An error
// without a key shows as "?", which matches no key in the tables.
Problems problemsOf(const std::vector<VeskSettings::ParseError>& errors) {
  Problems out;
  for (const auto& e : errors) out.emplace_back(e.key().value_or("?"), e.expected);
  return out;
}

// Cuts at each newline and leaves the newline out. Text after the last newline is not returned:
// "a\nb\n" gives two lines, but "a\nb" gives only "a". For text that ends in a newline, the count
// is therefore the number of newlines, with no empty line at the end.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // The search result is assigned inside the condition, so the loop ends at the first search that
  // finds no newline; start then moves one past the newline just used.
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(text.substr(start, nl - start));
  }
  return lines;
}

TEST(SettingsDefaultText, ReadsBackToTheDefaults) {
  const std::string& text = VeskSettings::defaultFileContents();
  // The digest holds the default text to the byte, comments and spacing included, so any change of
  // wording needs a new digest here. The line checks below it help to show where a text has
  // shifted.
  EXPECT_EQ(platform::hexDigest(platform::sha256(text)),
            "bc7ecf8a168a727648f8aa563dbbe8b27a14c7ce798698d757d60d81bc670c7c");
  auto lines = linesOf(text);
  // Indexes count from 0, so lines[3] is the fourth line and lines[93], the last, is the closing
  // brace. The checks below read fixed indexes, so the count is asserted first; a shorter text
  // would be read out of bounds.
  ASSERT_EQ(lines.size(), 94u);
  EXPECT_TRUE(text.ends_with("\n}\n"));
  EXPECT_EQ(lines[3], "  \"language\": \"system\",");
  EXPECT_EQ(lines[19], "    { \"name\": \"Shell\", \"command\": \"\" },");
  EXPECT_EQ(lines[54], "  // ▶ above files Vesk can run, like a .py or .cpp. ⌃⌥N runs the file in front either way.");
  EXPECT_EQ(lines[80], "  // \"example.com\" covers all of it, \"example.com/account\" one place on it.");
  // The last key, just before the closing brace, and so written without a comma.
  EXPECT_EQ(lines[92], "  \"updates.check\": true");

  // The text and the defaults in code are two separate statements of the same values. A default
  // changed in only one of them fails here, as does a line of the text that the reader would
  // report as a problem.
  auto read = VeskSettings::parseReporting(text);
  ASSERT_TRUE(read) << test::errorOf(read).description();
  EXPECT_EQ(read->first, VeskSettings());
  EXPECT_TRUE(read->second.empty());
}

TEST(SettingsReader, HandEditedFileWithCommentsCRLFAndTrailingCommas) {
  // Each oddity could break a neighbour: the "//" inside the Logs command must stay part of the
  // string, the commented-out editor.wordWrap must leave that field at its default, and commas
  // before a closing bracket or brace must be accepted at all three depths. Lines end in CRLF, so
  // a line comment has to stop there without taking the next line's key.
  const std::string text =
      "{\r\n"
      "  // My settings.\r\n"
      "  \"theme\": \"dark\", // always dark\r\n"
      "  /* fonts\r\n"
      "     below */\r\n"
      "  \"terminal.fontSize\": 15,\r\n"
      "  \"terminal.presets\": [\r\n"
      "    { \"name\": \"Shell\", \"command\": \"\", },\r\n"
      "    { \"name\": \"Logs\", \"command\": \"tail -f /var/log/x // not a comment\", \"enabled\": false },\r\n"
      "  ],\r\n"
      "  // \"editor.wordWrap\": \"on\",\r\n"
      "  \"files.exclude\": [\".git\", \"dist\",],\r\n"
      "  \"window.zoomLevel\": 2,\r\n"
      "}\r\n";
  auto read = VeskSettings::parseReporting(text);
  ASSERT_TRUE(read) << test::errorOf(read).description();
  VeskSettings expected;
  expected.theme = ThemeMode::dark;
  expected.terminalFontSize = 15;
  expected.terminalPresets = {{"Shell", "", true}, {"Logs", "tail -f /var/log/x // not a comment", false}};
  expected.filesExclude = {".git", "dist"};
  expected.zoomLevel = 2;
  EXPECT_EQ(read->first, expected);
  EXPECT_TRUE(read->second.empty());
}

TEST(SettingsReader, WholeTextFailures) {
  // Only a top-level array gives notAnObject; a bare number or string counts as invalid JSON. The
  // row with a NUL passes its length, 20 bytes (2 for the braces, 1 for the NUL, 17 for the second
  // object), because a string built from the plain literal would stop at the NUL and leave just
  // "{}", which is valid. One byte order mark is accepted at the very start, but not a second one,
  // nor one that follows a comment.
  struct Case {
    const char* name;
    std::string text;
    VeskSettings::ParseError::Kind kind;
  } cases[] = {
      {"array", "[]", VeskSettings::ParseError::Kind::notAnObject},
      {"array after comments", "// x\n[1,]", VeskSettings::ParseError::Kind::notAnObject},
      {"cut short", "{", VeskSettings::ParseError::Kind::invalidJSON},
      {"bare number", "5", VeskSettings::ParseError::Kind::invalidJSON},
      {"bare string", "\"theme\"", VeskSettings::ParseError::Kind::invalidJSON},
      {"two objects", "{} {}", VeskSettings::ParseError::Kind::invalidJSON},
      {"not UTF-8 in a string", "{\"theme\": \"\xff\"}", VeskSettings::ParseError::Kind::invalidJSON},
      {"text after the object", "{} // x\nx", VeskSettings::ParseError::Kind::invalidJSON},
      {"a NUL and more after the object", std::string("{}\0{\"theme\": \"dark\"}", 20),
       VeskSettings::ParseError::Kind::invalidJSON},
      {"two byte order marks", "\xEF\xBB\xBF\xEF\xBB\xBF{}", VeskSettings::ParseError::Kind::invalidJSON},
      {"a byte order mark after a comment", "/**/\xEF\xBB\xBF{}", VeskSettings::ParseError::Kind::invalidJSON},
      {"a byte order mark only after a comment", "// c\n\xEF\xBB\xBF", VeskSettings::ParseError::Kind::invalidJSON},
  };
  for (const auto& c : cases) {
    auto read = VeskSettings::parseReporting(c.text);
    if (read) {
      // Recorded without leaving the test, so the remaining rows still run; an ASSERT would return
      // at the first bad row. The continue is needed because the checks below ask for an error
      // that this result does not hold.
      ADD_FAILURE() << c.name << " was read";
      continue;
    }
    EXPECT_EQ(test::errorOf(read).kind, c.kind) << c.name;
    // A failure of the whole text belongs to no single key, unlike the problems that come along
    // with settings.
    EXPECT_EQ(test::errorOf(read).key(), std::nullopt) << c.name;
    // The plain parse must refuse the same texts as parseReporting.
    EXPECT_FALSE(VeskSettings::parse(c.text)) << c.name;
  }
  auto bad = VeskSettings::parseReporting("{");
  EXPECT_TRUE(test::errorOf(bad).description().starts_with("Invalid JSON: ")) << test::errorOf(bad).description();
  // Some detail has to follow the prefix, but its wording is left open.
  EXPECT_GT(test::errorOf(bad).description().size(), std::string("Invalid JSON: ").size());
  EXPECT_EQ(test::errorOf(VeskSettings::parseReporting("[]")).description(), "The top level must be an object");

  // Text with nothing in it but white space, comments or one leading byte order mark counts as an
  // empty object: defaults and no problems. A lone "{" is different and fails above.
  for (const char* empty : {"", "  \n\t", "// only a comment\n/* and another */\r\n", "\xEF\xBB\xBF",
                            "\xEF\xBB\xBF \r\n", "\xEF\xBB\xBF// only a comment\r"}) {
    auto read = VeskSettings::parseReporting(empty);
    if (!read) {
      // PrintToString writes control characters as escapes, so a text of only white space can
      // still be told apart in the message.
      ADD_FAILURE() << ::testing::PrintToString(std::string(empty)) << ": " << test::errorOf(read).description();
      continue;
    }
    EXPECT_EQ(read->first, VeskSettings());
    EXPECT_TRUE(read->second.empty());
  }
}

// One row per reader rule: the file, the settings it must give (the defaults
// changed by `change`) and its problems.
TEST(SettingsReader, Rules) {
  // Taken from AppLanguage instead of being spelled out, so the expected text in the language rows
  // follows the list of languages.
  const std::string languages = AppLanguage::settingValues();
  // Numbers out of range are brought to the nearest bound without a problem: a font size of 100
  // becomes 72 and 2.5 becomes 6. Whole-number settings drop the fraction towards zero, so 2500.9
  // gives 2500 and a zoom of -1.9 gives -1, not -2. A scrollback of 1e30 must stop at INT64_MAX,
  // since converting a double that large directly to a 64-bit integer is undefined in C++.
  struct Case {
    const char* name;
    std::string text;
    // Applied to a fresh default value, so a row names only the fields that should differ. An
    // empty lambda means that the text must leave each compared field at its default.
    std::function<void(VeskSettings&)> change;
    // Empty also for things the reader passes over silently, such as unknown keys, or a colorTheme
    // other than "pink", even one of the wrong type.
    Problems problems;
  } cases[] = {
      {"empty object", "{}", [](VeskSettings&) {}, {}},
      {"behind a byte order mark and a comment", "\xEF\xBB\xBF// mine\r{\"theme\": \"dark\",}",
       [](VeskSettings& s) { s.theme = ThemeMode::dark; }, {}},
      {"joiners and marks at string edges",
       "{\"terminal.shell\": \"\xE2\x80\x8D/*\", \"terminal.fontSize\": 20, \"theme.dark\": \"*/\"}",
       [](VeskSettings& s) {
         s.terminalShell = "\xE2\x80\x8D/*";
         s.terminalFontSize = 20;
         s.darkTheme = "*/";
       },
       {}},
      {"a variation selector opening a string", "{\"theme.light\": \"\xEF\xB8\x8F\", \"theme\": \"light\"}",
       [](VeskSettings& s) {
         // A variation selector directly after the opening quote is kept as the value's bytes, and
         // the key after it is still read.
         s.lightTheme = "\xEF\xB8\x8F";
         s.theme = ThemeMode::light;
       },
       {}},
      {"unknown keys ignored", R"({"mystery": 1, "theme.Dark": 2})", [](VeskSettings&) {}, {}},
      {"language", R"({"language": "zh-Hant"})", [](VeskSettings& s) { s.language = AppLanguage::traditionalChinese; },
       {}},
      {"language not a string", R"({"language": true})", [](VeskSettings&) {}, {{"language", languages}}},
      {"language in other case", R"({"language": "EN"})", [](VeskSettings&) {}, {{"language", languages}}},
      {"theme", R"({"theme": "dark"})", [](VeskSettings& s) { s.theme = ThemeMode::dark; }, {}},
      {"theme not a string", R"({"theme": 1})", [](VeskSettings&) {}, {{"theme", "a string"}}},
      {"theme in other case", R"({"theme": "Dark"})", [](VeskSettings&) {},
       {{"theme", "\"system\", \"light\" or \"dark\""}}},
      {"colorTheme pink",
       R"({"colorTheme": "pink"})",
       [](VeskSettings& s) {
         // One old-style word fills both the dark and the light slot; the high contrast names keep
         // their defaults.
         s.darkTheme = "Vesk Pink Dark";
         s.lightTheme = "Vesk Pink Light";
       },
       {}},
      {"colorTheme pink under theme.dark",
       R"({"theme.dark": "Night", "colorTheme": "pink"})",
       [](VeskSettings& s) {
         // The more specific theme.dark wins for its own slot, although colorTheme comes later in
         // the text. The light slot has no key of its own here and still takes the pink name.
         s.darkTheme = "Night";
         s.lightTheme = "Vesk Pink Light";
       },
       {}},
      {"colorTheme other word or type", R"({"colorTheme": "Pink"})", [](VeskSettings&) {}, {}},
      {"colorTheme number", R"({"colorTheme": 3})", [](VeskSettings&) {}, {}},
      {"terminal.fontSize above", R"({"terminal.fontSize": 100})", [](VeskSettings& s) { s.terminalFontSize = 72; },
       {}},
      {"terminal.fontSize below", R"({"terminal.fontSize": 2.5})", [](VeskSettings& s) { s.terminalFontSize = 6; },
       {}},
      {"terminal.fontSize fraction", R"({"terminal.fontSize": 13.5})",
       [](VeskSettings& s) { s.terminalFontSize = 13.5; }, {}},
      {"terminal.fontSize boolean", R"({"terminal.fontSize": true})", [](VeskSettings&) {},
       {{"terminal.fontSize", "a number"}}},
      {"code.fontSize", R"({"code.fontSize": 80})", [](VeskSettings& s) { s.codeFontSize = 72; }, {}},
      {"terminal.scrollback negative", R"({"terminal.scrollback": -5})",
       [](VeskSettings& s) { s.terminalScrollback = 0; }, {}},
      {"terminal.scrollback fraction", R"({"terminal.scrollback": 2500.9})",
       [](VeskSettings& s) { s.terminalScrollback = 2500; }, {}},
      {"terminal.scrollback huge", R"({"terminal.scrollback": 1e30})",
       [](VeskSettings& s) { s.terminalScrollback = INT64_MAX; }, {}},
      {"editor.wordWrapColumn below", R"({"editor.wordWrapColumn": 19.9})",
       [](VeskSettings& s) { s.editorWordWrapColumn = 20; }, {}},
      {"editor.wordWrapColumn above", R"({"editor.wordWrapColumn": 5000})",
       [](VeskSettings& s) { s.editorWordWrapColumn = 1000; }, {}},
      {"window.zoomLevel below", R"({"window.zoomLevel": -6.5})", [](VeskSettings& s) { s.zoomLevel = -6; }, {}},
      {"window.zoomLevel above", R"({"window.zoomLevel": 99})", [](VeskSettings& s) { s.zoomLevel = 16; }, {}},
      {"window.zoomLevel towards zero", R"({"window.zoomLevel": -1.9})", [](VeskSettings& s) { s.zoomLevel = -1; },
       {}},
      {"window.zoomLevel string", R"({"window.zoomLevel": "2"})", [](VeskSettings&) {},
       {{"window.zoomLevel", "a number"}}},
      {"code.wordWrap true", R"({"code.wordWrap": true})", [](VeskSettings& s) { s.editorWordWrap = WordWrap::on; },
       {}},
      {"editor.wordWrap wins over code.wordWrap", R"({"editor.wordWrap": "bounded", "code.wordWrap": true})",
       [](VeskSettings& s) { s.editorWordWrap = WordWrap::bounded; }, {}},
      {"code.wordWrap not a boolean", R"({"code.wordWrap": "on"})", [](VeskSettings&) {},
       {{"code.wordWrap", "true or false"}}},
      {"editor.wordWrap unknown word", R"({"editor.wordWrap": "wrap"})", [](VeskSettings&) {},
       {{"editor.wordWrap", "\"off\", \"on\" or \"bounded\""}}},
      {"terminal.linkOpens", R"({"terminal.linkOpens": "external"})",
       [](VeskSettings& s) { s.terminalLinkOpens = LinkOpenTarget::external; }, {}},
      {"terminal.linkOpens other case", R"({"terminal.linkOpens": "Tab"})", [](VeskSettings&) {},
       {{"terminal.linkOpens", "\"peek\", \"tab\" or \"external\""}}},
      {"terminal.renderer", R"({"terminal.renderer": "cpu"})",
       [](VeskSettings& s) { s.terminalRenderer = TerminalRenderer::cpu; }, {}},
      {"terminal.renderer number", R"({"terminal.renderer": 1})", [](VeskSettings&) {},
       {{"terminal.renderer", "\"automatic\", \"metal\" or \"cpu\""}}},
      {"run.opensIn", R"({"run.opensIn": "tab"})", [](VeskSettings& s) { s.runOpensIn = RunPlacement::tab; }, {}},
      {"run.opensIn unknown", R"({"run.opensIn": "left"})", [](VeskSettings&) {},
       {{"run.opensIn", "\"below\", \"right\" or \"tab\""}}},
      {"terminal.translucent number", R"({"terminal.translucent": 1})", [](VeskSettings&) {},
       {{"terminal.translucent", "true or false"}}},
      {"files.exclude with a number", R"({"files.exclude": [".git", 3]})", [](VeskSettings&) {},
       {{"files.exclude", "a list of strings"}}},
      {"externalEditors", R"({"externalEditors": ["nvim", "zed"]})",
       [](VeskSettings& s) { s.externalEditors = {"nvim", "zed"}; }, {}},
      {"run.off empty", R"({"run.off": []})", [](VeskSettings& s) { s.runOff = {}; }, {}},
      {"run.off not a list", R"({"run.off": "php"})", [](VeskSettings&) {}, {{"run.off", "a list of strings"}}},
      {"presets: name only, enabled words and numbers",
       R"({"terminal.presets": [{"name": "A"}, {"name": "B", "command": "b", "enabled": "no"},
           {"name": "C", "enabled": 2}, {"name": "D", "enabled": 0}, {"name": "E", "enabled": false},
           {"name": "F", "enabled": 1, "command": 5, "icon": "x"}]})",
       [](VeskSettings& s) {
         // Only false and 0 switch a preset off here. A missing "enabled", the word "no" and the
         // numbers 1 and 2 all leave it on. A missing command, or one of another type such as 5,
         // becomes an empty string, and the unknown "icon" is ignored. Only the name is strict: in
         // the rows below, one element without a string name rejects the whole list and keeps the
         // defaults.
         s.terminalPresets = {{"A", "", true}, {"B", "b", true}, {"C", "", true},
                              {"D", "", false}, {"E", "", false}, {"F", "", true}};
       },
       {}},
      {"presets: one without a name keeps the defaults", R"({"terminal.presets": [{"name": "A"}, {"command": "x"}]})",
       [](VeskSettings&) {}, {{"terminal.presets", "a list of { name, command }"}}},
      {"presets: a name of another type", R"({"terminal.presets": [{"name": 1}]})", [](VeskSettings&) {},
       {{"terminal.presets", "a list of { name, command }"}}},
      {"presets: an element that is no object", R"({"terminal.presets": ["Shell"]})", [](VeskSettings&) {},
       {{"terminal.presets", "a list of { name, command }"}}},
      {"presets: empty", R"({"terminal.presets": []})", [](VeskSettings& s) { s.terminalPresets = {}; }, {}},
      {"terminal.resume replaces the map", R"({"terminal.resume": {"aider": "aider --restore"}})",
       [](VeskSettings& s) { s.terminalResume = {{"aider", "aider --restore"}}; }, {}},
      {"terminal.resume with a number", R"({"terminal.resume": {"claude": 1}})", [](VeskSettings&) {},
       {{"terminal.resume", "an object of tool → command"}}},
      {"run.commands keys",
       R"({"run.commands": {"python": "python3 $file", ".RB": "ruby $file", ".c++": "g++ $file", ".no way": "x"}})",
       [](VeskSettings& s) {
         // Extension keys are lowercased, so ".RB" becomes ".rb", and ".c++" shows that signs are
         // allowed in them. ".no way", with its space, is dropped without a problem while the
         // other entries stay.
         s.runCommands = {{"python", "python3 $file"}, {".rb", "ruby $file"}, {".c++", "g++ $file"}};
       },
       {}},
      {"run.commands not an object", R"({"run.commands": ["python"]})", [](VeskSettings&) {},
       {{"run.commands", "an object of language → command"}}},
      {"start.commands drops blank commands",
       R"({"start.commands": {"/a": "make", "/b": "   ", "/c": "\t ", "/d": ""}})",
       [](VeskSettings& s) { s.startCommands = {{"/a", "make"}}; }, {}},
      {"start.commands not an object", R"({"start.commands": "make"})", [](VeskSettings&) {},
       {{"start.commands", "an object of folder → command"}}},
      {"toolbar.buttons tidy", R"({"toolbar.buttons": ["write", "start", "nope"]})",
       [](VeskSettings& s) { s.toolbarButtons = {ToolbarButton::start, ToolbarButton::write}; }, {}},
      {"toolbar.buttons empty stands", R"({"toolbar.buttons": []})", [](VeskSettings& s) { s.toolbarButtons = {}; },
       {}},
      {"toolbar.buttons not a list", R"({"toolbar.buttons": "start"})", [](VeskSettings&) {},
       {{"toolbar.buttons", "a list of strings"}}},
      {"web.openInBrowser rules",
       R"({"web.openInBrowser": ["https://www.Example.com/Docs/", "*.", "", "me@host:8080", "a.b/c*"]})",
       [](VeskSettings& s) { s.webOpenInBrowser = {"example.com/docs", "host", "a.b/c"}; }, {}},
      {"files.openInDefaultApp rules", R"({"files.openInDefaultApp": ["*.PDF", "key", "a/b", "", ".psd"]})",
       [](VeskSettings& s) { s.filesOpenInDefaultApp = {".pdf", ".key", ".psd"}; }, {}},
      {"change.offer", R"({"change.offer": false})", [](VeskSettings& s) { s.changeEntries = false; }, {}},
      {"problems in read order, not file order",
       R"({"updates.check": 1, "terminal.fontSize": "x", "theme": 2, "code.wordWrap": 0})", [](VeskSettings&) {},
       {{"theme", "a string"},
        {"terminal.fontSize", "a number"},
        {"code.wordWrap", "true or false"},
        {"updates.check", "true or false"}}},
  };
  for (const auto& c : cases) {
    auto read = VeskSettings::parseReporting(c.text);
    if (!read) {
      ADD_FAILURE() << c.name << ": " << test::errorOf(read).description();
      continue;
    }
    // Built anew for each row, so no change carries over to the next.
    VeskSettings expected;
    c.change(expected);
    EXPECT_EQ(read->first, expected) << c.name;
    // Order counts in this comparison. In the last row updates.check stands first in the text but
    // comes last in the list, because problems follow the reader's own order of keys.
    EXPECT_EQ(problemsOf(read->second), c.problems) << c.name;
  }
}

// Every plain key: its field is set by a value of its type, and any other
// type keeps the default and gives its one problem.
TEST(SettingsReader, EveryPlainKey) {
  // Pairs each key with a pointer to the field it must set, as names do not always match:
  // change.offer sets changeEntries and changes.perTurn sets perTurnDiffs. A new plain boolean
  // needs a row here to be covered.
  const std::pair<const char*, bool VeskSettings::*> booleans[] = {
      {"terminal.translucent", &VeskSettings::terminalTranslucent},
      {"terminal.restoreWithResume", &VeskSettings::terminalRestoreWithResume},
      {"terminal.editor", &VeskSettings::terminalEditor},
      {"editor.completion", &VeskSettings::editorCompletion},
      {"run.button", &VeskSettings::runButton},
      {"explorer.autoReveal", &VeskSettings::explorerAutoReveal},
      {"explorer.compactFolders", &VeskSettings::explorerCompactFolders},
      {"web.forceDark", &VeskSettings::webForceDark},
      {"documents.forceDark", &VeskSettings::documentsForceDark},
      {"terminal.keepRunning", &VeskSettings::terminalKeepRunning},
      {"change.offer", &VeskSettings::changeEntries},
      {"updates.check", &VeskSettings::updatesCheck},
      {"changes.perTurn", &VeskSettings::perTurnDiffs},
      {"diff.sideBySide", &VeskSettings::diffSideBySide},
      {"conversations.useMacModel", &VeskSettings::conversationsUseMacModel},
      {"conversations.summarizeAll", &VeskSettings::conversationsSummarizeAll},
      {"code.languageServers", &VeskSettings::languageServers},
      {"notifications.enabled", &VeskSettings::notificationsEnabled},
  };
  for (const auto& [key, field] : booleans) {
    VeskSettings flipped;
    // The opposite of the default is used because writing the default itself would pass even if
    // the key were ignored. notifications.enabled is on by default, so its text becomes
    // {"notifications.enabled": false}.
    flipped.*field = !(flipped.*field);
    std::string text = std::string("{\"") + key + "\": " + (flipped.*field ? "true" : "false") + "}";
    auto read = VeskSettings::parseReporting(text);
    // Stops the test here, since the lines below look inside the result.
    ASSERT_TRUE(read) << key;
    EXPECT_EQ(read->first, flipped) << key;
    EXPECT_TRUE(read->second.empty()) << key;

    // 0 does not stand for false at the top level, unlike a preset's "enabled". For a field that
    // is off by default the settings would look the same either way, so the problem list is what
    // tells the two apart.
    read = VeskSettings::parseReporting(std::string("{\"") + key + "\": 0}");
    EXPECT_EQ(read->first, VeskSettings()) << key;
    EXPECT_EQ(problemsOf(read->second), (Problems{{key, "true or false"}})) << key;
  }

  const std::pair<const char*, std::string VeskSettings::*> strings[] = {
      {"theme.dark", &VeskSettings::darkTheme},
      {"theme.light", &VeskSettings::lightTheme},
      {"theme.highContrastDark", &VeskSettings::highContrastDarkTheme},
      {"theme.highContrastLight", &VeskSettings::highContrastLightTheme},
      {"terminal.fontFamily", &VeskSettings::terminalFontFamily},
      {"terminal.shell", &VeskSettings::terminalShell},
      {"code.fontFamily", &VeskSettings::codeFontFamily},
  };
  for (const auto& [key, field] : strings) {
    VeskSettings changed;
    // One value serves fonts, shell and themes alike: the reader takes any string for a theme name
    // and does not report one that names no theme.
    changed.*field = "Fira Code";
    auto read = VeskSettings::parseReporting(std::string("{\"") + key + "\": \"Fira Code\"}");
    EXPECT_EQ(read->first, changed) << key;
    EXPECT_TRUE(read->second.empty()) << key;
    // null is a value of the wrong type, not a way to leave the key out: the default stays, but a
    // problem is reported.
    read = VeskSettings::parseReporting(std::string("{\"") + key + "\": null}");
    EXPECT_EQ(read->first, VeskSettings()) << key;
    EXPECT_EQ(problemsOf(read->second), (Problems{{key, "a string"}})) << key;
  }
}

TEST(SettingsReader, ProblemSentences) {
  // The empty array checks that an empty list does not pass for an empty object under
  // terminal.resume.
  auto read = VeskSettings::parseReporting(R"({"theme": 1, "terminal.resume": []})");
  ASSERT_TRUE(read);
  // Asserted, because the lines below index both entries.
  ASSERT_EQ(read->second.size(), 2u);
  // The sentence is the quoted key, "must be" and the expected text, so the expected texts in the
  // tables above have to read well after those words.
  EXPECT_EQ(read->second[0].description(), "\"theme\" must be a string");
  EXPECT_EQ(read->second[1].description(), "\"terminal.resume\" must be an object of tool → command");
  EXPECT_EQ(read->second[1].key(), "terminal.resume");
  // The rest of the file still counts.
  read = VeskSettings::parseReporting(R"({"theme": 1, "terminal.fontSize": 20})");
  EXPECT_EQ(read->first.terminalFontSize, 20);
}

}  // namespace
}  // namespace settings_reader_test
}  // namespace vesk
