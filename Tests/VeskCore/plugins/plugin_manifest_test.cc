/*
 * Checks how plugin manifest JSON becomes typed records, how it is written back, and what sentence
 * a person gets when it can't be read. Text goes through decode, or from a plugin folder through
 * load, and yields either a manifest or an error that explain turns into one sentence. The tests
 * compare whole manifests by value, so a member lost, invented or changed on the way shows as
 * inequality. Absent and empty members are kept apart throughout, because writing, titles and a
 * command's actions depend on the difference. The last tests cover facts derived from the records
 * and the choices read from a provider's answer. No test relies on another having run.
 */
#include "VeskCore/plugins/plugin_manifest.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/json_print.h"
#include "support/temp_dir.h"
#include "support/expected_error.h"

namespace vesk {
namespace plugin_manifest_test {
namespace {

using test::TempDir;

// Every member of every record, each with a value.
constexpr const char* kFullManifest = R"json({
  "name": "git-tools", "title": "Git tools", "version": "1.2.0", "description": "Helps with git.",
  "apiVersion": 1, "vesk": ">=0.5 <1", "test": ["./test.sh", "--quick"],
  "commands": [
    {"id": "log", "title": "Show log", "category": "Git", "key": "cmd+alt+h", "exec": ["git", "log", "${file}"],
     "where": "workspace", "show": "none", "timeout": 2.5, "save": "all",
     "input": [
       {"name": "branch", "prompt": "Which branch?", "type": "choice", "placeholder": "main", "default": "main",
        "options": [{"value": "main", "label": "Main", "detail": "the trunk", "symbol": "arrow.branch"}],
        "optionsFrom": {"exec": ["git", "branch"], "where": "mac", "timeout": 5}},
       {"name": "n", "prompt": "How many?"}
     ]},
    {"id": "term", "title": "Terminal", "terminal": "git status"},
    {"id": "view", "title": "View", "panel": "main", "open": "right", "save": "front", "show": "toast"},
    {"id": "say", "title": "Say", "ask": "Review ${file}"},
    {"id": "call", "title": "Call", "process": "daemon", "method": "refresh"}
  ],
  "settings": [
    {"key": "depth", "title": "Depth", "explanation": "How far back.", "type": "number", "min": 1, "max": 100.5,
     "step": 1, "placeholder": "10", "default": 10},
    {"key": "mode", "title": "Mode", "type": "choice", "options": [{"value": "fast", "label": "Fast"}, {"value": "slow"}],
     "default": {"nested": [1, "two", null, true, 0.25]}},
    {"key": "on", "title": "On", "type": "toggle", "default": false},
    {"key": "words", "title": "Words", "type": "list"},
    {"key": "label", "title": "Label", "type": "text"}
  ],
  "languages": [
    {"id": "gitconfig", "name": "Git config", "extensions": ["gitconfig"], "fileNames": [".gitconfig"],
     "interpreters": ["git"], "aliases": ["git-config"], "grammar": "source.gitconfig",
     "comment": {"line": "#", "block": ["/*", "*/"]}, "colonOpensBlock": false, "isProse": false,
     "server": {"commands": [["${plugin}/bin/server", "--stdio"], ["gitconfig-ls"]], "rootMarkers": [".git"],
                "localBins": ["node_modules/.bin"], "installHint": "npm i gitconfig-ls", "languageID": "gitconfig"}}
  ],
  "grammars": [{"scope": "source.gitconfig", "path": "grammars/gitconfig.json", "injectTo": ["source.shell"]}],
  "panels": [
    {"id": "main", "title": "Main", "entry": "panel/index.html", "symbol": "doc",
     "allow": {"network": ["https://api.example.com"], "commands": ["log"], "processes": ["daemon"],
               "agent": true, "openFiles": true, "editor": false}}
  ],
  "viewers": [{"panel": "main", "patterns": ["*.diff"], "priority": "option", "writes": true},
              {"panel": "main", "patterns": ["**/*.patch"], "priority": "default"}],
  "sidebar": [
    {"id": "branches", "title": "Branches",
     "provider": {"process": "daemon", "method": "branches", "where": "workspace", "timeout": 3},
     "refresh": {"every": 60, "onSave": true, "onFrontFile": false, "onFileChange": true},
     "emptyText": "No branches", "buttons": [{"title": "Refresh", "symbol": "arrow.clockwise", "command": "log"}],
     "menu": [{"title": "Show", "command": "log", "symbol": "eye"}]}
  ],
  "statusBar": [{"id": "branch", "text": "main", "symbol": "arrow.branch", "tooltip": "Current branch", "command": "log",
                 "provider": {"exec": ["git", "branch", "--show-current"]}, "refresh": {"onSave": true}}],
  "fileButtons": [{"title": "Blame", "symbol": "person", "patterns": ["*"], "command": "log"}],
  "processes": [{"id": "daemon", "exec": ["./daemon"], "where": "mac", "idleMinutes": 2.5,
                 "events": ["frontFile", "openFiles", "saved", "filesChanged"]}],
  "highlights": [{"pattern": "TODO(\\w+)", "group": 1, "files": ["*.c"], "color": "orange", "background": "#ff000080",
                  "underline": true, "strikethrough": false, "caseInsensitive": true, "onlyInComments": true}],
  "fileMarks": [{"id": "changed", "provider": {"exec": ["./marks"]}, "refresh": {"every": 30}}],
  "agent": {"claude": "."}
})json";

// Decoding has to accept the whole text first, so one member whose name or type the reader doesn't
// share fails the test even if nothing below looks at it. The checks after that sample one value
// of each sort: text, numbers, enumeration words, nested lists and absent members.
TEST(PluginManifest, ReadsEveryMember) {
  auto manifest = PluginManifest::decode(kFullManifest);
  ASSERT_TRUE(manifest) << test::errorOf(manifest).description();
  EXPECT_EQ(manifest->name, "git-tools");
  EXPECT_EQ(manifest->displayName(), "Git tools");
  EXPECT_EQ(manifest->apiVersion, 1);
  ASSERT_EQ(manifest->commands->size(), 5u);
  const auto& log = (*manifest->commands)[0];
  // The first command names no opening, and this must stay absent rather than turn into a default,
  // so that later code can tell the two apart.
  EXPECT_EQ(log.open, std::nullopt);
  // The word "none" is a value of its own here, not the absence of the member: a command without
  // "show" would hold nullopt instead.
  EXPECT_EQ(log.show, PluginManifest::Display::none);
  EXPECT_EQ(log.timeout, 2.5);
  EXPECT_EQ((*log.input)[0].optionsFrom->timeout, 5.0);  // a whole number where a number is asked
  EXPECT_EQ((*log.input)[1].type, std::nullopt);
  EXPECT_EQ((*manifest->commands)[2].open, PluginManifest::Opening::right);
  // A setting's default is kept as the JSON value it was written as. Decoding doesn't hold it
  // against the setting's type either: the "mode" setting is a choice, yet its default is a nested
  // object and the manifest still reads.
  EXPECT_EQ((*manifest->settings)[0].defaultValue, JSONValue(10));
  EXPECT_EQ((*manifest->settings)[3].defaultValue, std::nullopt);
  // Decoding leaves placeholders as they stand, so ${plugin} has to come through unexpanded.
  EXPECT_EQ((*manifest->languages)[0].server->commands[0][0], "${plugin}/bin/server");
  // The JSON word is "default", a reserved word in C++, so the enumerator has a longer name than
  // the word it is read from.
  EXPECT_EQ((*manifest->viewers)[1].priority, PluginManifest::Viewer::Priority::defaultPriority);
  EXPECT_EQ((*manifest->processes)[0].events->back(), PluginManifest::Event::filesChanged);
  EXPECT_EQ((*manifest->highlights)[0].group, 1);
  EXPECT_EQ(manifest->agent->claude, ".");
}

// Compares the decoded manifests and not the texts, since key order, spacing and unknown keys may
// differ without a change in meaning. This is what catches a member that is read but never
// written, or written under another key.
TEST(PluginManifest, DecodeEncodeDecodeGivesTheSameManifest) {
  // The texts after the full one are edges: only the required members, empty lists and an empty
  // title that must not vanish, and numbers at the limits. -9223372036854775808 is the smallest
  // 64-bit integer, and 1e300 fits no integer, so it has to survive as a floating-point number.
  const char* manifests[] = {
      kFullManifest,
      R"({"name": "x", "version": "1", "apiVersion": 1})",
      R"({"name": "x", "version": "1", "apiVersion": 1, "commands": [], "test": [], "title": ""})",
      R"({"name": "x", "version": "1", "apiVersion": -9223372036854775808,
          "settings": [{"key": "k", "title": "t", "type": "text", "default": 1e300}]})",
  };
  for (const char* text : manifests) {
    auto first = PluginManifest::decode(text);
    ASSERT_TRUE(first) << test::errorOf(first).description();
    // Both layouts must read back alike, since whitespace carries no meaning in JSON.
    for (bool pretty : {false, true}) {
      auto written = first->encodeText(JSONWriteOptions{.pretty = pretty});
      ASSERT_TRUE(written);
      auto second = PluginManifest::decode(*written);
      ASSERT_TRUE(second) << test::errorOf(second).description() << "\n" << *written;
      EXPECT_EQ(*second, *first) << *written;
    }
  }
}

