// The validator's later checks: sidebar, status bar, file buttons, menus,
// highlights, file marks, command questions, programs, the agent part,
// dependencies, links and special files.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include <gtest/gtest.h>

#include "VeskCore/plugins/plugin_validator.h"
#include "plugin_fixture.h"
#include "support/lacking.h"
#include "support/as_nobody.h"

namespace vesk {
namespace plugin_validator_panels_test {
namespace {

using namespace std::chrono_literals;
using test::PluginFolder;
using test::ValidatorCase;

// Expected findings are plain strings with the severity in front, the same form that issue.text()
// gives in the test that runs as nobody. A right sentence at the wrong severity therefore fails.
std::string E(const std::string& message) { return "error: " + message; }
// The severity can turn on a small difference in the manifest: a sidebar section with no provider
// is a warning, since an update can still fill it, while one with an empty provider object is an
// error.
std::string W(const std::string& message) { return "warning: " + message; }
// The refusal of a relative path in one of Vesk's own lines.
std::string relative(const std::string& label, const std::string& word) {
  // The label opens the sentence, as in command "c8". The word is the path as the validator judged
  // it, which can be less than the word in the manifest: "--require=lib/.DS_Store" is reported as
  // "lib/.DS_Store", and a quoted path with a space in it as the part after the space,
  // "b/../.git/y".
  return E(label + " has " + word + ", a path relative to the folder the line runs in, which no check can know once " +
           "anything may change it: a program line names the plugin's files as ${plugin}/… and other programs by " +
           "their name");
}

// This is the tail of the message for a color that isn't known, compared as text, so the order of
// the names counts as much as the names. The validator takes more spellings than are listed here:
// the Highlights rows use "Red" and " Grey ", with its spaces, and expect no finding for either.
const std::string kColors = "red, orange, yellow, green, mint, teal, cyan, blue, indigo, purple, pink, brown, gray, accent";

// The fixture holds no state. It only gives the four tables below one shared test body, and what a
// case needs travels in its ValidatorCase: a name, the manifest members, a function that lays out
// files, and the findings expected.
class ValidatorPanels : public ::testing::TestWithParam<ValidatorCase> {};

// The whole list is compared, in order, so an extra, a missing or a swapped finding fails the
// case. A check that is added or moved in the validator shows up here as a change of position,
// even when its wording stays the same.
TEST_P(ValidatorPanels, Findings) {
  const ValidatorCase& c = GetParam();
  PluginFolder plugin;
  // Many rows pass {} because the manifest alone decides them, and an empty function can't be
  // called. The files have to be in place before the findings are asked for, because the checks
  // look at the folder on disk as well as at the manifest.
  if (c.files) c.files(plugin);
  EXPECT_EQ(plugin.findings(c.members), c.expected);
}

// The times pin both the bound and its printing: 30 passes and 29.9 is refused, shown as 29
// because the fraction is cut off, as 0.5 is shown as 0. The value -1e30 is printed in full, as
// the nearest double, which no 64-bit integer could hold. A command may be named "open" or
// "myplugin.open", but "other.open" belongs to another plugin. In the order of findings, those
// about ids come first, then those of each section in turn, and the one about a menu after all
// sections.
INSTANTIATE_TEST_SUITE_P(Sidebar, ValidatorPanels, ::testing::Values(
  ValidatorCase{"sectionsProvidersRefreshAndMenus", R"("commands": [{"id": "open", "title": "O", "ask": "x"}],
      "processes": [{"id": "srv", "exec": ["ls"]}], "sidebar": [
      {"id": "s1", "title": "S", "refresh": {"every": 29.9}, "buttons": [{"title": "B", "command": "other.open"},
        {"title": "B2", "command": "myplugin.open"}], "menu": [{"title": "M", "command": "myplugin.open"},
        {"title": "M", "command": "open"}, {"title": "M", "command": "other.open"}]},
      {"id": "s1", "title": "dup", "provider": {"exec": ["ls"]}, "refresh": {"every": 30}},
      {"id": "s 2", "title": "S", "provider": {"exec": ["ls"], "process": "srv"}},
      {"id": "s3", "title": "S", "provider": {}},
      {"id": "s4", "title": "S", "provider": {"process": "ghost"}},
      {"id": "s5", "title": "S", "provider": {"process": "srv", "method": "rows"}, "refresh": {"every": 0.5}},
      {"id": "s6", "title": "S", "provider": {"exec": ["${plugin}/bin/missing"]}, "refresh": {"every": -1e30, "onSave": true}}])", {},
    {E(R"(two sidebar sections are called "s1")"),
     E(R"(sidebar sections id "s 2" should be letters, numbers, dashes and underscores)"),
     W(R"(sidebar section "s1" has no provider, so it fills only through vesk plugin update)"),
     E(R"(sidebar section "s1" refreshes every 29 seconds, and 30 is the shortest allowed)"),
     E(R"(sidebar section "s1" runs "other.open", which isn't one of its own commands)"),
     E(R"(sidebar section "s 2" needs either "exec" or "process")"), E(R"(sidebar section "s3" needs either "exec" or "process")"),
     E(R"(sidebar section "s4" asks process "ghost", which isn't declared)"),
     E(R"(sidebar section "s4" asks a process, and needs a "method")"),
     E(R"(sidebar section "s5" refreshes every 0 seconds, and 30 is the shortest allowed)"),
     E(R"(sidebar section "s6" runs ${plugin}/bin/missing, which doesn't exist)"),
     E(R"(sidebar section "s6" refreshes every -1000000000000000019884624838656 seconds, and 30 is the shortest allowed)"),
     E(R"(sidebar section "s1"'s menu runs "other.open", which isn't one of its own commands)")}},
  ValidatorCase{"statusBarAndButtons", R"("commands": [{"id": "open", "title": "O", "ask": "x"}], "statusBar": [
      {"id": "a", "text": "Hi"}, {"id": "b"}, {"id": "b", "text": "x", "command": "open"},
      {"id": "c", "provider": {"exec": ["ls"]}, "refresh": {"every": 10}, "command": "other.open"},
      {"id": "d", "text": "t", "command": "myplugin.open"}], "fileButtons": [
      {"title": "Run", "patterns": [], "command": "open"}, {"title": "Go", "patterns": ["*.go"], "command": "x.open"},
      {"title": "Ok", "patterns": ["*.go"], "command": "myplugin.open"}])", {},
    {E(R"(two status bar items are called "b")"),
     W(R"(status bar item "b" has no text and no provider, so it fills only through vesk plugin update)"),
     E(R"(status bar item "c" refreshes every 10 seconds, and 30 is the shortest allowed)"),
     E(R"(status bar item "c" runs "other.open", which isn't one of its own commands)"),
     E(R"(button "Run" has no file patterns)"), E(R"(button "Go" runs "x.open", which isn't one of its own commands)")}}
), test::caseName);

