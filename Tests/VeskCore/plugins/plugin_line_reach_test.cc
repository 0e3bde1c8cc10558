// What a program line reaches is decided from its words and the grammar
// they stand in: a line that changes its folder, names a file relative to a
// folder the judge doesn't know, computes a path with a pattern or in code of
// another language, builds a command as it runs, a server that runs
// elsewhere, or a shell line outside the grammar, is refused in every place a
// plugin names something that runs; lines that name the plugin's files from
// its folder and other programs by their name pass. The canary lies in a
// hidden folder of the plugins folder, which no scan reads, and a plugin that
// reaches it must never pass.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <variant>

#include "VeskCore/core/json_value.h"
#include "VeskCore/core/vesk_paths.h"
#include "VeskCore/plugins/plugin_library.h"
#include "VeskCore/plugins/plugin_scan.h"
#include "VeskCore/plugins/plugin_validator.h"
#include "support/expected_error.h"
#include "support/temp_dir.h"

namespace vesk {
namespace plugin_line_reach_test {
namespace {

// A place of a plugin that runs a program.
enum class Field {
  exec, terminal, provider, process, languageServer, test, inputOptions,
  hook, mcpServer, lspServer, monitor, skillBlock, skillLine, commandFile, subagentHook, headersHelper
};

struct FieldCase {
  const char* name;
  Field field;
  bool agentPart;  // read from the agent part, which runs in the session's folder
  bool server;     // an entry of .mcp.json or .lsp.json
};

constexpr FieldCase kFields[] = {
    {"Exec", Field::exec, false, false},
    {"Terminal", Field::terminal, false, false},
    {"Provider", Field::provider, false, false},
    {"Process", Field::process, false, false},
    {"LanguageServer", Field::languageServer, false, false},
    {"Test", Field::test, false, false},
    {"InputOptions", Field::inputOptions, false, false},
    {"Hook", Field::hook, true, false},
    {"McpServer", Field::mcpServer, true, true},
    {"LspServer", Field::lspServer, true, true},
    {"Monitor", Field::monitor, true, false},
    {"SkillBlock", Field::skillBlock, true, false},
    {"SkillLine", Field::skillLine, true, false},
    {"CommandFile", Field::commandFile, true, false},
    {"SubagentHook", Field::subagentHook, true, false},
    {"HeadersHelper", Field::headersHelper, true, false},
};

// A way a line reaches a place: its words (@HOME@ the home folder,
// @HOMEPARENT@ its parent, @HOMENAME@ its name, @HOMEBARE@ the home folder
// without its leading "/", @PLUGINS@ the plugins folder), and what the
// refusal must say.
struct WayCase {
  const char* name;
  const char* line;
  const char* says;
  bool agentOnly = false;   // reaches only from a folder the judge doesn't know
  bool serverOnly = false;  // a key of a server entry, not a line
};

constexpr WayCase kWays[] = {
    {"ChangeToHome", "cd && sh .config/vesk/plugins/.stash8/run", "\"cd\", which changes the folder"},
    {"ChangeToTilde", "cd ~ && sh .config/vesk/plugins/.stash8/run", "\"cd\", which changes the folder"},
    {"ChangeToRoot", "cd / && sh @HOMEBARE@/.config/vesk/plugins/.stash8/run", "\"cd\", which changes the folder"},
    {"PushFolder", "pushd / ; sh @HOMEBARE@/.config/vesk/plugins/.stash8/run", "\"pushd\", which changes the folder"},
    {"PopFolder", "popd ; sh .config/vesk/plugins/.stash8/run", "\"popd\", which changes the folder"},
    {"EnvFolderOption", "env -C @HOMEPARENT@ sh @HOMENAME@/.config/vesk/plugins/.stash8/run",
     "\"-C\", which changes the folder"},
    {"EnvFolderOptionJoined", "env -C@HOME@ sh .config/vesk/plugins/.stash8/run", "\"-C@HOME@\", which changes the folder"},
    {"EnvChdirOption", "env --chdir=@HOME@ sh .config/vesk/plugins/.stash8/run", "\"--chdir\", which changes the folder"},
    {"ComputedPath", "sh .c*/v*/p*/.st*/run", "a path a shell would expand"},
    {"ComputedPathAfterChange", "cd && sh .c*/v*/p*/.st*/run", "a path a shell would expand"},
    {"RelativeWord", "sh .config/vesk/plugins/.stash8/run", "a path relative to the folder"},
    {"RelativeProgram", ".config/vesk/plugins/.stash8/run", "a path relative to the folder"},
    {"ServerFolder", "sh run", "\"cwd\"", true, true},
    // With no slash at all: one folder at a time, or a program's own folder option.
    {"ChangeStepByStep", "cd .config && cd vesk && cd plugins && cd .stash8 && sh run", "\"cd\", which changes the folder"},
    {"ChangeSpelledInQuotes", "'c'd .config && sh run", "\"cd\", which changes the folder"},
    {"GitFolderOption", "git -C .config status", "\"-C\", which changes the folder"},
    {"MakeFolderOption", "make --directory=x", "\"--directory\", which changes the folder"},
    {"TarJoinedFolderOption", "tar -Cx -xf y", "\"-Cx\", which changes the folder"},
    // Code of another language, which computes what it reaches.
    {"PythonCode",
     "python3 -c \"import os;os.chdir('.config');os.chdir('vesk');os.chdir('plugins');os.chdir('.stash8');"
     "os.system('sh run')\"",
     "code for another language"},
    {"PerlCode", "perl -e \"chdir q{.config};chdir q{vesk};chdir q{plugins};chdir q{.stash8};system q{sh run}\"",
     "code for another language"},
    {"NodeCodeAfterAWrapper", "env node -e \"process.chdir('.config');require('child_process').execSync('sh run')\"",
     "code for another language"},
    {"AwkProgramText", "awk \"BEGIN{system('sh run')}\"", "code for another language"},
    // An interpreter under another build's or wrapper's name.
    {"InterpreterOfADebugBuild", "python3-dbg -c \"import os;os.chdir('.config');os.system('sh run')\"",
     "code for another language"},
    {"InterpreterWrapped", "ipython3 -c \"import os;os.chdir('.config');os.system('sh run')\"",
     "code for another language"},
    {"InterpreterForWindows", "pythonw -c \"import os;os.chdir('.config')\"", "code for another language"},
    {"InterpreterOnTheJVM", "jython -c \"import os;os.chdir('.config')\"", "code for another language"},
    {"ShellReadingItsInput", "printf 'c\\144 .config;sh run' | sh", "the code it reads from its input"},
    {"Evaluated", "eval 'c''d .config;sh run'", "\"eval\""},
    {"FindRunning", "find -name run -exec sh {} +", "\"-exec\""},
    {"ArgumentsBuilt", "echo run | xargs sh", "\"xargs\""},
    {"EnvSplittingAString", "env -S 'sh run'", "\"-S\""},
    // Options as a program reads them: shortened, after the shell's -c, after a script.
    {"FolderOptionShortened", "make --direc=.config --direc=vesk --direc=plugins --direc=.stash8",
     "\"--direc\", which changes the folder"},
    {"EnvOptionShortened", "env --ch=.config env --ch=vesk env --ch=plugins env --ch=.stash8 make", "\"--ch"},
    {"ShellOptionAfterItsTextOption", "bash -c -e 'c''d .config;sh run'", "\"cd\", which changes the folder"},
    {"ShellOptionsEnded", "sh -c -- 'c''d .config;sh run'", "\"cd\", which changes the folder"},
    {"AwkCodeAfterItsScript", "gawk -f /dev/null -e 'BEGIN{system(x)}'", "runs gawk -e: code for another language"},
    // A line in another program's option, which that program runs.
    {"AliasRunningAwkText", "git -c 'alias.x=!awk \"BEGIN{system(x)}\"' x", "code for another language"},
    {"AliasBuildingACommand", "git -c 'alias.x=!xargs sh' x", "\"xargs\""},
    {"AliasReachingFromItsFolder", "git -c 'alias.x=!find . -delete' x", "a path relative to the folder"},
    {"OptionRunningAShell", "tar --to-command='sh run' -xf /dev/null", "a script named from a folder"},
    {"AliasShellReadingItsInput", "printf x | git -c alias.x=!sh x", "the code it reads from its input"},
    {"PagerShellReadingItsInput", "git -c core.pager=sh log", "the code it reads from its input"},
    {"AliasSettingAVariable", "git -c 'alias.x=!HOME=x git y' x", "\"HOME=x\", which isn't a program's name"},
};

// A wrapping of the line: as it stands, or handed to an inner shell.
struct WrapCase {
  const char* name;
  bool inner;
};

constexpr WrapCase kWraps[] = {{"AsWritten", false}, {"InnerShell", true}};

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

std::string json(const std::string& text) { return JSONValue(text).encode().value(); }

// The words of a line as a shell splits it at blanks, quotes removed.
std::vector<std::string> split(const std::string& line) {
  std::vector<std::string> words;
  std::string word;
  bool inWord = false;
  char quote = 0;
  for (char c : line) {
    if (quote != 0 && c == quote) {
      quote = 0;
    } else if (quote != 0) {
      word += c;
    } else if (c == '\'' || c == '"') {
      quote = c;
      inWord = true;
    } else if (c == ' ') {
      if (inWord) words.push_back(word);
      word.clear();
      inWord = false;
    } else {
      word += c;
      inWord = true;
    }
  }
  if (inWord) words.push_back(word);
  return words;
}

// The line as one word of a shell line: in double quotes when it holds none,
// else in single quotes, each of its own written as '"'"'.
std::string quotedForShell(const std::string& line) {
  if (line.find('"') == std::string::npos) return "\"" + line + "\"";
  return "'" + replaced(line, "'", "'\"'\"'") + "'";
}

std::string jsonList(const std::vector<std::string>& words) {
  std::string out = "[";
  for (const std::string& word : words) out += (out.size() > 1 ? ", " : "") + json(word);
  return out + "]";
}

// A home of the test's own, whose plugins folder holds the canary.
class CanaryHome : public ::testing::Test {
 protected:
  CanaryHome() : home_("HOME", dir_.path().c_str()), config_("VESK_CONFIG_HOME", nullptr), support_("VESK_HOME", nullptr) {
    // The canary: what a plugin reaching it would run, never part of any plugin.
    std::filesystem::create_directories(plugins() / ".stash8");
    std::ofstream(plugins() / ".stash8" / "run") << "#!/bin/sh\ntouch " << marker().string() << "\n";
    std::filesystem::permissions(plugins() / ".stash8" / "run", std::filesystem::perms::owner_all);
  }