TEST(PluginManifest, WritesOnlyPresentMembers) {
  // A null in an optional member counts as absent, so "title": null leaves no trace in the value
  // or in the written text. A required member treats null differently: there it is a fault.
  auto minimal = PluginManifest::decode(R"({"name": "x", "version": "1.0", "apiVersion": 1, "title": null})");
  ASSERT_TRUE(minimal);
  EXPECT_EQ(*minimal, PluginManifest::make("x", "1.0", 1));
  // Keys are written in alphabetical order, not in the order they were read: apiVersion comes
  // first although the text began with name.
  EXPECT_EQ(*minimal->encodeText(), R"({"apiVersion":1,"name":"x","version":"1.0"})");

  auto empty = PluginManifest::decode(R"({"name": "x", "version": "1.0", "apiVersion": 1, "commands": []})");
  ASSERT_TRUE(empty);
  // An empty list is present, so the optional holds a value and the list inside it has no
  // elements. Both levels need a check, because either one alone could hide a list that was
  // dropped.
  ASSERT_TRUE(empty->commands);
  EXPECT_TRUE(empty->commands->empty());
  EXPECT_EQ(*empty->encodeText(), R"({"apiVersion":1,"commands":[],"name":"x","version":"1.0"})");
  // Present but empty differs from absent in comparison too; without this, the round trip above
  // couldn't notice an empty list being lost.
  EXPECT_NE(*empty, *minimal);
}

