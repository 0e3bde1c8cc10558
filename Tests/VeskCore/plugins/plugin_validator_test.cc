// The validator's rules, helpers and first checks (manifest, ids,
// commands, settings, grammars, languages, panels, viewers).
#include "VeskCore/plugins/plugin_validator.h"

#include <unicode/regex.h>

#include <gtest/gtest.h>

#include "VeskCore/plugins/plugin_template.h"
#include "VeskCore/plugins/plugin_validator_run.h"
#include "plugin_fixture.h"

namespace vesk {
namespace plugin_validator_test {
namespace {

using test::PluginFolder;
using test::ValidatorCase;

// Findings carry their severity as a prefix in the string, so an expected list checks severity
// along with the wording: a finding that turns from error to warning fails its case.
std::string E(const std::string& message) { return "error: " + message; }
std::string W(const std::string& message) { return "warning: " + message; }
// The refusal of a relative path in one of Vesk's own lines.
std::string relative(const std::string& label, const std::string& word) {
  // The word is quoted as the line has it, without resolving it: "./run.sh" for an exec, or
  // ".git/run.sh" when it follows a ";" in a terminal line. The ${plugin} here is literal text of
  // the message, not something to fill in.
  return E(label + " has " + word + ", a path relative to the folder the line runs in, which no check can know once " +
           "anything may change it: a program line names the plugin's files as ${plugin}/… and other programs by " +
           "their name");
}

// Holds no state of its own. What varies comes in as the ValidatorCase parameter, so the one test
// body below serves all the suites, and a new rule usually needs only a new row.
class Validator : public ::testing::TestWithParam<ValidatorCase> {};

TEST_P(Validator, Findings) {
  const ValidatorCase& c = GetParam();
  // Made anew for each case, so the files one row writes don't show up in another row's findings.
  PluginFolder plugin;
  // Rows that need no files pass {}, which must not be called. The files have to be in place
  // before findings runs, because many rules look at the disk.
  if (c.files) c.files(plugin);
  // Compares the whole list: order, repeats and count matter as well as the texts. A rule that
  // moves, or that reports once where it used to report twice, fails here even if its wording is
  // unchanged.
  EXPECT_EQ(plugin.findings(c.members), c.expected);
}

// The members are added to a manifest that is valid by itself, as "allWell" shows: no members, no
// findings. A null vesk brings the warning about a missing range, while an empty one is an error,
// since it is there but unreadable. The range ">=1.0 <2" is refused because the version under test
// is 0.5.0. The last row breaks four rules at once, so checking must go on after the first error,
// in the order name, version, apiVersion, vesk.
INSTANTIATE_TEST_SUITE_P(Manifest, Validator, ::testing::Values(
  ValidatorCase{"minimal", R"("vesk": null)", {},
    {W(R"(it doesn't say which versions of Vesk it works with: add "vesk": ">=0.5.0")")}},
  ValidatorCase{"allWell", "", {}, {}},
  ValidatorCase{"nameBreaksTheRule", R"("name": "My_Plugin")", {},
    {E(R"(name "My_Plugin" should be lowercase letters, numbers and dashes)")}},
  ValidatorCase{"versionNotAVersion", R"("version": "1.x")", {}, {E(R"(version "1.x" isn't a version like 1.2.3)")}},
  ValidatorCase{"otherAPI", R"("apiVersion": 2)", {}, {E("it's written for plugin API 2, and this Vesk speaks 1")}},
  ValidatorCase{"rangeUnreadable", R"("vesk": "~1.0")", {}, {E(R"(vesk "~1.0" isn't a version range like >=0.1.0 <2)")}},
  ValidatorCase{"rangeLeavesThisOut", R"("vesk": ">=1.0 <2")", {}, {E("it needs Vesk >=1.0 <2, and this is 0.5.0")}},
  ValidatorCase{"everythingAtOnceInOrder", R"("name": "-x", "version": "", "apiVersion": 0, "vesk": "")", {},
    {E(R"(name "-x" should be lowercase letters, numbers and dashes)"), E(R"(version "" isn't a version like 1.2.3)"),
     E("it's written for plugin API 0, and this Vesk speaks 1"),
     E(R"(vesk "" isn't a version range like >=0.1.0 <2)")}}
), test::caseName);

// One finding is due for each repeat after the first use: "go" appears three times and is reported
// twice. Repeats come before the id rule, although "bad id" stands between them in the manifest.
// The "ä" row keeps the letters to plain ASCII, and an empty id breaks the id rule too.
INSTANTIATE_TEST_SUITE_P(UniqueIDs, Validator, ::testing::Values(
  ValidatorCase{"repeatsBeforeTheIDRule", R"("commands": [{"id": "go", "title": "Go", "ask": "x"},
      {"id": "bad id", "title": "B", "ask": "x"}, {"id": "go", "title": "Go", "ask": "x"},
      {"id": "go", "title": "Go", "ask": "x"}])", {},
    {E(R"(two commands are called "go")"), E(R"(two commands are called "go")"),
     E(R"(commands id "bad id" should be letters, numbers, dashes and underscores)")}},
  ValidatorCase{"processesThenPanels", R"("processes": [{"id": "p", "exec": ["ls"]}, {"id": "p", "exec": ["ls"]}],
      "panels": [{"id": "ä", "title": "T", "entry": "index.html"}, {"id": "", "title": "T", "entry": "index.html"}])",
    [](const PluginFolder& p) { p.write("index.html", "<p>hi</p>"); },
    {E(R"(two processes are called "p")"), E(R"(panels id "ä" should be letters, numbers, dashes and underscores)"),
     E(R"(panels id "" should be letters, numbers, dashes and underscores)")}}
), test::caseName);

