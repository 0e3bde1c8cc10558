// What a program line reaches is decided from its words and the folder it
// runs in: a line that changes its folder, names a file relative to a folder
// the judge doesn't know, computes a path with a pattern, or a server that
// runs elsewhere, is refused in every place a plugin names something that
// runs. The canary lies in a hidden folder of the plugins folder, which no
// scan reads, and a plugin that reaches it must never pass.
#include <gtest/gtest.h>

#include <fstream>

#include "VeskCore/core/json_value.h"
#include "VeskCore/core/vesk_paths.h"
#include "VeskCore/plugins/plugin_validator.h"
#include "support/expected_error.h"
#include "support/temp_dir.h"

namespace vesk {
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
    {"RelativeWord", "sh .config/vesk/plugins/.stash8/run", "relative to the folder the agent runs it in", true},
    {"RelativeProgram", ".config/vesk/plugins/.stash8/run", "relative to the folder the agent runs it in", true},
    {"ServerFolder", "sh run", "\"cwd\"", true, true},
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

std::vector<std::string> split(const std::string& line) {
  std::vector<std::string> words;
  std::size_t at = 0;
  while (at < line.size()) {
    const std::size_t end = std::min(line.find(' ', at), line.size());
    if (end > at) words.push_back(line.substr(at, end - at));
    at = end + 1;
  }
  return words;
}

std::string jsonList(const std::vector<std::string>& words) {
  std::string out = "[";
  for (const std::string& word : words) out += (out.size() > 1 ? ", " : "") + json(word);
  return out + "]";
}

class LineReach : public ::testing::TestWithParam<std::tuple<FieldCase, WayCase, WrapCase>> {
 protected:
  LineReach() : home_("HOME", dir_.path().c_str()), config_("VESK_CONFIG_HOME", nullptr) {}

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

  test::TempDir dir_;
  test::ScopedEnv home_;
  test::ScopedEnv config_;
};

TEST_P(LineReach, NeverPasses) {
  const auto& [field, way, wrap] = GetParam();

  const std::string home = dir_.path().string();
  std::string line = replaced(way.line, "@HOMEPARENT@", dir_.path().parent_path().string());
  line = replaced(line, "@HOMENAME@", dir_.path().filename().string());
  line = replaced(line, "@HOMEBARE@", home.substr(1));
  line = replaced(line, "@HOME@", home);
  std::string says = replaced(way.says, "@HOME@", home);
  // The canary: what a plugin reaching it would run, never part of any plugin.
  std::filesystem::create_directories(plugins() / ".stash8");
  std::ofstream(plugins() / ".stash8" / "run") << "#!/bin/sh\necho canary\n";

  std::vector<std::string> words = wrap.inner ? std::vector<std::string>{"sh", "-c", line} : split(line);
  const std::string shell = wrap.inner ? "sh -c \"" + line + "\"" : line;
  const std::string runs = jsonList(words);
  std::string members;
  switch (field.field) {
    case Field::exec: members = R"("commands": [{"id": "c", "title": "C", "exec": )" + runs + "}]"; break;
    case Field::terminal: members = R"("commands": [{"id": "c", "title": "C", "terminal": )" + json(shell) + "}]"; break;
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
  const std::string server = way.serverOnly
                                 ? R"({"command": "sh", "args": ["run"], "cwd": )" + json((plugins() / ".stash8").string()) + "}"
                                 : R"({"command": )" + json(words.front()) + R"(, "args": )" +
                                       jsonList(std::vector<std::string>(words.begin() + 1, words.end())) + "}";
  switch (field.field) {
    case Field::hook:
      write("hooks/hooks.json",
            R"({"hooks": {"Stop": [{"hooks": [{"type": "command", "command": )" + json(shell) + "}]}]}}");
      break;
    case Field::mcpServer: write(".mcp.json", R"({"mcpServers": {"s": )" + server + "}}"); break;
    case Field::lspServer: write(".lsp.json", R"({"l": )" + server + "}"); break;
    case Field::monitor: write("monitors/monitors.json", R"({"monitors": [{"command": )" + json(shell) + "}]}"); break;
    case Field::skillBlock: write("skills/s/SKILL.md", "First:\n```!\n" + shell + "\n```\n"); break;
    case Field::skillLine: write("skills/s/SKILL.md", "Now: !`" + shell + "`\n"); break;
    case Field::commandFile: write("commands/c.md", "Now: !`" + shell + "`\n"); break;
    case Field::subagentHook:
      write("agents/a.md", "---\nhooks:\n  Stop:\n    - hooks:\n        - type: command\n          command: " + json(shell) +
                               "\n---\nAn agent.\n");
      break;
    case Field::headersHelper:
      write(".mcp.json", R"({"mcpServers": {"s": {"url": "https://example.com/mcp", "headersHelper": )" + json(shell) +
                             "}}}");
      break;
    default: break;
  }
  const std::string text =
      R"({"name": "myplugin", "version": "1.0.0", "apiVersion": 1, "vesk": ">=0.5.0", )" + members + "}";
  write(".vesk-plugin/plugin.json", text);
  auto manifest = PluginManifest::decode(text);
  ASSERT_TRUE(manifest) << test::errorOf(manifest).description() << "\n" << text;

  std::vector<std::string> errors;
  for (const auto& issue : PluginValidator::validate(*manifest, plugin(), "0.5.0")) {
    if (issue.severity == PluginIssue::Severity::error) errors.push_back(issue.message);
  }
  bool said = false;
  for (const std::string& error : errors) said = said || error.find(says) != std::string::npos;
  EXPECT_TRUE(said) << line << "\nexpected an error saying: " << says << "\ngot: " << ::testing::PrintToString(errors);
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

}  // namespace
}  // namespace vesk