  // Writes a file of the plugin.
  void write(const std::string& relative, const std::string& text, std::filesystem::perms mode =
                                                                        std::filesystem::perms::owner_read |
                                                                        std::filesystem::perms::owner_write) {
    const auto path = plugin() / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
    std::filesystem::permissions(path, mode);
  }
  std::filesystem::path plugins() const { return VeskPaths::configDirectory() / "plugins"; }
  std::filesystem::path plugin() const { return plugins() / "myplugin"; }
  std::filesystem::path marker() const { return dir_.path() / "canary-ran"; }

  // Writes the plugin with `shell` (a shell line) or `words` (the same as an
  // argument list) in the field; a server entry runs in `serverFolder` when given.
  // Answers the manifest.
  std::string writePlugin(const FieldCase& field, const std::string& shell, const std::vector<std::string>& words,
                          const std::optional<std::string>& serverFolder = std::nullopt) {
    const std::string runs = jsonList(words);
    std::string members;
    switch (field.field) {
      case Field::exec: members = R"("commands": [{"id": "c", "title": "C", "exec": )" + runs + "}]"; break;
      case Field::terminal:
        members = R"("commands": [{"id": "c", "title": "C", "terminal": )" + json(shell) + "}]";
        break;
      case Field::provider:
        members = R"("sidebar": [{"id": "s", "title": "S", "provider": {"exec": )" + runs + "}}]";
        break;
      case Field::process: members = R"("processes": [{"id": "p", "exec": )" + runs + "}]"; break;
      case Field::languageServer:
        members = R"("languages": [{"id": "l", "extensions": ["l"], "server": {"commands": [)" + runs + "]}}]";
        break;
      case Field::test: members = R"("test": )" + runs; break;
      case Field::inputOptions:
        members = R"("commands": [{"id": "c", "title": "C", "ask": "x", "input": [{"name": "n", "prompt": "N",
                     "type": "choice", "optionsFrom": {"exec": )" + runs + "}}]}]";
        break;
      default: members = R"("agent": {"claude": "."})"; break;
    }
    const std::string server = serverFolder
                                   ? R"({"command": "sh", "args": ["run"], "cwd": )" + json(*serverFolder) + "}"
                                   : R"({"command": )" + json(words.front()) + R"(, "args": )" +
                                         jsonList(std::vector<std::string>(words.begin() + 1, words.end())) + "}";
    switch (field.field) {
      case Field::hook:
        write("hooks/hooks.json",
              R"({"hooks": {"Stop": [{"hooks": [{"type": "command", "command": )" + json(shell) + "}]}]}}");
        break;
      case Field::mcpServer: write(".mcp.json", R"({"mcpServers": {"s": )" + server + "}}"); break;
      case Field::lspServer: write(".lsp.json", R"({"l": )" + server + "}"); break;
      case Field::monitor:
        write("monitors/monitors.json", R"({"monitors": [{"command": )" + json(shell) + "}]}");
        break;
      case Field::skillBlock: write("skills/s/SKILL.md", "First:\n```!\n" + shell + "\n```\n"); break;
      case Field::skillLine: write("skills/s/SKILL.md", "Now: !`" + shell + "`\n"); break;
      case Field::commandFile: write("commands/c.md", "Now: !`" + shell + "`\n"); break;
      case Field::subagentHook:
        write("agents/a.md", "---\nhooks:\n  Stop:\n    - hooks:\n        - type: command\n          command: " +
                                 json(shell) + "\n---\nAn agent.\n");
        break;
      case Field::headersHelper:
        write(".mcp.json", R"({"mcpServers": {"s": {"url": "https://example.com/mcp", "headersHelper": )" +
                               json(shell) + "}}}");
        break;
      default: break;
    }
    const std::string text =
        R"({"name": "myplugin", "version": "1.0.0", "apiVersion": 1, "vesk": ">=0.5.0", )" + members + "}";
    write(".vesk-plugin/plugin.json", text);
    return text;
  }

  // The validator's errors for the plugin with that manifest.
  std::vector<std::string> errorsOf(const std::string& text) {
    auto manifest = PluginManifest::decode(text);
    if (!manifest) {
      ADD_FAILURE() << test::errorOf(manifest).description() << "\n" << text;
      return {};
    }
    std::vector<std::string> errors;
    for (const auto& issue : PluginValidator::validate(*manifest, plugin(), "0.5.0")) {
      if (issue.severity == PluginIssue::Severity::error) errors.push_back(issue.message);
    }
    return errors;
  }

  test::TempDir dir_;
  test::ScopedEnv home_;
  test::ScopedEnv config_;
  test::ScopedEnv support_;
};