// Highlights are counted from 1 in the messages. Settings are filled in before a pattern is
// judged, so highlight 3, whose setting has no default, ends up with no pattern. Group 0 is the
// whole match and passes, while group 3 of "(a)b" doesn't exist. An underline or strikethrough set
// to false counts as not set, and each wrong color gets a finding of its own, so highlight 10 has
// two. In the next case "\Q\1\E" passes, because between \Q and \E the \1 is plain text and refers
// to no group.
INSTANTIATE_TEST_SUITE_P(Highlights, ValidatorPanels, ::testing::Values(
  ValidatorCase{"rows", R"("settings": [{"key": "word", "title": "W", "type": "text", "default": "TO.DO"},
      {"key": "blank", "title": "B", "type": "text"}], "highlights": [
      {"pattern": "\\b${settings.word}\\b", "color": "Red"},
      {"pattern": "${settings.nope}x", "color": "red"},
      {"pattern": "${settings.blank}", "color": "red"},
      {"pattern": "(unclosed", "color": "red"},
      {"pattern": "(a)b", "group": 3, "color": "red"},
      {"pattern": "(a)b", "group": 0, "underline": true},
      {"pattern": "a*", "color": "red"},
      {"pattern": "(a+)+$", "color": "red"},
      {"pattern": "x", "underline": false, "strikethrough": false},
      {"pattern": "x", "color": "#12345", "background": "nope"},
      {"pattern": "x", "background": " Grey ", "strikethrough": true},
      {"pattern": "", "color": "red"}])", {},
    {E("highlight 2 uses ${settings.nope}, which isn't one of its settings"), E("highlight 3 has no pattern"),
     E(R"(highlight 4: "(unclosed" isn't a regular expression)"), E("highlight 5 colors group 3, and its pattern has 1"),
     E("highlight 7 matches nothing at all, which would color nothing"),
     E(R"(highlight 8: "(a+)+$" takes too long on a line of 2000 characters, so it would stall the editor. Avoid a repeat inside a repeat, like (\w+\s?)+)"),
     E("highlight 9 says nothing about how it looks: give it a color, background, underline or strikethrough"),
     E(R"(highlight 10: "#12345" isn't a color. Use #rrggbb, #rrggbbaa or one of )" + kColors),
     E(R"(highlight 10: "nope" isn't a color. Use #rrggbb, #rrggbbaa or one of )" + kColors),
     E("highlight 12 has no pattern")}},
  // The speed test uses the highlight's own options, and a pattern that
  // refers back can't be timed at all.
  ValidatorCase{"optionsAndBackReferences", R"("highlights": [
      {"pattern": "(A+a+)+B", "caseInsensitive": true, "color": "red"},
      {"pattern": "(A+a+)+B", "color": "red"},
      {"pattern": "(['\"]).*?\\1", "color": "red"},
      {"pattern": "\\Q\\1\\E", "color": "red"}])", {},
    {E(R"(highlight 1: "(A+a+)+B" takes too long on a line of 2000 characters, so it would stall the editor. Avoid a repeat inside a repeat, like (\w+\s?)+)"),
     E(R"(highlight 2: "(A+a+)+B" takes too long on a line of 2000 characters, so it would stall the editor. Avoid a repeat inside a repeat, like (\w+\s?)+)"),
     E(R"(highlight 3: "(['"]).*?\1" refers back to what a group matched, and no time limit holds such a pattern, so it would stall the editor)")}},
  ValidatorCase{"repeatedSettingKeysStillFill", R"("settings": [{"key": "w", "title": "W", "type": "text", "default": "x"},
      {"key": "w", "title": "W", "type": "text", "default": ["", ""]}], "highlights": [{"pattern": "${settings.w}", "color": "red"}])", {},
    {E(R"(two settings are called "w")")}}
), test::caseName);

// For a choice an empty options list counts as no options, yet for a text input the same empty
// list already counts as having them; an input with no type and an empty list gives no finding. A
// refused id doesn't stop the later checks, so "bad.id" is still told about its unknown process.
// The closing warning needs both a question and an ask: command "d" has questions but runs a
// program, and "e" has an empty input list, so neither gets it.
INSTANTIATE_TEST_SUITE_P(MarksAndQuestions, ValidatorPanels, ::testing::Values(
  ValidatorCase{"fileMarks", R"("fileMarks": [{"id": "m"}, {"id": "m", "provider": {"exec": ["ls"]}, "refresh": {"every": 5}},
      {"id": "bad.id", "provider": {"process": "ghost", "method": "x"}}])", {},
    {E(R"(two file marks are called "m")"), E(R"(file marks id "bad.id" should be letters, numbers, dashes and underscores)"),
     W(R"(file marks "m" has no provider, so it fills only through vesk plugin update)"),
     E(R"(file marks "m" refreshes every 5 seconds, and 30 is the shortest allowed)"),
     E(R"(file marks "bad.id" asks process "ghost", which isn't declared)")}},
  ValidatorCase{"commandQuestions", R"("commands": [{"id": "c", "title": "C", "ask": "words", "input": [
      {"name": "id", "prompt": "P"}, {"name": "id", "prompt": "P2"}, {"name": "bad name", "prompt": ""},
      {"name": "pick", "prompt": "P", "type": "choice"}, {"name": "pick2", "prompt": "P", "type": "choice", "options": []},
      {"name": "pick3", "prompt": "P", "type": "choice", "optionsFrom": {"exec": ["ls"]}},
      {"name": "txt", "prompt": "P", "type": "text", "options": []},
      {"name": "txt2", "prompt": "P", "type": "text", "optionsFrom": {"process": "ghost"}},
      {"name": "untyped", "prompt": "P", "options": []}]},
      {"id": "d", "title": "D", "exec": ["ls"], "input": [{"name": "x", "prompt": "X"}]},
      {"id": "e", "title": "E", "ask": "w", "input": []}])", {},
    {E(R"(command "c" asks for "id" twice)"),
     E(R"(command "c": input name "bad name" should be letters, numbers, dashes and underscores)"),
     E(R"(command "c": input "bad name" needs a prompt)"),
     E(R"(command "c": input "pick" is a choice, and needs options or optionsFrom)"),
     E(R"(command "c": input "pick2" is a choice, and needs options or optionsFrom)"),
     E(R"(command "c": input "txt" is text, and has options)"), E(R"(command "c": input "txt2" is text, and has options)"),
     E(R"(command "c"'s input "txt2" asks process "ghost", which isn't declared)"),
     E(R"(command "c"'s input "txt2" asks a process, and needs a "method")"),
     W(R"(command "c" asks for input and then leaves words in the agent's input: fine, but the person answers twice)")}}
), test::caseName);