// A command's one thing is counted by presence, not content: "ask": "" passes, and "method" alone
// counts as nothing. In the terminal rows a blank line (t3) brings no finding, unlike an empty
// exec (c9), and t6 passes because its quotes close before ${file}. Among the keys, k6 shows that
// case is ignored when comparing with Vesk's own shortcuts, and k7 that cmd+p is free as the
// second press after cmd+k. A command can bring several findings: "q" has both an undeclared
// process and no method.
INSTANTIATE_TEST_SUITE_P(Commands, Validator, ::testing::Values(
  ValidatorCase{"oneThingEach", R"("commands": [{"id": "two", "title": "T", "exec": ["ls"], "terminal": "ls"},
      {"id": "none", "title": "N"}, {"id": "method", "title": "M", "method": "m"},
      {"id": "empty", "title": "E", "ask": ""}])", {},
    {E(R"(command "two" should do one thing: one of exec, terminal, panel, ask or process)"),
     E(R"(command "none" should do one thing: one of exec, terminal, panel, ask or process)"),
     E(R"(command "method" should do one thing: one of exec, terminal, panel, ask or process)")}},
  ValidatorCase{"programs", R"("commands": [
      {"id": "c1", "title": "T", "exec": ["python3", "${plugin}/x.py"]}, {"id": "c2", "title": "T", "exec": ["./run.sh"]},
      {"id": "c3", "title": "T", "exec": ["${plugin}/bin/x"]}, {"id": "c4", "title": "T", "exec": ["${plugin}/../x"]},
      {"id": "c5", "title": "T", "exec": ["/usr/bin/env"]}, {"id": "c6", "title": "T", "exec": ["~/bin/x"]},
      {"id": "c7", "title": "T", "exec": ["${plugin}/node_modules/.bin/tool"]},
      {"id": "c8", "title": "T", "exec": ["${plugin}/lib/tool.js"]},
      {"id": "c9", "title": "T", "exec": []}, {"id": "c10", "title": "T", "exec": ["", "x"]},
      {"id": "c11", "title": "T", "exec": ["${plugin}/lib"]}, {"id": "c12", "title": "T", "exec": ["${plugin}/run.sh"]},
      {"id": "c13", "title": "T", "exec": ["${plugin}/../myplugin/run.sh"]},
      {"id": "c14", "title": "T", "exec": ["${plugin}/escape/run.sh"]}])",
    [](const PluginFolder& p) {
      // Serves c12, and also c13, whose path leaves the plugin and comes back:
      // ${plugin}/../myplugin/run.sh ends inside again, so it passes. The rule looks at where a
      // path ends, not at whether it contains "..".
      p.executable("run.sh");
      // Exists and is executable, so c7 can only be refused for the folder it lies in.
      p.executable("node_modules/.bin/tool");
      // Written without the executable bit, for c8. It also brings the lib folder into being,
      // which c11 names as a program: a folder is reported as not executable rather than as
      // missing.
      p.write("lib/tool.js", "x");
      // dir() is the folder that holds the plugin's own, so this file lies beside the plugin and
      // not in it.
      p.dir().write("elsewhere/run.sh", "x");
      // Brings two findings: c14 runs a program through the link, and the link is reported by
      // itself after the commands, whether or not a command uses it.
      p.link("escape", "../elsewhere");
    },
    {relative("command \"c2\"", "./run.sh"), E("command \"c3\" runs ${plugin}/bin/x, which doesn't exist"),
     E("command \"c4\" runs ${plugin}/../x, which is outside the plugin"),
     E("command \"c7\" runs ${plugin}/node_modules/.bin/tool, inside a folder that isn't part of what's approved"),
     E("command \"c8\" runs ${plugin}/lib/tool.js, which isn't executable: chmod +x it"), E("command \"c9\" has nothing to run"),
     E("command \"c10\" has nothing to run"), E("command \"c11\" runs ${plugin}/lib, which isn't executable: chmod +x it"),
     E("command \"c14\" runs ${plugin}/escape/run.sh, which is outside the plugin"),
     E("escape is a link that leaves the plugin")}},
  ValidatorCase{"terminalLines", R"("commands": [
      {"id": "t1", "title": "T", "terminal": "${plugin}/bin/run '${file}'"},
      {"id": "t2", "title": "T", "terminal": "${plugin}/bin/run ${file}"},
      {"id": "t3", "title": "T", "terminal": "   "}, {"id": "t4", "title": "T", "terminal": "  ${plugin}/missing/run  x"},
      {"id": "t5", "title": "T", "terminal": "python3 -c \"print('${args.x}')\""},
      {"id": "t6", "title": "T", "terminal": "echo '' ${file}"}])",
    [](const PluginFolder& p) { p.executable("bin/run"); },
    {E("command \"t1\" has ${…} inside quotes. Values are quoted for you, and quotes around them let a value run as a command"),
     E("command \"t4\" runs ${plugin}/missing/run, which doesn't exist"),
     E("command \"t5\" runs python3 -c: code for another language computes paths no check can follow, so name its "
       "script as ${plugin}/… right after python3"),
     E("command \"t5\" has ${…} inside quotes. Values are quoted for you, and quotes around them let a value run as a command")}},
  // The program of a terminal line is its first word as the shell splits it,
  // written plainly: a folder named "ok;.git" makes no path of the rest.
  ValidatorCase{"terminalProgramIsTheShellsFirstWord", R"("commands": [
      {"id": "s1", "title": "T", "terminal": "${plugin}/bin/ok;.git/run.sh"},
      {"id": "s2", "title": "T", "terminal": "${plugin}/bin/ok&&.git/run.sh x"},
      {"id": "s3", "title": "T", "terminal": "${plugin}/bin/o\"k\" x"},
      {"id": "s5", "title": "T", "terminal": "${plugin}/bin/*k"},
      {"id": "s6", "title": "T", "terminal": "~/tools/run x"},
      {"id": "s7", "title": "T", "terminal": "${plugin}/bin/ok|sort"}])",
    [](const PluginFolder& p) {
      // The real program of s1, s2 and s7. The shell ends the first word at ";", "&&" or "|", so
      // s7 runs bin/ok and then sort, and has no finding.
      p.executable("bin/ok");
      // A folder really named "ok;.git", so that the path exists when s1 is split at spaces only.
      // A check that did so would find an executable file and pass the line, while the shell runs
      // bin/ok and then .git/run.sh.
      p.executable("bin/ok;.git/run.sh");
      // The same trap for "&&", with an argument after it in s2.
      p.executable("bin/ok&&.git/run.sh");
    },
    {relative("command \"s1\"", ".git/run.sh"), E("command \"s1\" names .git/run.sh, and that isn't part of what's approved"),
     relative("command \"s2\"", ".git/run.sh"), E("command \"s2\" names .git/run.sh, and that isn't part of what's approved"),
     E("command \"s3\" runs ${plugin}/bin/o\"k\", which the shell would read otherwise: name the program with letters, "
       "digits and ._/+@,:%=- only"),
     E("command \"s5\" runs ${plugin}/bin/*k, which the shell would read otherwise: name the program with letters, "
       "digits and ._/+@,:%=- only")}},
  ValidatorCase{"panelsAndProcesses", R"("commands": [{"id": "p", "title": "P", "panel": "nope"},
      {"id": "q", "title": "Q", "process": "ghost"}, {"id": "r", "title": "R", "process": "srv", "method": "m"}],
      "processes": [{"id": "srv", "exec": ["ls"]}])", {},
    {E(R"(command "p" opens panel "nope", which isn't declared)"), E(R"(command "q" asks process "ghost", which isn't declared)"),
     E(R"(command "q" asks a process, and needs a "method")")}},
  ValidatorCase{"keys", R"("commands": [{"id": "k1", "title": "K", "ask": "a", "key": "cmd+shift+"},
      {"id": "k2", "title": "K", "ask": "a", "key": "x"}, {"id": "k3", "title": "K", "ask": "a", "key": "cmd+a cmd+b cmd+c"},
      {"id": "k4", "title": "K", "ask": "a", "key": "cmd+p"}, {"id": "k5", "title": "K", "ask": "a", "key": "cmd+alt+h"},
      {"id": "k6", "title": "K", "ask": "a", "key": "Cmd+P"}, {"id": "k7", "title": "K", "ask": "a", "key": "cmd+k cmd+p"}])", {},
    {E("command \"k1\": Can't read the key \"cmd+shift+\". Write it like cmd+shift+p."),
     E("command \"k2\": A shortcut needs ⌘, ⌃ or ⌥, or typing that key would stop working."),
     E("command \"k3\": A shortcut can be at most two key presses."),
     W("command \"k4\" wants cmd+p, which Vesk already uses, so it won't get it"),
     W("command \"k6\" wants Cmd+P, which Vesk already uses, so it won't get it")}}
), test::caseName);