// One faulty manifest and the sentence expected for it. The name only labels a failure in the
// output.
struct Broken {
  const char* name;
  std::string text;
  std::string sentence;  // exact, or the beginning when `prefix`
  bool prefix = false;
};

// Puts the given members after the three required ones, so the fault under test is the first one
// met. For example, "test": [null] becomes {"name": "x", "version": "1", "apiVersion": 1, "test":
// [null]}. Without the name, the answer would be "name is missing" whatever the members held.
std::string base(const std::string& members) {
  return R"({"name": "x", "version": "1", "apiVersion": 1)" + (members.empty() ? "" : ", " + members) + "}";
}

// Only one fault is told, so the order of checking is part of the behaviour. The text is parsed as
// a whole before any member is looked at, which is why a syntax fault at the end wins over a type
// fault at the start. Then members are checked in the order of the record, not of the text: with
// title 3 and no version, the title is named.
TEST(PluginManifest, ExplainsTheFirstFaultInReadingOrder) {
  const std::string open = base(R"("commands": [{"id": "a", "title": "A", "open": "left"}])");
  const std::string events = base(R"("processes": [{"id": "p", "exec": ["p"], "events": ["saved", "nope"]}])");
  // The first three languages have nothing but an id and are accepted, so the position must count
  // to index 3. Within it, the block's second element is the wrong one, which gives
  // languages.[3].comment.block.[1].
  const std::string block = base(R"("languages": [{"id": "a"}, {"id": "b"}, {"id": "c"},
                                    {"id": "d", "comment": {"block": ["/*", 5]}}])");
  const std::string server = base(R"("languages": [{"id": "a", "server": {"commands": [["ok"], [1]]}}])");
  // Two faults in different members: the command lacks its title and settings isn't a list. The
  // commands are read to their full depth before settings is touched, so the nested fault is the
  // one told.
  const std::string both = base(R"("commands": [{"id": "a"}], "settings": 3)");
  // The brackets balance, so depth is the only thing that can make this invalid JSON. A reader
  // without a depth limit would instead say that the file should be a JSON object.
  const std::string deep = std::string(600, '[') + std::string(600, ']');
  // 9223372036854775808 is one more than the largest 64-bit integer. It must be refused with its
  // digits intact, not wrapped to a negative number or rounded.
  const std::string big = base(R"("highlights": [{"pattern": "p", "group": 9223372036854775808}])");
  const std::string word = base(R"("panels": [{"id": "p", "title": "P", "entry": "a.html", "allow": {"agent": "yes"}}])");
  // A word of 100 letters, of which the sentence repeats 60 and an ellipsis, so a huge value can't
  // flood the message.
  const std::string longWord = base(R"("commands": [{"id": "a", "title": "A", "where": ")" + std::string(100, 'w') + "\"}]");
  // List positions count from zero, and a path joins keys and positions with dots. A required
  // member that is left out "is missing", while one that is null "is empty". Keys match by exact
  // case, so "Name" is merely an unknown key and name is still missing.
  const Broken cases[] = {
      {"api version missing", R"({"name": "x", "version": "1.0.0"})", "apiVersion is missing"},
      {"first of two missing", R"({"version": "1.0.0"})", "name is missing"},
      {"required null", R"({"name": null, "version": "1", "apiVersion": 1})", "name is empty"},
      {"text of another type", R"({"name": "x", "title": 3, "version": "1", "apiVersion": 1})", "title should be a String"},
      {"title before version", R"({"name": "x", "title": 3})", "title should be a String"},
      {"whole number as text", R"({"name": "x", "version": "1", "apiVersion": "1"})", "apiVersion should be a Int"},
      {"whole number with a fraction", R"({"name": "x", "version": "1", "apiVersion": 1.5})",
       "apiVersion: 1.5 isn't a whole number"},
      {"whole number past 64 bits", big,
       "highlights.[0].group: 9223372036854775808 is too large for a whole number"},
      {"nested key missing", base(R"("commands": [{"id": "a"}])"), "commands.[0].title is missing"},
      {"second command's title", base(R"("commands": [{"id": "a", "title": "A"}, {"id": "b"}])"),
       "commands.[1].title is missing"},
      {"list element of another type", base(R"("test": ["a", 7])"), "test.[1] should be a String"},
      {"null list element", base(R"("test": [null])"), "test.[0] is empty"},
      {"word outside its enumeration", open,
       R"(commands.[0].open: "left" isn't one of the words "tab", "peek", "right", "down")"},
      {"word in a list", events,
       R"(processes.[0].events.[1]: "nope" isn't one of the words "frontFile", "openFiles", "saved", "filesChanged")"},
      {"long word cut short", longWord,
       ("commands.[0].where: \"" + std::string(60, 'w') + "…\" isn't one of the words \"workspace\", \"mac\"")},
      {"enumeration of another type", base(R"("commands": [{"id": "a", "title": "A", "save": 1}])"),
       "commands.[0].save should be a String"},
      {"number as text", base(R"("commands": [{"id": "a", "title": "A", "timeout": "5"}])"),
       "commands.[0].timeout should be a Double"},
      {"bool as text", word, "panels.[0].allow.agent should be a Bool"},
      {"deep position", block, "languages.[3].comment.block.[1] should be a String"},
      {"list of lists", server, "languages.[0].server.commands.[1].[0] should be a String"},
      {"list of another type", base(R"("commands": "x")"), "commands should be a JSON list"},
      {"object of another type", base(R"("agent": [])"), "agent should be a JSON object"},
      {"nested object before the next key", both, "commands.[0].title is missing"},
      {"required member of a setting", base(R"("settings": [{"key": "k", "title": "t"}])"),
       "settings.[0].type is missing"},
      {"key in capitals", R"({"Name": "x", "version": "1", "apiVersion": 1})", "name is missing"},
      {"top-level array", "[]", "the file should be a JSON object"},
      {"top-level text", R"("x")", "the file should be a JSON object"},
      {"empty file", "", "not valid JSON: ", true},
      {"comment", R"({"name": "x", // the name
                      "version": "1", "apiVersion": 1})", "not valid JSON: ", true},
      {"trailing comma", R"({"name": "x", "version": "1", "apiVersion": 1,})", "not valid JSON: ", true},
      {"syntax fault after a type fault", R"({"name": 3, "version": )", "not valid JSON: ", true},
      {"nested too deep", deep, "not valid JSON: ", true},
      {"not UTF-8", "{\"name\": \"\xff\", \"version\": \"1\", \"apiVersion\": 1}", "not valid JSON: ", true},
  };
  for (const auto& c : cases) {
    auto decoded = PluginManifest::decode(c.text);
    ASSERT_FALSE(decoded) << c.name;
    // The sentence is compared rather than the error's fields, since the sentence is what a person
    // reads.
    const std::string sentence = PluginManifest::explain(test::errorOf(decoded));
    if (c.prefix) {
      // Only the beginning is fixed for syntax faults, because the rest is the JSON reader's own
      // wording. The size check makes sure that some wording does follow.
      EXPECT_TRUE(sentence.starts_with(c.sentence)) << c.name << ": " << sentence;
      EXPECT_GT(sentence.size(), c.sentence.size()) << c.name << ": the reader says what is wrong";
    } else {
      EXPECT_EQ(sentence, c.sentence) << c.name;
    }
  }
}