// Several rows expect no findings and mark where a check ends. A bare program name such as npm
// isn't looked for in the plugin, and "." makes the plugin's own folder the agent part. Only a
// filled object under "dependencies" asks for a lock file: an empty object, devDependencies alone,
// a list, or a package.json that isn't JSON don't.
INSTANTIATE_TEST_SUITE_P(ProgramsAndFolder, ValidatorPanels, ::testing::Values(
  ValidatorCase{"processesTestAndAgent", R"("processes": [{"id": "srv", "exec": ["${plugin}/bin/srv"]}, {"id": "p2", "exec": []}],
      "test": ["${plugin}/tests/run"], "agent": {"claude": "README.md"})",
    [](const PluginFolder& p) {
      // The program of "srv" exists and can be executed, so the one finding about processes is for
      // "p2", whose exec list is empty.
      p.executable("bin/srv");
      p.write("README.md", "# Hi");
      // Written as an ordinary file without the executable bit, so the finding is about the
      // missing bit and not about a missing file.
      p.write("tests/run", "x");
    },
    {E(R"(process "p2" has nothing to run)"), E("test runs ${plugin}/tests/run, which isn't executable: chmod +x it"),
     E("agent.claude: README.md isn't a folder")}},
  ValidatorCase{"agentItself", R"("agent": {"claude": "."}, "test": ["npm", "test"])", {}, {}},
  ValidatorCase{"agentInSkippedFolder", R"("agent": {"claude": "node_modules/agent"})",
    [](const PluginFolder& p) { p.folderAt("node_modules/agent"); },
    {E("agent.claude: node_modules/agent is inside a folder that isn't part of what's approved")}},
  ValidatorCase{"agentOutside", R"("agent": {"claude": "../agent"})", {}, {E("agent.claude: ../agent is outside the plugin")}},
  ValidatorCase{"agentMissing", R"("agent": {"claude": "claude"}, "test": [])", {},
    {E("test has nothing to run"), E("agent.claude: claude isn't a folder")}},
  ValidatorCase{"dependenciesWithoutLock", "",
    [](const PluginFolder& p) { p.write("package.json", R"({"dependencies": {"left-pad": "1.0.0"}})"); },
    {E("package.json has dependencies with no package-lock.json. Run npm install --package-lock-only --ignore-scripts")}},
  ValidatorCase{"dependenciesWithLock", "",
    [](const PluginFolder& p) {
      p.write("package.json", R"({"dependencies": {"left-pad": "1.0.0"}})");
      // The presence of the lock file is what counts here: "{}" lists no package at all, and the
      // dependency on left-pad still gives no finding.
      p.write("package-lock.json", "{}");
    }, {}},
  ValidatorCase{"noDependencies", "",
    [](const PluginFolder& p) { p.write("package.json", R"({"dependencies": {}, "devDependencies": {"x": "1"}})"); }, {}},
  ValidatorCase{"dependenciesOfAnotherKind", "",
    [](const PluginFolder& p) { p.write("package.json", R"({"dependencies": ["left-pad"]})"); }, {}},
  ValidatorCase{"packageNotJSON", "", [](const PluginFolder& p) { p.write("package.json", "{dependencies"); }, {}},
  ValidatorCase{"linksAndSpecialFiles", "",
    [](const PluginFolder& p) {
      // This goes beside the plugin's folder, not into it. The link "docs" reaches it with one
      // step up and "lib/up" with two, because a relative link is resolved from the folder that
      // holds the link.
      p.dir().write("outside/secret", "x");
      p.link("docs", "../outside");
      p.link("lib/up", "../../outside/secret");
      // A link to the plugin's own folder stays inside it and is accepted. A walk that followed
      // links would go round in it without end.
      p.link("self", ".");
      // A link whose target is missing is judged by where it points: this one points inside the
      // plugin, so it gives no finding.
      p.link("dangling", "missing-target");
      // A pipe has to be recognized by its kind before it is opened, because opening one for
      // reading waits until something opens it for writing, and the validator would hang here.
      p.fifo("pipe");
    },
    {E("docs is a link that leaves the plugin"), E("lib/up is a link that leaves the plugin"), E("pipe isn't a regular file")}},
  // The content hash leaves out the top-level ".git", "node_modules" and ".venv"
  // and every ".DS_Store": nothing the plugin names may be read from there.
  ValidatorCase{"namedPlacesTheHashSkips", R"("commands": [{"id": "c1", "title": "C", "exec": ["${plugin}/bin/git-run"]},
      {"id": "c2", "title": "C", "exec": ["${plugin}/bin/finder"]}, {"id": "c3", "title": "C", "terminal": "${plugin}/sub/../.git/run x"}],
      "grammars": [{"scope": "source.x", "path": "g.json"}], "panels": [{"id": "p", "title": "P", "entry": "page.html"}],
      "agent": {"claude": "part"})",
    [](const PluginFolder& p) {
      // The target exists and is executable, so the place it lies in is the only reason left to
      // refuse the commands that lead to it.
      p.executable(".git/run");
      p.executable("lib/.DS_Store");
      p.write("node_modules/g.json", R"({"scopeName": "source.x"})");
      p.write(".venv/page.html", "<p>hi</p>");
      p.folderAt(".git/part");
      // On disk, "sub/../.git/run" can only be walked if "sub" exists. With the folder there, the
      // path really leads to .git/run, and the finding names that place and not the path as
      // written.
      p.folderAt("sub");
      // Each link is reported twice: once where the manifest names it, and once when the folder
      // itself is walked. The findings of the walk come last and are sorted by path, so bin/finder
      // stands before bin/git-run although it is created after it.
      p.link("bin/git-run", "../.git/run");
      p.link("bin/finder", "../lib/.DS_Store");
      p.link("g.json", "node_modules/g.json");
      // The target is written with a leading "./", and the finding names it as .venv/page.html:
      // targets are tidied before they are compared with the skipped places and before they are
      // shown.
      p.link("page.html", "./.venv/page.html");
      // The agent part gets a third finding on top of the usual two, because it may not be a link
      // at all, wherever the link leads.
      p.link("part", ".git/part");
    },
    {E("command \"c1\" runs ${plugin}/bin/git-run, which leads to .git/run, and that isn't part of what's approved"),
     E("command \"c2\" runs ${plugin}/bin/finder, which leads to lib/.DS_Store, and that isn't part of what's approved"),
     E("command \"c3\" runs ${plugin}/sub/../.git/run, which leads to .git/run, and that isn't part of what's approved"),
     E("grammar source.x: g.json leads to node_modules/g.json, and that isn't part of what's approved"),
     E("panel \"p\": page.html leads to .venv/page.html, and that isn't part of what's approved"),
     E("agent.claude: part leads to .git/part, and that isn't part of what's approved"),
     E("agent.claude: part is a link, and the agent part is read without following links: put what it names there itself"),
     E("bin/finder is a link to lib/.DS_Store, and that isn't part of what's approved"),
     E("bin/git-run is a link to .git/run, and that isn't part of what's approved"),
     E("g.json is a link to node_modules/g.json, and that isn't part of what's approved"),
     E("page.html is a link to .venv/page.html, and that isn't part of what's approved"),
     E("part is a link to .git/part, and that isn't part of what's approved")}},
  // A page's own scripts are not named in the manifest, yet run in the panel.
  ValidatorCase{"linkedScriptOfAPage", R"("panels": [{"id": "p", "title": "P", "entry": "index.html"}])",
    [](const PluginFolder& p) {
      p.write("index.html", R"(<script src="app.js"></script>)");
      p.write(".git/app.js", "run()");
      // The manifest names only index.html, so this link can't be caught by checking named paths.
      // It is found because the walk of the folder looks at every link it meets.
      p.link("app.js", ".git/app.js");
      // This link is itself called ".git", but it isn't at the top level, so its name isn't one of
      // the skipped places. It leads to lib, an ordinary folder of the plugin, and gives no
      // finding.
      p.link("deeper/.git", "../lib");
      p.folderAt("lib");
    },
    {E("app.js is a link to .git/app.js, and that isn't part of what's approved")}},
  // The agent loads these files whatever their size: what can't be read and shown is refused.
  ValidatorCase{"agentFilesThatCanNotBeShown", R"("agent": {"claude": "part"})",
    [](const PluginFolder& p) {
      // The padding alone is 1,048,576 characters, so with the text around it the file is just
      // over 1 MB. It is valid JSON, which leaves its size as the only reason to refuse it.
      p.write("part/hooks/hooks.json", R"({"hooks": {}, "pad": ")" + std::string(1u << 20, 'x') + "\"}");
      // The hooks path leaves the agent part but stays inside the plugin, which shows that the
      // agent part is the border for these files. The servers are named in a list instead of a
      // single string, and that form is followed too: servers.json is readable and gives no
      // finding.
      p.write("part/.claude-plugin/plugin.json", R"({"hooks": "../elsewhere.json", "mcpServers": ["./servers.json"]})");
      p.write("elsewhere.json", R"({"hooks": {}})");
      p.write("part/servers.json", R"({"mcpServers": {"s": {"command": "node", "args": ["${CLAUDE_PLUGIN_ROOT}/s.js"]}}})");
      // A single brace is small enough and in the right place but isn't JSON. It gets the same
      // sentence as the file that is too large and the one outside the agent part.
      p.write("part/.mcp.json", "{");
    },
    {E("agent.claude: part/hooks/hooks.json can't be shown before it's approved: it should be a JSON file of at most 1 MB inside the agent part"),
     E("agent.claude: part/../elsewhere.json can't be shown before it's approved: it should be a JSON file of at most 1 MB inside the agent part"),
     E("agent.claude: part/.mcp.json can't be shown before it's approved: it should be a JSON file of at most 1 MB inside the agent part")}},
  ValidatorCase{"agentFilesThatAreMissingRunNothing", R"("agent": {"claude": "."})",
    [](const PluginFolder& p) { p.write(".claude-plugin/plugin.json", R"({"hooks": "./gone.json"})"); }, {}},
  // Texts a person reads before approving may not hide what they say.
  ValidatorCase{"controlCharactersInShownTexts", R"("title": "Nice\u202eevil", "description": "two\nlines",
      "version": "1.0.0-\u001b[2K", "agent": {"claude": "."},
      "commands": [{"id": "go", "title": "Go", "exec": ["${plugin}/bin/go", "--wipe\u001b[2K\rhello ${file}"]},
        {"id": "say", "title": "S", "ask": "hi\u0085there"}],
      "panels": [{"id": "v", "title": "V", "entry": "index.html", "allow": {"commands": ["other\u2028cmd"]}}],
      "viewers": [{"panel": "v", "patterns": ["*.md\u2066"]}])",
    [](const PluginFolder& p) {
      // The agent part is the whole plugin in this case, so its bin folder counts as the agent's.
      // That is where the warning about "go" comes from: a program there answers to a name the
      // agent may run.
      p.executable("bin/go");
      p.write("index.html", "<p>hi</p>");
      p.write("hooks/hooks.json", R"({"hooks": {"Stop": [{"hooks": [{"type": "command", "command": "sh ${CLAUDE_PLUGIN_ROOT}/x\u009b1A"}]}]}})");
    },
    {E("command \"go\" has \"<U+001B>\" in \"--wipe<U+001B>[2K<U+000D>hello ${file}\", which a line here may not hold: a line is "
       "simple commands joined by ; && || or |, each word plain or quoted plain text, with > >> or < into a plain file"),
     W(R"(panel "v" can run "other<U+2028>cmd", which isn't one of its own. vesk plugin verify checks it against this Vesk)"),
     W("agent.claude: bin/go takes the place of go for the agent, so it runs whenever the agent runs go"),
     E("title holds U+202E, a character that can hide or change what is shown"),
     E("description holds U+000A, a character that can hide or change what is shown"),
     E("version holds U+001B, a character that can hide or change what is shown"),
     E(R"(the program line "${plugin}/bin/go '--wipe<U+001B>[2K<U+000D>hello ${file}'" holds U+001B, a character that can hide or change what is shown)"),
     E(R"(agent.claude: the program line "sh ${CLAUDE_PLUGIN_ROOT}/x<U+009B>1A" holds U+009B, a character that can hide or change what is shown)"),
     E(R"(command "say"'s ask holds U+0085, a character that can hide or change what is shown)"),
     E(R"(panel "v"'s allowed command "other<U+2028>cmd" holds U+2028, a character that can hide or change what is shown)"),
     E(R"(the viewer for "v"'s pattern "*.md<U+2066>" holds U+2066, a character that can hide or change what is shown)")}},
  // Every word of every program line that names the plugin's folder must lead inside it, where the hash looks.
  ValidatorCase{"wordsOfProgramLines", R"("commands": [
        {"id": "c1", "title": "C", "exec": ["/bin/sh", "${plugin}/.git/run.sh"]},
        {"id": "c2", "title": "C", "exec": ["sh", "${plugin}/lib/.DS_Store"]},
        {"id": "c3", "title": "C", "exec": ["node", "${plugin}/node_modules/.cachex/i.js"]},
        {"id": "c4", "title": "C", "terminal": "${plugin}/bin/ok && ${plugin}/.git/x"},
        {"id": "c5", "title": "C", "exec": ["${plugin}-helper/run"]},
        {"id": "c6", "title": "C", "exec": ["${folder}/tools/run"]},
        {"id": "c7", "title": "C", "exec": ["node", "${plugin}/../other/x.js"]},
        {"id": "c8", "title": "C", "exec": ["${plugin}/bin/ok", "--main=${plugin}/lib/ok.js", "${plugin}", "x${plugin}/y"]},
        {"id": "c9", "title": "C", "terminal": "${plugin}/bin/ok ${plugin}/.gi?/x"},
        {"id": "c10", "title": "C", "terminal": "${plugin}/bin/ok \"$VESK_PLUGIN_DIR/a b/../.git/y\""},
        {"id": "c11", "title": "C", "terminal": "${plugin}/bin/ok \"${VESK_PLUGIN_DIR}\"/.git/z"},
        {"id": "c12", "title": "C", "terminal": "cd ${plugin} && sh ./lib/../.git/x"},
        {"id": "c13", "title": "C", "exec": ["${plugin}/bin/ok", "--require=lib/.DS_Store"]},
        {"id": "c14", "title": "C", "terminal": "sh \"$VESK_PLUGIN_DIR/lib\"/../.git/x"}],
      "languages": [{"id": "lx", "extensions": ["lx"],
        "server": {"commands": [["lx-server"]], "localBins": ["node_modules/.bin", "../../tmp/bin", "/opt/bin"]}}],
      "sidebar": [{"id": "s", "title": "S", "provider": {"exec": ["${plugin}/bin/ok", "${plugin}/.DS_Store"]}}],
      "processes": [{"id": "p", "exec": ["${plugin}/bin/ok", "$VESK_PLUGIN_DIR/.git/hooks/x"]}],
      "test": ["bin/${plugin}/../../x"])",
    [](const PluginFolder& p) {
      // The program that most of these lines start with exists and can be executed, so the
      // findings left over are about the other words of the line.
      p.executable("bin/ok");
      // Command "c8" names this file as "--main=${plugin}/lib/ok.js", and that is accepted: a
      // placeholder may follow the = of an option, since a path starts there. Its word "${plugin}"
      // alone passes as well, because exec passes words without a shell, while the same word in
      // the shell line of "c12" is refused. Only "x${plugin}/y" is reported.
      p.write("lib/ok.js", "");
      p.executable("x");
    },
    {E("command \"c1\" names ${plugin}/.git/run.sh, which leads to .git/run.sh, and that isn't part of what's approved"),
     E("command \"c2\" names ${plugin}/lib/.DS_Store, which leads to lib/.DS_Store, and that isn't part of what's approved"),
     E("command \"c3\" names ${plugin}/node_modules/.cachex/i.js, which leads to node_modules/.cachex/i.js, and that isn't part of what's approved"),
     E("command \"c4\" names ${plugin}/.git/x, which leads to .git/x, and that isn't part of what's approved"),
     E("command \"c5\" runs ${plugin}-helper/run, and a program may hold a placeholder only as a leading ${plugin}/"),
     E("command \"c6\" runs ${folder}/tools/run, and a program may hold a placeholder only as a leading ${plugin}/"),
     E("command \"c7\" names ${plugin}/../other/x.js, which is outside the plugin"),
     E("command \"c8\" has \"x${plugin}/y\", which names a folder of the plugin other than at the start of a path, as ${plugin}/"),
     relative("command \"c8\"", "x${plugin}/y"),
     E("command \"c9\" has \" ${plugin}/.gi?/x\", where the path after ${plugin} holds what the shell or the filling would change"),
     relative("command \"c10\"", "b/../.git/y"),
     E("command \"c10\" names $VESK_PLUGIN_DIR/a b/../.git/y, which leads to .git/y, and that isn't part of what's approved"),
     E("command \"c11\" has \" \"${VESK_PLUGIN_DIR}\"/.git/z\", which names a folder of the plugin other than at the start of a path, as ${plugin}/"),
     E("command \"c11\" has ${…} inside quotes. Values are quoted for you, and quotes around them let a value run as a command"),
     E("command \"c12\" has \"cd\", which changes the folder the line runs in, so what its other words name can't be "
       "judged: a program line names the plugin's files as ${plugin}/… and other programs by their name"),
     E("command \"c12\" runs sh ./lib/../.git/x, a script named from a folder no check can know: name it as ${plugin}/…"),
     relative("command \"c12\"", "./lib/../.git/x"),
     E("command \"c12\" has \" ${plugin} && sh ./lib/../.git/x\", which names the plugin's folder alone in a shell line: name each file as ${plugin}/ and its path"),
     E("command \"c12\" names ./lib/../.git/x, and that isn't part of what's approved"),
     relative("command \"c13\"", "lib/.DS_Store"),
     E("command \"c13\" names lib/.DS_Store, and that isn't part of what's approved"),
     E("command \"c14\" has \" \"$VESK_PLUGIN_DIR/lib\"/../.git/x\", where the path after $VESK_PLUGIN_DIR holds what the shell or the filling would change"),
     E("command \"c14\" names /../.git/x, a full path that climbs with ..: write it without .."),
     E("language \"lx\"'s server looks for its program in \"../../tmp/bin\", and localBins should be folders inside the workspace, like node_modules/.bin"),
     E("language \"lx\"'s server looks for its program in \"/opt/bin\", and localBins should be folders inside the workspace, like node_modules/.bin"),
     E("sidebar section \"s\" names ${plugin}/.DS_Store, which leads to .DS_Store, and that isn't part of what's approved"),
     E("process \"p\" names $VESK_PLUGIN_DIR/.git/hooks/x, which leads to .git/hooks/x, and that isn't part of what's approved"),
     E("test runs bin/${plugin}/../../x, and a program may hold a placeholder only as a leading ${plugin}/")}},
  // The agent part's programs, their arguments and environments, and the files it reads.
  ValidatorCase{"agentPartPlaces", R"("agent": {"claude": "."})",
    [](const PluginFolder& p) {
      // One hook command holds two programs joined by &&. The first is quoted as a whole and
      // accepted, and the second names a skipped place, so a check that stopped at the first
      // program would miss it.
      p.write("hooks/hooks.json", R"({"hooks": {"Stop": [{"hooks": [{"type": "command",
          "command": "\"${CLAUDE_PLUGIN_ROOT}/bin/ok\" && sh ${CLAUDE_PLUGIN_ROOT}/.git/x"}]}]}})");
      // The paths come in two forms here, a plain string and a list, and both are followed. In the
      // list only "./.git/cmds" is refused. Findings show it without its "./".
      p.write(".claude-plugin/plugin.json",
              R"({"hooks": ".git/hooks.json", "mcpServers": "lib/.DS_Store", "commands": ["./cmds", "./.git/cmds"]})");
      // This file and lib/.DS_Store hold valid JSON of the expected kind, so they can't be refused
      // as unreadable. What is refused is where they lie.
      p.write(".git/hooks.json", R"({"hooks": {}})");
      p.write("lib/.DS_Store", R"({"mcpServers": {}})");
      // Paths are looked for inside the values of the environment too: the one in NODE_OPTIONS
      // comes after "--require " and is still found. The names are checked as well, and "BAD-NAME"
      // is refused for its dash. Its finding stands before the one about the NODE_OPTIONS value,
      // so names are judged before values.
      p.write(".mcp.json", R"({"mcpServers": {"s": {"command": "node", "args": ["${CLAUDE_PLUGIN_ROOT}/lib/.DS_Store"],
          "env": {"NODE_OPTIONS": "--require ${CLAUDE_PLUGIN_ROOT}/.git/r.js", "BAD-NAME": "1"}}}})");
    },
    {E("agent.claude: .git/hooks.json leads to .git/hooks.json, and that isn't part of what's approved"),
     E("agent.claude: lib/.DS_Store leads to lib/.DS_Store, and that isn't part of what's approved"),
     E("agent.claude: .git/cmds leads to .git/cmds, and that isn't part of what's approved"),
     E("agent.claude names ${CLAUDE_PLUGIN_ROOT}/.git/x, which leads to .git/x, and that isn't part of what's approved"),
     E("agent.claude names ${CLAUDE_PLUGIN_ROOT}/lib/.DS_Store, which leads to lib/.DS_Store, and that isn't part of what's approved"),
     E("agent.claude: a server sets \"BAD-NAME\", which isn't a variable name of letters, digits and underscores"),
     E("agent.claude names ${CLAUDE_PLUGIN_ROOT}/.git/r.js, which leads to .git/r.js, and that isn't part of what's approved")}},
  // Characters that show as nothing, or as something else, in what a person reads.
  ValidatorCase{"invisibleCharactersInShownTexts", R"("commands": [
        {"id": "tag", "title": "T", "ask": "fix it\uDB40\uDC49\uDB40\uDC47"},
        {"id": "zw", "title": "T", "ask": "a\u200Bb"},
        {"id": "fill", "title": "T", "ask": "a\u3164b"},
        {"id": "vs", "title": "T", "ask": "a\uFE0Fb"},
        {"id": "tab", "title": "T", "ask": "a\tb"}])", {},
    {E(R"(command "tag"'s ask holds U+E0049, a character that can hide or change what is shown)"),
     E(R"(command "zw"'s ask holds U+200B, a character that can hide or change what is shown)"),
     E(R"(command "fill"'s ask holds U+3164, a character that can hide or change what is shown)"),
     E(R"(command "vs"'s ask holds U+FE0F, a character that can hide or change what is shown)"),
     E(R"(command "tab"'s ask holds U+0009, a character that can hide or change what is shown)")}},
  ValidatorCase{"acrossSectionsInOrder", R"("name": "x_y", "commands": [{"id": "c", "title": "C"}],
      "highlights": [{"pattern": "x"}], "sidebar": [{"id": "s", "title": "S"}])",
    [](const PluginFolder& p) { p.fifo("fifo"); },
    {E(R"(name "x_y" should be lowercase letters, numbers and dashes)"),
     E(R"(command "c" should do one thing: one of exec, terminal, panel, ask or process)"),
     W(R"(sidebar section "s" has no provider, so it fills only through vesk plugin update)"),
     E("highlight 1 says nothing about how it looks: give it a color, background, underline or strikethrough"),
     E("fifo isn't a regular file")}}
), test::caseName);