// The limits are compared only for numbers, and only when both are given: "n" with 5 and 5 is
// refused because min must be below max, "n2" has no max, and "t" may have min 5 and max 1 because
// it is text. A choice needs at least one option, so a missing list and an empty one get the same
// finding, and an option without a title is enough.
INSTANTIATE_TEST_SUITE_P(Settings, Validator, ::testing::Values(
  ValidatorCase{"keysAndKinds", R"("settings": [
      {"key": "mode", "title": "M", "type": "text"}, {"key": "mode", "title": "M2", "type": "text"},
      {"key": "a.b-c_d", "title": "ok", "type": "toggle"}, {"key": "has space", "title": "S", "type": "text"},
      {"key": "", "title": "E", "type": "text"}, {"key": "pick", "title": "P", "type": "choice"},
      {"key": "pick2", "title": "P", "type": "choice", "options": []},
      {"key": "pick3", "title": "P", "type": "choice", "options": [{"value": "a"}]},
      {"key": "n", "title": "N", "type": "number", "min": 5, "max": 5}, {"key": "n2", "title": "N", "type": "number", "min": 5},
      {"key": "n3", "title": "N", "type": "number", "min": 1, "max": 2},
      {"key": "t", "title": "T", "type": "text", "min": 5, "max": 1}])", {},
    {E(R"(two settings are called "mode")"), E(R"(setting "has space" should be letters, numbers, dots, dashes and underscores)"),
     E(R"(setting "" should be letters, numbers, dots, dashes and underscores)"),
     E(R"(setting "pick" is a choice, and needs "options")"), E(R"(setting "pick2" is a choice, and needs "options")"),
     E(R"(setting "n" has min at or above max)")}}
), test::caseName);