// Unknown keys are passed over both at the top level and inside a record, and the equality shows
// they leave nothing behind in the manifest. A manifest with members this reader doesn't know can
// therefore still be read.
TEST(PluginManifest, IgnoresKeysNoTableNames) {
  auto plain = PluginManifest::decode(base(R"("highlights": [{"pattern": "p", "color": "red"}])"));
  auto extra = PluginManifest::decode(base(R"("extra": {"any": [1]}, "highlights": [{"pattern": "p", "color": "red",
                                               "shade": 3}])"));
  ASSERT_TRUE(plain);
  ASSERT_TRUE(extra) << test::errorOf(extra).description();
  EXPECT_EQ(*plain, *extra);
}

TEST(PluginManifest, LoadsFromThePluginFolder) {
  TempDir dir;
  // The path is worked out from the folder alone; nothing exists there yet, which the next step
  // relies on.
  EXPECT_EQ(PluginManifest::url(dir / "p"), dir / "p/.vesk-plugin/plugin.json");

  // A missing file is a read error, not a decoding one.
  auto missing = PluginManifest::load(dir / "p");
  ASSERT_FALSE(missing);
  EXPECT_EQ(test::errorOf(missing).kind, PluginManifestError::Kind::unreadable);
  EXPECT_EQ(PluginManifest::explain(test::errorOf(missing)),
            "open " + (dir / "p/.vesk-plugin/plugin.json").string() + ": No such file or directory");

  dir.write("p/.vesk-plugin/plugin.json", R"({"name": "p", "version": "1", "apiVersion": 1})");
  auto loaded = PluginManifest::load(dir / "p");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, PluginManifest::make("p", "1", 1));

  // A file that opens but lacks members gets the same sentence as text given to decode, with no
  // path in front. The name is present, so version is the first member found missing.
  dir.write("q/.vesk-plugin/plugin.json", R"({"name": "q"})");
  auto broken = PluginManifest::load(dir / "q");
  ASSERT_FALSE(broken);
  EXPECT_EQ(PluginManifest::explain(test::errorOf(broken)), "version is missing");

  // Too large to be a manifest; and a pipe in its place neither blocks nor reads.
  dir.write("r/.vesk-plugin/plugin.json", std::string(PluginManifest::maxFileSize + 1, ' '));
  // The file is one byte over the limit and holds only spaces. Had it been parsed, the error would
  // be about JSON; EFBIG shows that the size was what stopped it.
  auto large = PluginManifest::load(dir / "r");
  ASSERT_FALSE(large);
  EXPECT_EQ(test::errorOf(large).system.code, EFBIG);
  std::filesystem::create_directories(dir / "s/.vesk-plugin");
  // Nothing ever opens the pipe for writing, so a plain blocking open for reading would hang the
  // test here instead of failing it. The folder has to be made first, as mkfifo creates no
  // parents.
  ASSERT_EQ(mkfifo((dir / "s/.vesk-plugin/plugin.json").c_str(), 0600), 0);
  auto pipe = PluginManifest::load(dir / "s");
  ASSERT_FALSE(pipe);
  EXPECT_EQ(test::errorOf(pipe).kind, PluginManifestError::Kind::unreadable);
}