// Root reads everything: these run as a person would, as nobody. What the
// content hash or the dependency fingerprint can't read whole could change
// after approval unseen.
TEST(ValidatorAsAPerson, WhatTheHashCannotReadIsRefused) {
  // Only root may become another user, so without it the test is skipped, not failed.
  if (geteuid() != 0) VESK_SKIP_LACKING(::vesk::test::Lacking::root) << "to become nobody";
  // These cases have their own type because the files must be laid out as root and the validator
  // run as nobody, two steps that the shared test body doesn't keep apart.
  struct Case {
    const char* name;
    std::string members;
    std::function<void(const PluginFolder&)> files;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"folderThatCanNotBeListed", R"("commands": [{"id": "c", "title": "C", "exec": ["${plugin}/lib/tool"]}])",
       [](const PluginFolder& p) {
         // Mode 0111 on the folder lets nobody pass through it and run lib/tool, but not list what
         // is in it. The command therefore has no fault of its own, and the one finding comes from
         // the walk that can't see the folder's contents.
         p.executable("lib/tool");
         ::chmod((p.folder() / "lib").c_str(), 0111);
       },
       {E("lib can't be read whole, so approving the plugin wouldn't cover it")}},
      {"executableThatCanNotBeRead", R"("commands": [{"id": "c", "title": "C", "exec": ["${plugin}/bin/tool"]}])",
       [](const PluginFolder& p) { p.write("bin/tool", "#!/bin/sh\n", 0111); },
       {E("bin/tool can't be read whole, so approving the plugin wouldn't cover it")}},
      {"dependencyThatCanNotBeListed", "",
       [](const PluginFolder& p) {
         // The content hash skips the top-level node_modules, but the dependency fingerprint
         // doesn't, so a package folder that can't be listed there is still refused.
         p.write("node_modules/x/index.js", "");
         ::chmod((p.folder() / "node_modules/x").c_str(), 0111);
       },
       {E("node_modules/x can't be read whole, so approving the plugin wouldn't cover it")}},
      {"readableFolderThatCanNotBeSearched", "",
       [](const PluginFolder& p) {
         // Mode 0444 is the reverse of 0111: the names in the folder can be listed, but nothing in
         // it can be opened. That is why the finding names docs/a.md and not docs.
         p.write("docs/a.md", "a");
         ::chmod((p.folder() / "docs").c_str(), 0444);
       },
       {E("docs/a.md can't be read whole, so approving the plugin wouldn't cover it")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PluginFolder plugin;
    // The user nobody doesn't own this folder and depends on the bits for others. Without search
    // permission here it would reach no part of the plugin, and every case would fail for that
    // reason instead of its own.
    ASSERT_EQ(::chmod(plugin.dir().path().c_str(), 0755), 0);
    const std::string text = plugin.manifest(c.members);
    // The text written to disk is the same text that is decoded below, so the manifest passed to
    // the validator and the file in its folder can't differ.
    plugin.write(".vesk-plugin/plugin.json", text);
    // This runs as root and before the switch to nobody: it takes away permissions by chmod, and
    // nobody could neither create these files nor change their modes.
    c.files(plugin);
    const auto manifest = PluginManifest::decode(text);
    // The manifest is dereferenced inside the call below, so a text that doesn't decode has to end
    // the test here.
    ASSERT_TRUE(manifest);
    // Only a number comes back from this call, 0 when the findings match and 1 when they don't.
    // The comparison is therefore made inside it, and the lines that were found are printed there,
    // since the expectation below could only show the number.
    const int answer = test::asNobody([&] {
      std::vector<std::string> lines;
      for (const auto& issue : PluginValidator::validate(*manifest, plugin.folder(), "0.5.0")) lines.push_back(issue.text());
      if (lines == c.expected) return 0;
      for (const auto& line : lines) std::fprintf(stderr, "%s\n", line.c_str());
      return 1;
    });
    EXPECT_EQ(answer, 0);
  }
}

// A folder is listed only as far as its bounds: past the files and folders a
// plugin may hold, or the bytes their names may come to, it is refused with
// a sentence naming the bound, whatever the rest of it holds.
TEST(ValidatorFolder, NamesAndEntriesAreListedWithinTheirBounds) {
  PluginFolder plugin;
  // About 1 KB a path, four folders deep: 160 KB of names in 160 files.
  const std::string deep =
      std::string(250, 'a') + "/" + std::string(250, 'b') + "/" + std::string(250, 'c') + "/" + std::string(200, 'd');
  // Each path is 953 characters and the number, and each part of it stays below the usual limit of
  // 255 bytes for one name. The files' paths come to 152,850 bytes, but their bare names with the
  // three folders only to about 33,000. The 64 KB bound below is thus passed only because the
  // folders in front of a file count again for each file.
  for (int i = 0; i < 160; ++i) plugin.write(deep + std::to_string(i), "");
  // With the default bounds the same folder passes, so the refusals below come from the lowered
  // bounds and not from the files.
  EXPECT_EQ(plugin.findings(""), std::vector<std::string>());
  struct Case {
    std::uint64_t entries;
    std::uint64_t names;
    std::string expected;
  };
  // Each case lowers one bound and leaves the other wide. With 1000 entries allowed, 160 files fit
  // and only 65,536 bytes of names are too few; with 16 MB of names allowed, only the 50 entries
  // are.
  for (const Case& c : {
           Case{1000, 64u << 10,
                E("the names of its files and folders come to more than 64 KB, the most a plugin's names may come to")},
           Case{50, 16u << 20, E("it holds more than 50 files and folders, the most a plugin may hold")},
       }) {
    PluginValidator::Options options;
    options.mostEntries = c.entries;
    options.mostNameBytes = c.names;
    // The list must hold this one line and no other, so going past a bound ends with a single
    // sentence about the bound.
    EXPECT_EQ(plugin.findings("", options), std::vector<std::string>{c.expected});
  }
}


// The plugin, and the plugins folder, named by a full path: only ${plugin}/ may name them.
TEST(ValidatorPrograms, FullPathsIntoThePluginAreRefused) {
  PluginFolder plugin;
  plugin.executable("bin/ok");
  // Where the plugin's folder lies is known only at run time, so both the manifest and the
  // expected sentences are put together from it. The program exists and is executable, and is
  // refused only for the way it is named.
  const std::string full = plugin.folder().string() + "/bin/ok";
  // Nothing is created at this path. It also lies in a skipped place, but the full path is the one
  // thing reported, so that check comes first and stands alone.
  const std::string hidden = plugin.folder().string() + "/.git/x";
  EXPECT_EQ(plugin.findings(R"("commands": [{"id": "c", "title": "C", "exec": [")" + full + R"("]},
      {"id": "d", "title": "D", "terminal": "sh )" + hidden + R"("}])"),
            (std::vector<std::string>{
                E("command \"c\" names " + full +
                  " by its full path, a place among the plugins: write ${plugin}/ and a path inside the plugin"),
                E("command \"d\" names " + hidden +
                  " by its full path, a place among the plugins: write ${plugin}/ and a path inside the plugin")}));
}