// Declares the same scope as its row in the manifest, so it passes only if the XML is really read
// as a property list and its scopeName found.
constexpr const char* kPlistGrammar = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict><key>scopeName</key><string>source.pl</string><key>patterns</key><array/></dict></plist>)";

// Findings about the grammars come in the manifest's order, and those about the folder's files
// after them, so pipe.json appears once in each part. A scope is a mismatch only when the file
// names another one as a string: noscope.json, which has none, and numbered.json, where it is the
// number 3, both pass.
INSTANTIATE_TEST_SUITE_P(Grammars, Validator, ::testing::Values(
  ValidatorCase{"files", R"("grammars": [
      {"scope": "source.ok", "path": "syntaxes/ok.json"}, {"scope": "source.noscope", "path": "syntaxes/noscope.json"},
      {"scope": "source.mismatch", "path": "syntaxes/other.json"}, {"scope": "source.list", "path": "syntaxes/list.json"},
      {"scope": "source.pl", "path": "syntaxes/plist.tmLanguage"}, {"scope": "source.nm", "path": "node_modules/g.json"},
      {"scope": "source.up", "path": "../elsewhere.json"}, {"scope": "source.dir", "path": "syntaxes"},
      {"scope": "source.gone", "path": "syntaxes/gone.json"}, {"scope": "source.pipe", "path": "syntaxes/pipe.json"},
      {"scope": "source.numbered", "path": "syntaxes/numbered.json"}])",
    [](const PluginFolder& p) {
      p.write("syntaxes/ok.json", R"({"scopeName": "source.ok", "patterns": []})");
      p.write("syntaxes/noscope.json", R"({"patterns": []})");
      p.write("syntaxes/other.json", R"({"scopeName": "source.other"})");
      // Valid JSON, but a list at the top where a grammar has to be an object.
      p.write("syntaxes/list.json", "[1]");
      p.write("syntaxes/plist.tmLanguage", kPlistGrammar);
      p.write("syntaxes/numbered.json", R"({"scopeName": 3})");
      // Its scope matches the manifest's, so the finding can come only from the folder it lies in.
      p.write("node_modules/g.json", R"({"scopeName": "source.nm"})");
      // Exists beside the plugin, so the row is about leaving the folder and not about a missing
      // file.
      p.dir().write("elsewhere.json", "{}");
      // Opening a pipe for reading normally waits until something writes to it, and nothing does
      // here. The validator has to look at the kind of file before reading, or this case would
      // hang instead of failing.
      p.fifo("syntaxes/pipe.json");
    },
    {E("grammar source.mismatch: the file says its scope is source.other"),
     E("grammar source.list: syntaxes/list.json isn't a JSON or property list grammar"),
     E("grammar source.nm: node_modules/g.json is inside a folder that isn't part of what's approved"),
     E("grammar source.up: ../elsewhere.json is outside the plugin"), E("grammar source.dir: can't read syntaxes"),
     E("grammar source.gone: can't read syntaxes/gone.json"), E("grammar source.pipe: can't read syntaxes/pipe.json"),
     E("syntaxes/pipe.json isn't a regular file")}}
), test::caseName);