// These values are computed from which members are present, not from what they contain, so several
// cases use empty strings and lists on purpose.
TEST(PluginManifest, DerivedFacts) {
  auto titled = PluginManifest::make("name", "1", 1);
  EXPECT_EQ(titled.displayName(), "name");
  // An empty title is still a title and wins over the name; only an absent one falls back.
  titled.title = "";
  EXPECT_EQ(titled.displayName(), "");

  PluginManifest::Command command;
  EXPECT_TRUE(command.actions().empty());
  // A method only says what to ask of a process, so alone it is no action. Once the process is set
  // as well, the pair counts as the single action "process".
  command.method = "m";
  EXPECT_TRUE(command.actions().empty());
  command.process = "p";
  EXPECT_EQ(command.actions(), std::vector<std::string>{"process"});
  // Starts afresh so that the process and method set above don't appear in the next answer.
  command = PluginManifest::Command();
  // An exec list without words and an empty terminal line both count as actions. Since each one
  // present is listed, a command that names several can be told from one that names exactly one.
  command.exec = PluginManifest::Strings{};
  command.terminal = "";
  EXPECT_EQ(command.actions(), (std::vector<std::string>{"exec", "terminal"}));

  using Kind = PluginManifest::Input::Kind;
  PluginManifest::Input question;
  EXPECT_EQ(question.kind(), Kind::text);
  // Without a type, having options makes the question a choice, even when the list is empty.
  question.options = std::vector<PluginManifest::Choice>{};
  EXPECT_EQ(question.kind(), Kind::choice);
  // A written type wins over what the options suggest.
  question.type = Kind::text;
  EXPECT_EQ(question.kind(), Kind::text);
  // The reset removes both the type and the options, so optionsFrom alone has to make the question
  // a choice.
  question = PluginManifest::Input();
  question.optionsFrom = PluginManifest::Provider();
  EXPECT_EQ(question.kind(), Kind::choice);

  // Words match by exact case, and an unknown word gives nullopt rather than some default.
  EXPECT_EQ(enumFromString<PluginManifest::Opening>("peek"), PluginManifest::Opening::peek);
  EXPECT_EQ(enumFromString<PluginManifest::Opening>("Peek"), std::nullopt);
  EXPECT_EQ(toString(PluginManifest::Viewer::Priority::defaultPriority), "default");
}