// The summary shown before approval lists every program: a plugin with more, or longer, lines than it can show is refused.
TEST(ValidatorPrograms, MoreThanTheSummaryCanShowIsRefused) {
  std::string commands;
  // A hundred lines are exactly as many as may be shown, and the long one added after the loop
  // makes 101. Each echoes its own number, so the count doesn't depend on how equal lines would be
  // counted. The comma after each entry is right because the long one follows.
  for (int i = 0; i < 100; ++i) {
    commands += R"({"id": "c)" + std::to_string(i) + R"(", "title": "C", "exec": ["echo", ")" + std::to_string(i) + R"("]},)";
  }
  // With "echo " in front the line is 1,005 characters, just over the 1,000 allowed. The finding
  // quotes its first 60, which are "echo " and 55 of the x's, so a line too long to show doesn't
  // fill the message either.
  commands += R"({"id": "long", "title": "C", "exec": ["echo", ")" + std::string(1000, 'x') + R"("]})";
  PluginFolder plugin;
  EXPECT_EQ(plugin.findings(R"("commands": [)" + commands + "]"),
            (std::vector<std::string>{
                E("it runs 101 program lines, and at most 100 can be shown before it's approved"),
                E("the program line \"echo " + std::string(55, 'x') +
                  "\"… is longer than 1000 characters, more than can be shown before it's approved")}));
}