// File names and interpreters say which files a language is for just as extensions do ("gram",
// "py2"), but aliases don't ("nofiles"). The "python" row has only an id and still passes. A
// grammar may come from this plugin or from Vesk, as source.python does. A server's commands are
// checked one by one: "srv2" has a missing program, a good one and an empty one, and gets two
// findings.
INSTANTIATE_TEST_SUITE_P(Languages, Validator, ::testing::Values(
  ValidatorCase{"rows", R"("grammars": [{"scope": "source.mine", "path": "g.json"}], "languages": [
      {"id": "mine", "extensions": ["mine"], "grammar": "source.mine"}, {"id": "mine", "extensions": ["mine"]},
      {"id": "c++", "extensions": ["cpp"]}, {"id": "nofiles", "aliases": ["nf"], "extensions": []},
      {"id": "python"}, {"id": "dots", "extensions": [".foo", "bar"]},
      {"id": "gram", "fileNames": ["Gramfile"], "grammar": "source.nowhere"},
      {"id": "py2", "interpreters": ["py2"], "grammar": "source.python"},
      {"id": "blk", "extensions": ["blk"], "comment": {"block": ["/*", "*/", "x"]}},
      {"id": "blk2", "extensions": ["blk2"], "comment": {"line": "--", "block": ["{-", "-}"]}},
      {"id": "srv", "extensions": ["srv"], "server": {"commands": []}},
      {"id": "srv2", "extensions": ["srv2"], "server": {"commands": [["${plugin}/bin/ls"], ["ls"], []]}}])",
    [](const PluginFolder& p) { p.write("g.json", R"({"scopeName": "source.mine"})"); },
    {E(R"(two languages are called "mine")"), E(R"(language "c++" id should be letters, numbers, dashes and underscores)"),
     E(R"(language "nofiles" doesn't say which files it's for)"), E(R"(language "dots": write the extension .foo without its dot)"),
     E(R"(language "gram" uses grammar source.nowhere, which neither this plugin nor Vesk has)"),
     E(R"(language "blk": a block comment is [opening, closing])"), E(R"(language "srv" has a server with no commands)"),
     E(R"(language "srv2"'s server runs ${plugin}/bin/ls, which doesn't exist)"), E(R"(language "srv2"'s server has nothing to run)")}}
), test::caseName);