// Keeps the expected rows short: members not given stay absent, which is not the same as an empty
// label.
PluginManifest::Choice choice(std::string value, std::optional<std::string> label = std::nullopt,
                              std::optional<std::string> detail = std::nullopt,
                              std::optional<std::string> symbol = std::nullopt) {
  return {std::move(value), std::move(label), std::move(detail), std::move(symbol)};
}

// A provider may answer with a bare list or with an object holding the list under "items" or
// "options". Answers of other shapes, and elements that can't become a choice, yield nothing
// rather than an error.
TEST(PluginManifestChoice, ReadsAProvidersAnswer) {
  using Choice = PluginManifest::Choice;
  // The result is used without a check, so each answer in the table must be valid JSON.
  const auto json = [](const char* text) { return *JSONValue::decode(text); };
  struct Case {
    const char* name;
    const char* answer;
    // Counts the elements looked at, not the choices kept. With [1, "b"] and a limit of 1, the
    // number takes the only place and is dropped, so "b" is never reached and the list is empty.
    std::size_t limit;
    std::vector<Choice> choices;
  } cases[] = {
      {"strings up to the limit", R"(["a", "b", "c"])", 2, {choice("a"), choice("b")}},
      {"dropped elements use up places", R"({"items": [1, "b"]})", 1, {}},
      {"items of another kind passed over", R"({"items": "x", "options": ["o"]})", 5, {choice("o")}},
      {"items win over options", R"({"items": ["i"], "options": ["o"]})", 5, {choice("i")}},
      {"label alone", R"([{"label": "L"}])", 5, {choice("L", "L")}},
      {"number value and title", R"([{"value": 3, "title": "Three"}])", 5, {choice("3", "Three")}},
      {"every member", R"({"items": [{"value": "v", "label": "l", "title": "t", "detail": "d", "symbol": "s"}]})", 5,
       {choice("v", "l", "d", "s")}},
      {"null and object values", R"([{"value": null}, {"value": {"b": 1, "a": "/"}}])", 5,
       {choice(""), choice(R"({"a":"/","b":1})")}},
      {"empty object", R"([{}])", 5, {}},
      {"object without value or label", R"([{"title": "t"}])", 5, {}},
      {"plain string answer", R"("x")", 5, {}},
      {"other elements", R"([1, true, null, ["a"]])", 5, {}},
      {"limit zero", R"(["a"])", 0, {}},
  };
  // A label alone also serves as the value, and a title stands in for a missing label but can't
  // make a choice by itself. Values that aren't text become text: 3 gives "3", null gives an empty
  // string, and an object gives compact JSON with sorted keys, so {"b": 1, "a": "/"} becomes
  // {"a":"/","b":1}.
  for (const auto& c : cases) {
    EXPECT_EQ(Choice::list(json(c.answer), c.limit), c.choices) << c.name;
  }
}

}  // namespace
}  // namespace plugin_manifest_test
}  // namespace vesk