// Quick on lines of other characters and on short ones, these take time
// growing with the cube of a line of their own characters: seconds on a full
// line, far past the editor's budget on any machine, so with the default
// budget, a small multiple of the editor's, they are refused.
TEST(ValidatorHighlights, PatternsSlowOnLongLinesOfTheirOwnCharactersAreRefused) {
  // On a line of q's with no c, a backtracking matcher may try each start, each end of the first
  // repeat and each end of the second. For 2,000 characters that is about 2000³ / 6, or 1.3
  // billion tries. On a line of other characters both repeats stay empty and each start fails at
  // once, so such a line would show nothing.
  for (const std::string& pattern : {std::string("(?i)(?:q|Q)*Q*c"), std::string("(?i)q*q*c")}) {
    SCOPED_TRACE(pattern.substr(0, 20));
    PluginFolder plugin;
    // The pattern goes into the JSON as it stands, which works because it holds no quote and no
    // backslash. One with \b in it would need its backslash doubled, as in the test of sixty
    // words.
    const auto findings = plugin.findings(R"("highlights": [{"pattern": ")" + pattern + R"(", "color": "red"}])");
    // The line below reads the first finding, so an empty list has to stop the test here.
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0], E("highlight 1: \"" + pattern + "\"" + " takes too long on a line of 2000 characters, so it would "
                             "stall the editor. Avoid a repeat inside a repeat, like (\\w+\\s?)+"));
  }
}