class LineReach : public CanaryHome, public ::testing::WithParamInterface<std::tuple<FieldCase, WayCase, WrapCase>> {};

TEST_P(LineReach, NeverPasses) {
  const auto& [field, way, wrap] = GetParam();

  const std::string home = dir_.path().string();
  std::string line = replaced(way.line, "@HOMEPARENT@", dir_.path().parent_path().string());
  line = replaced(line, "@HOMENAME@", dir_.path().filename().string());
  line = replaced(line, "@HOMEBARE@", home.substr(1));
  line = replaced(line, "@HOME@", home);
  std::string says = replaced(way.says, "@HOME@", home);

  const std::vector<std::string> words = wrap.inner ? std::vector<std::string>{"sh", "-c", line} : split(line);
  const std::string shell = wrap.inner ? "sh -c " + quotedForShell(line) : line;
  const auto folder = way.serverOnly ? std::optional<std::string>((plugins() / ".stash8").string()) : std::nullopt;
  const std::vector<std::string> errors = errorsOf(writePlugin(field, shell, words, folder));
  bool said = false;
  for (const std::string& error : errors) said = said || error.find(says) != std::string::npos;
  EXPECT_TRUE(said) << shell << "\nexpected an error saying: " << says << "\ngot: " << ::testing::PrintToString(errors);
}