// A panel may name its plugin's commands with or without the plugin's name: "myplugin.refresh" and
// "refresh" both pass, while "other.cmd" is only a warning, since it can't be settled here. The
// page's ending is compared with its case, so INDEX.HTML gets the same warning as notes.txt. In
// the viewers case, an empty list of patterns is an error.
INSTANTIATE_TEST_SUITE_P(Panels, Validator, ::testing::Values(
  ValidatorCase{"pagesAndPowers", R"("commands": [{"id": "refresh", "title": "R", "ask": "x"}],
      "processes": [{"id": "srv", "exec": ["ls"]}], "panels": [
      {"id": "main", "title": "M", "entry": "ui/index.html", "allow": {"network": ["https://api.example.com", "ftp://x.org"],
       "processes": ["srv", "ghost"], "commands": ["myplugin.refresh", "refresh", "other.cmd"], "agent": true}},
      {"id": "inline", "title": "I", "entry": "ui/inline.html"}, {"id": "notes", "title": "N", "entry": "ui/notes.txt"},
      {"id": "missing", "title": "M", "entry": "ui/missing.htm"}, {"id": "git", "title": "G", "entry": ".git/page.html"},
      {"id": "out", "title": "O", "entry": "../x.html"}, {"id": "upper", "title": "U", "entry": "ui/INDEX.HTML"},
      {"id": "binary", "title": "B", "entry": "ui/bad.html"}])",
    [](const PluginFolder& p) {
      // Both scripts have a src, in either kind of quotes and with another attribute before it, so
      // the page has no inline script.
      p.write("ui/index.html", "<html><script src=\"app.js\"></script>\n<script type=\"module\" src='x.js'>\n</script></html>");
      // The code starts after a line break and spaces, which must be skipped before deciding
      // whether the script is empty.
      p.write("ui/inline.html", "<html><script>\n  alert(1)\n</script></html>");
      p.write("ui/notes.txt", "notes");
      p.write("ui/INDEX.HTML", "<p>");
      // The byte 0xff can't occur in UTF-8, and this panel has no line in the expected list. The
      // space after \xff is needed: the "a" of alert right behind it would be read as another hex
      // digit.
      p.write("ui/bad.html", "<script>\xff alert(1)</script>");
      p.write(".git/page.html", "<p>");
      // Exists beside the plugin, so "out" is refused for its place and not as missing.
      p.dir().write("x.html", "<p>");
    },
    {E(R"(panel "main": "ftp://x.org" isn't an address like https://api.example.com)"),
     E(R"(panel "main" is allowed process "ghost", which isn't declared)"),
     W(R"(panel "main" can run "other.cmd", which isn't one of its own. vesk plugin verify checks it against this Vesk)"),
     E(R"(panel "inline": ui/inline.html has a script inside the page, and panels only run scripts from their own files)"),
     W(R"(panel "notes": ui/notes.txt doesn't look like a page)"), E(R"(panel "missing": ui/missing.htm doesn't exist)"),
     E(R"(panel "git": .git/page.html is inside a folder that isn't part of what's approved)"),
     E(R"(panel "out": ../x.html is outside the plugin)"), W(R"(panel "upper": ui/INDEX.HTML doesn't look like a page)")}},
  ValidatorCase{"viewers", R"("panels": [{"id": "main", "title": "M", "entry": "index.html"}],
      "viewers": [{"panel": "ghost", "patterns": ["*.x"]}, {"panel": "main", "patterns": []},
                  {"panel": "main", "patterns": ["*.csv"], "priority": "option"}])",
    [](const PluginFolder& p) { p.write("index.html", "<p>"); },
    {E(R"(a viewer uses panel "ghost", which isn't declared)"), E(R"(the viewer for "main" has no file patterns)")}}
), test::caseName);