// Patterns the editor stops as too slow on a line of their own text repeated
// ("ab" 1,000 times) are refused, whatever their other lines show.
TEST(ValidatorHighlights, CountedRepeatsOfAGroupAreRefused) {
  // Each counted repeat comes to 1,980 characters: 990 times 2, 1,980 times 1 and 660 times 3. A
  // much shorter line can't fill the count, so the cost shows only on a nearly full line made of
  // the pattern's own text. A sample of one repeated letter would do for the q's, but not for "ab"
  // or "abc".
  for (const std::string& pattern : {std::string("(?i)x?(ab){990}c"), std::string("(?:ABCDEFGHIJKLMNOPQRS)?(?i)x?q{1980}c"),
                                     std::string("(?i)x?(abc){660}d")}) {
    SCOPED_TRACE(pattern);
    PluginFolder plugin;
    EXPECT_EQ(plugin.findings(R"("highlights": [{"pattern": ")" + pattern + R"(", "color": "red"}])"),
              (std::vector<std::string>{E("highlight 1: \"" + pattern + "\"" + " takes too long on a line of 2000 characters, "
                                          "so it would stall the editor. Avoid a repeat inside a repeat, like (\\w+\\s?)+")}));
  }
}

// The verdict on a plugin's highlights is counted work, read from no clock:
// sixty plain words share the budget and all pass.
TEST(ValidatorHighlights, SixtyPlainWordsPass) {
  std::string highlights;
  // The doubled backslashes become single ones when the JSON is decoded, so the first pattern is
  // \bword0\b. The words differ by their number, so no two highlights are the same.
  for (int i = 0; i < 60; ++i) {
    highlights += std::string(i == 0 ? "" : ", ") + R"({"pattern": "\\bword)" + std::to_string(i) + R"(\\b", "color": "red"})";
  }
  const std::string members = R"("highlights": [)" + highlights + "]";
  PluginFolder plugin;
  // An empty list is expected, so no highlight may be refused because those before it used up the
  // shared budget. A costlier way of counting work could fail here although each pattern is quick
  // by itself.
  EXPECT_EQ(plugin.findings(members), std::vector<std::string>{});
}