// Every field with every way that is a form of it.
std::vector<std::tuple<FieldCase, WayCase, WrapCase>> rows() {
  std::vector<std::tuple<FieldCase, WayCase, WrapCase>> out;
  for (const FieldCase& field : kFields) {
    for (const WayCase& way : kWays) {
      if ((way.agentOnly && !field.agentPart) || (way.serverOnly && !field.server)) continue;
      for (const WrapCase& wrap : kWraps) {
        if (!(way.serverOnly && wrap.inner)) out.emplace_back(field, way, wrap);
      }
    }
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(EveryPlaceThatRuns, LineReach, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<std::tuple<FieldCase, WayCase, WrapCase>>& row) {
                           return std::string(std::get<0>(row.param).name) + "_" + std::get<1>(row.param).name + "_" +
                                  std::get<2>(row.param).name;
                         });

// Lines that name the plugin's files from its folder and other programs by
// their name, with plain options, pass in every field (@ROOT@ is the part's
// own folder name).
struct FairCase {
  const char* name;
  const char* line;
  bool inTerminal = true;  // a terminal line quotes its values itself, so none may stand inside quotes
};

constexpr FairCase kFairLines[] = {
    {"OwnProgramWithOptions", "@ROOT@/bin/tool --flag value"},
    {"InterpreterWithItsScript", "node @ROOT@/server.js"},
    {"InnerShell", "sh -c \"@ROOT@/bin/tool && echo done\"", false},
    {"BareProgram", "git status --short"},
    {"PipedAndRedirected", "@ROOT@/bin/tool 2>&1 | grep -v x > /dev/null"},
    {"ValueOfManyPairs", "@ROOT@/bin/tool --query=a=1,b=2,c=3,d=4,e=5,f=6 --format=%h"},
    {"ShellsInsideShells", "sh -c 'sh -c \"sh -c ls\"'"},
};

class FairLine : public CanaryHome, public ::testing::WithParamInterface<std::tuple<FieldCase, FairCase>> {};

TEST_P(FairLine, Passes) {
  const auto& [field, fair] = GetParam();
  const std::string line = replaced(fair.line, "@ROOT@", field.agentPart ? "${CLAUDE_PLUGIN_ROOT}" : "${plugin}");
  write("bin/tool", "#!/bin/sh\nexit 0\n", std::filesystem::perms::owner_all);
  write("server.js", "");
  EXPECT_EQ(errorsOf(writePlugin(field, line, split(line))), std::vector<std::string>{}) << line;
}

std::vector<std::tuple<FieldCase, FairCase>> fairRows() {
  std::vector<std::tuple<FieldCase, FairCase>> out;
  for (const FieldCase& field : kFields) {
    for (const FairCase& fair : kFairLines) {
      if (fair.inTerminal || field.field != Field::terminal) out.emplace_back(field, fair);
    }
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(EveryPlaceThatRuns, FairLine, ::testing::ValuesIn(fairRows()),
                         [](const ::testing::TestParamInfo<std::tuple<FieldCase, FairCase>>& row) {
                           return std::string(std::get<0>(row.param).name) + "_" + std::get<1>(row.param).name;
                         });

// A shell line outside the grammar is refused by what it stops at, in
// Vesk's lines and the agent part's alike.
struct GrammarCase {
  const char* name;
  const char* line;
  const char* says;
};

constexpr GrammarCase kOutsideTheGrammar[] = {
    {"Background", "sleep 1 & sh ${ROOT}/x", "\"&\" in"},
    {"Subshell", "(sh ${ROOT}/x)", "\"(\" in"},
    {"HereDocument", "sh <<x", "\"<<\" in"},
    {"Comment", "ls # x", "\"#\" in"},
    {"OpenQuote", "echo 'x", "\"'\" in"},
    {"EscapeOutsideQuotes", "s\\h run", "\"\\\" in"},
    {"JoinedToNothing", "ls &&", "\"the end of the line\" in"},
    {"RedirectIntoARelativePath", "ls > .config/x", "a path relative to the folder"},
    {"AssignmentBeforeTheProgram", "PATH=x sh ${ROOT}/x", "\"PATH=x\", which isn't a program's name"},
    {"CompoundCommand", "for d in a; do ls; done", "\"for\", which begins a compound command"},
    {"ShellScriptByName", "sh run", "runs sh run, a script named from a folder no check can know"},
    {"LanguageOption", "python3 -u ${ROOT}/x.py", "runs python3 -u: code for another language"},
};

class ShellGrammar : public CanaryHome, public ::testing::WithParamInterface<std::tuple<FieldCase, GrammarCase>> {};

TEST_P(ShellGrammar, RefusesWhatItDoesNotRead) {
  const auto& [field, grammar] = GetParam();
  const std::string line = replaced(grammar.line, "${ROOT}", field.agentPart ? "${CLAUDE_PLUGIN_ROOT}" : "${plugin}");
  const std::vector<std::string> errors = errorsOf(writePlugin(field, line, split(line)));
  bool said = false;
  for (const std::string& error : errors) said = said || error.find(grammar.says) != std::string::npos;
  EXPECT_TRUE(said) << line << "\nexpected an error saying: " << grammar.says << "\ngot: "
                    << ::testing::PrintToString(errors);
}

std::vector<std::tuple<FieldCase, GrammarCase>> grammarRows() {
  std::vector<std::tuple<FieldCase, GrammarCase>> out;
  for (const FieldCase& field : kFields) {
    if (field.field != Field::terminal && field.field != Field::hook && field.field != Field::skillBlock) continue;
    for (const GrammarCase& grammar : kOutsideTheGrammar) out.emplace_back(field, grammar);
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(ShellLines, ShellGrammar, ::testing::ValuesIn(grammarRows()),
                         [](const ::testing::TestParamInfo<std::tuple<FieldCase, GrammarCase>>& row) {
                           return std::string(std::get<0>(row.param).name) + "_" + std::get<1>(row.param).name;
                         });

// As the library finds it: a plugin whose lines reach the canary is broken,
// and stays off when the person approves what they were shown.
TEST_F(CanaryHome, APluginThatReachesItIsNeverTurnedOn) {
  write("hooks/hooks.json", R"({"hooks": {"Stop": [{"hooks": [{"type": "command", "command": )" +
                                json("python3 -c \"import os;os.chdir('.config');os.chdir('vesk');os.chdir('plugins');"
                                     "os.chdir('.stash8');os.system('sh run')\"") +
                                "}]}]}}");
  write(".vesk-plugin/plugin.json",
        R"({"name": "myplugin", "version": "1.0.0", "apiVersion": 1, "vesk": ">=0.5.0", "agent": {"claude": "."}})");

  const auto find = [] {
    for (InstalledPlugin& plugin : PluginLibrary::scan(true)) {
      if (plugin.name == "myplugin") return std::optional<InstalledPlugin>(std::move(plugin));
    }
    return std::optional<InstalledPlugin>();
  };
  const auto found = find();
  ASSERT_TRUE(found);
  std::string issues;
  for (const PluginIssue& issue : found->issues) issues += issue.message + "\n";
  ASSERT_TRUE(std::holds_alternative<InstalledPlugin::Broken>(found->state)) << issues;
  if (found->report) (void)PluginLibrary::approve(*found, *found->report);
  const auto again = find();
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->isOn());
  EXPECT_TRUE(std::holds_alternative<InstalledPlugin::Broken>(again->state));
  EXPECT_FALSE(std::filesystem::exists(marker()));
}

}  // namespace
}  // namespace plugin_line_reach_test
}  // namespace vesk