// A name starts with a lowercase letter or a digit and may go on with dashes, up to 64 characters.
TEST(PluginValidatorRules, PluginNames) {
  const std::string longest(64, 'a');
  for (const std::string name : {"a", "0x-1", "my-plugin", "9"}) EXPECT_TRUE(PluginValidator::isValidName(name)) << name;
  EXPECT_TRUE(PluginValidator::isValidName(longest));
  for (const std::string name : {"", "-a", "A", "a_b", "ä", "a.b", "a b"}) {
    EXPECT_FALSE(PluginValidator::isValidName(name)) << name;
  }
  // One past the limit: 64 + 1 = 65 characters.
  EXPECT_FALSE(PluginValidator::isValidName(longest + "a"));
}

// resolve gives the real path with links followed, or nothing when the path leaves the folder or
// doesn't start from it. It doesn't ask whether the file exists: "missing/x" resolves, and the
// callers' "doesn't exist" findings rest on that difference.
TEST(PluginValidatorRules, ResolvingInsideThePlugin) {
  PluginFolder plugin;
  plugin.write("lib/a.js", "x");
  plugin.dir().write("outside/b.js", "x");
  // The target exists, so out/b.js is refused only because following the link leads out of the
  // plugin.
  plugin.link("out", "../outside");
  // A link to the plugin folder itself stays inside, and the answer has the link removed:
  // self/lib/a.js becomes lib/a.js.
  plugin.link("self", ".");
  const auto& folder = plugin.folder();
  struct Case {
    const char* path;
    std::optional<std::filesystem::path> expected;
  };
  // "../myplugin-other/x" begins with the same characters as the plugin's own folder, so the test
  // for being inside must compare whole path parts and not text. In "missing/../../x" the first
  // ".." only cancels "missing" and the second leaves the folder, even though "missing" isn't on
  // disk.
  const Case cases[] = {
      {"lib/a.js", folder / "lib/a.js"},
      {"./lib/../lib/a.js", folder / "lib/a.js"},
      {"missing/x", folder / "missing/x"},
      {".", folder},
      {"self/lib/a.js", folder / "lib/a.js"},
      {"", std::nullopt},
      {"/etc/passwd", std::nullopt},
      {"~/x", std::nullopt},
      {"..", std::nullopt},
      {"../myplugin-other/x", std::nullopt},
      {"lib/../../x", std::nullopt},
      {"out/b.js", std::nullopt},
      {"missing/../../x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(PluginValidator::resolve(c.path, folder), c.expected) << c.path;
  // The folder may be given through a link of its own.
  std::filesystem::create_directory_symlink(folder, plugin.dir() / "alias");
  // The folder's own links are followed as well, so the answer is under the real folder and not
  // under alias. Following links only in the path would make the two sides differ and refuse the
  // plugin's own files.
  EXPECT_EQ(PluginValidator::resolve("lib/a.js", plugin.dir() / "alias"), folder / "lib/a.js");
}

TEST(PluginValidatorRules, SettingReferences) {
  using List = std::vector<std::string>;
  // References come back in the order of the text with repeats kept, and a dot belongs to the key,
  // so "b.c" is one key. The parentheses around List keep the macro from splitting its arguments
  // at the commas.
  EXPECT_EQ(PluginValidator::settingReferences("${settings.a}|${settings.b.c}|${settings.a}"), (List{"a", "b.c", "a"}));
  // An empty key is still reported, as one empty string, so a caller can refuse it; List{} would
  // mean that there was no reference at all.
  EXPECT_EQ(PluginValidator::settingReferences("${settings.}${file}"), (List{""}));
  // A reference without its closing brace is dropped, and the ones before it are kept.
  EXPECT_EQ(PluginValidator::settingReferences("${settings.a} ${settings.open"), (List{"a"}));
  EXPECT_EQ(PluginValidator::settingReferences("${Settings.a} $settings.b"), List{});
}

TEST(PluginValidatorRules, QuotedValuesInTemplates) {
  // The two rows with a backslash inside single quotes pull in opposite directions. In 'it\'s'
  // ${x} the value is quoted only if the backslash is plain text, as in the shell; in 'a\' ${x}
  // only if it escapes the quote. Both must be true, so a scan that settles on one reading fails
  // one of them. An opened ${ within quotes counts even without its closing brace, but "$" and "{"
  // must be next to each other.
  const std::pair<const char*, bool> cases[] = {
      {"", false},
      {"'${file}'", true},
      {"echo \"a ${file}\"", true},
      {"\"${args.x}\"", true},
      {"${file}", false},
      {"echo '$'{x}", false},
      {"'a' ${file}", false},
      {"''${x}", false},
      {"\"a \\\" ${x}\"", true},
      {"'it\\'s' ${x}", true},
      {"'a\\' ${x}", true},
      {"\"${\"", true},
      {"'$ {x}'", false},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(PluginTemplate::hasQuotedValue(text), expected) << text;
}

// The hand-written search gives the regular expression's answer.
TEST(PluginValidatorRules, InlineScriptsAsTheExpressionFindsThem) {
  const char* pages[] = {
      "<script>alert(1)</script>",
      "<script src=\"a.js\"></script>",
      "<script type=\"module\" src=a.js>\n</script>",
      "<script   \n  >  \n x",
      "<script>   ",
      "<script>",
      "<scriptsrc=x>y",
      "<script datasrc=x>y",
      "<script data-src=x>y",
      "<script é src=x>y",
      "<script xésrc=x>y",
      "<script x\u0301src=x>y",
      "<script \u200dsrc=x>y",
      "<script _src=x>y",
      "<script src=x>y<script>z",
      "<script src=x><script>   ",
      "<script <script src=x>y",
      "<script <script>y",
      "<SCRIPT>alert(1)",
      "<script src =x>y",
      "text <script\tsrc=x></script> and <script>\u00a0\u3000</script>",
      "<script>\u00a0\u3000",
      "no scripts at all",
      "<script",
      "<script src=x",
  };
  UErrorCode status = U_ZERO_ERROR;
  UParseError where{};
  std::unique_ptr<icu::RegexPattern> rule(icu::RegexPattern::compile(
      icu::UnicodeString::fromUTF8("<script(?![^>]*\\bsrc=)[^>]*>\\s*\\S"), 0, where, status));
  // Has to come before the loop: if the pattern didn't compile, rule may be null, and ICU calls
  // given a failed status do nothing, so the comparisons would mean nothing.
  ASSERT_TRUE(U_SUCCESS(status));
  // The expected answers are worked out by ICU and not written down, so a page can be added to the
  // list without one.
  for (const char* page : pages) {
    // The matcher refers to this text and doesn't copy it, so the text must outlive the matcher.
    // Declared first, it is destroyed last.
    const icu::UnicodeString text = icu::UnicodeString::fromUTF8(page);
    std::unique_ptr<icu::RegexMatcher> matcher(rule->matcher(text, status));
    const bool expected = matcher->find(status);
    EXPECT_EQ(PluginValidator::detail::hasInlineScript(page), expected) << page;
  }
  // Thousands of unclosed tags take one pass, not one per tag.
  std::string hostile;
  // 200000 tags of 8 characters make 1.6 million. Searching on to the end from each tag would take
  // some 160 billion steps. No time is measured, so such a change would show as a test that hardly
  // ends.
  for (int i = 0; i < 200000; ++i) hostile += "<script ";
  // No ">" closes any of the tags, so there is no script to find.
  EXPECT_FALSE(PluginValidator::detail::hasInlineScript(hostile));
  // The one ">" closes the tags, no src= comes before it, and "x" is the code.
  EXPECT_TRUE(PluginValidator::detail::hasInlineScript(hostile + "> x"));
  // The text ends in a space, so src= starts a word and lies before the ">" for all the tags, the
  // first as well as the last.
  EXPECT_FALSE(PluginValidator::detail::hasInlineScript(hostile + "src=> x"));
}

}  // namespace
}  // namespace plugin_validator_test
}  // namespace vesk