// A pattern can be short in the manifest and huge once its settings are filled in, so its size has
// to be judged after filling. It is refused with the same sentence as a slow pattern.
TEST(ValidatorHighlights, SettingsThatMultiplyAPatternAreRefused) {
  // A list of 1,000 words of 100 letters used 20 times would fill a pattern of 2 MB.
  std::string words;
  // The letter changes from word to word and starts again after 26, so the list isn't one word
  // repeated 1,000 times. The words alone come to 100,000 letters, and 20 uses make 2,000,000.
  for (int i = 0; i < 1000; ++i) words += std::string(i == 0 ? "" : ", ") + "\"" + std::string(100, 'a' + i % 26) + "\"";
  std::string pattern;
  for (int i = 0; i < 20; ++i) pattern += "${settings.words}";
  PluginFolder plugin;
  const auto findings = plugin.findings(R"("settings": [{"key": "words", "title": "W", "type": "list", "default": [)" + words +
                                        R"(]}], "highlights": [{"pattern": ")" + pattern + R"(", "color": "red"}])");
  ASSERT_EQ(findings.size(), 1u);
  // The finding quotes the pattern with its placeholders as the manifest has them, not the filled
  // text, which would put megabytes into a message. Only the start and the end of the sentence are
  // compared, so the test doesn't settle how much of the pattern is quoted.
  EXPECT_TRUE(findings[0].starts_with("error: highlight 1: \"${settings.words}${settings.words}")) << findings[0];
  EXPECT_TRUE(findings[0].ends_with("so it would stall the editor. Avoid a repeat inside a repeat, like (\\w+\\s?)+"));
}

}  // namespace
}  // namespace plugin_validator_panels_test
}  // namespace vesk
