// The forms a word of a program line may take, in every place a plugin names
// something that runs: only the plugin's folder (${plugin}/..., in the agent
// part ${CLAUDE_PLUGIN_ROOT}/...), a program by its name, the values Vesk
// fills in and the person's own paths pass; any other variable, another
// person's home, a relative path, a climb out of the working folder, a path a
// shell would expand and a path among the plugins or into the support folder
// are refused, each with a sentence naming the form.
#include <gtest/gtest.h>

#include "VeskCore/core/json_value.h"
#include "VeskCore/core/vesk_paths.h"
#include "VeskCore/plugins/plugin_validator.h"
#include "plugin_fixture.h"

namespace vesk {
namespace plugin_program_forms_test {
namespace {

using test::PluginFolder;

// A place of a plugin that runs a program line.
enum class Field { exec, terminal, provider, process, languageServer, hook, mcpCommand, mcpArgs, mcpEnv, lsp, monitor, skill };

struct FieldCase {
  const char* name;
  Field field;
  bool agentPart;  // read from the agent part
};

constexpr FieldCase kFields[] = {
    {"Exec", Field::exec, false},
    {"Terminal", Field::terminal, false},
    {"Provider", Field::provider, false},
    {"Process", Field::process, false},
    {"LanguageServer", Field::languageServer, false},
    {"Hook", Field::hook, true},
    {"McpCommand", Field::mcpCommand, true},
    {"McpArgs", Field::mcpArgs, true},
    {"McpEnv", Field::mcpEnv, true},
    {"Lsp", Field::lsp, true},
    {"Monitor", Field::monitor, true},
    {"Skill", Field::skill, true},
};

// One form: the text (@ROOT@ is the part's own folder name, @PLUGINS@ the
// plugins folder, @SUPPORT@ the support folder) and what the errors must say
// in Vesk's own lines and in the agent part's ("" when it passes), and in a
// server's environment when that differs.
struct FormCase {
  const char* name;
  const char* text;
  const char* vesk;
  const char* agent;
  const char* environment = nullptr;  // nullptr: as `agent`
  const char* program = nullptr;      // as a server's program, when that differs from `agent`
};

constexpr FormCase kForms[] = {
    // What passes.
    {"OwnFolder", "@ROOT@/bin/ok", "", ""},
    {"BareName", "ok", "", ""},
    {"RelativeInside", "lib/ok.js", "a path relative to the folder the line runs in",
     "a path relative to the folder the agent runs it in"},
    {"FullPathOfThePersons", "/usr/bin/env", "", ""},
    {"OwnHome", "~/notes.txt", "", ""},
    {"OptionValue", "--level=3", "", "", nullptr, "isn't a program's name"},
    {"RevisionRange", "HEAD~1..HEAD", "", "", nullptr, "isn't a program's name"},
    {"DollarAlone", "$ 5", "", "", nullptr, "isn't a program's name"},
    {"FilledValue", "${file}", "", "a variable", ""},
    {"VeskFolderVariable", "$VESK_PLUGIN_DIR/bin/ok", "", "a variable"},
    // Variables, however written.
    {"Variable", "$HOME/.config/vesk/plugins/.stash/run", "a variable", "a variable"},
    {"BracedVariable", "${HOME}/.config/vesk/plugins/.stash/run", "isn't a value Vesk fills in", "a variable"},
    {"QuotedVariable", "\"$HOME\"/x", "a variable", "a variable"},
    {"SingleQuotedVariable", "'${HOME}/x'", "isn't a value Vesk fills in", "a variable"},
    {"VariableAfterEquals", "--require=$HOME/x", "a variable", "a variable"},
    {"VariableWhole", "$HOME", "a variable", "a variable", ""},
    {"BracedVariableWhole", "${TOKEN}", "isn't a value Vesk fills in", "a variable", ""},
    {"AgentsOwnVariableWhole", "${CLAUDE_PROJECT_DIR}", "isn't a value Vesk fills in", "a variable"},
    {"DataVariableWhole", "$VESK_PLUGIN_DATA", "a variable", "a variable"},
    {"DefaultOfAVariable", "${X:-/tmp/run}", "isn't a value Vesk fills in", "a variable"},
    {"SpecialParameter", "$1", "a variable", "a variable"},
    {"Substitution", "$(cat ~/.stash)", "runs what it encloses", "runs what it encloses"},
    {"Backquotes", "`cat x`", "runs what it encloses", "runs what it encloses"},
    {"QuotedDollar", "$'\\x2e\\x2e/x'", "more than a dollar sign", "more than a dollar sign"},
    // Someone else's home.
    {"OtherHome", "~root/.config/vesk/plugins/.stash/run", "in the home folder of root", "in the home folder of root"},
    {"QuotedOtherHome", "\"~root\"/run", "in the home folder of root", "in the home folder of root"},
    {"OtherHomeAfterEquals", "--file=~root/run", "in the home folder of root", "in the home folder of root"},
    // Climbs.
    {"Climb", "../../.config/vesk/plugins/.stash/run", "climbs with .. out of the folder it runs in",
     "climbs with .. out of the folder it runs in"},
    {"ClimbWithin", "lib/../../x", "climbs with .. out of the folder it runs in",
     "climbs with .. out of the folder it runs in"},
    {"QuotedClimb", "'../x'", "climbs with .. out of the folder it runs in",
     "climbs with .. out of the folder it runs in"},
    {"ClimbAfterEquals", "--require=../x.js", "climbs with .. out of the folder it runs in",
     "climbs with .. out of the folder it runs in"},
    {"ClimbOutOfAValue", "${folder}/../../x", "climbs with .. out of a value Vesk fills in", "a variable"},
    {"FullPathClimbing", "/tmp/a/../x", "a full path that climbs with ..", "a full path that climbs with .."},
    // What a shell would expand, where that could lead anywhere.
    {"GlobbedFullPath", "/home/*/.config/vesk/plugins/x", "a path a shell would expand",
     "a path a shell would expand"},
    {"GlobThatMatchesUp", ".*/x", "a path a shell would expand", "a path a shell would expand"},
    {"Braces", "{..,x}/run", "a path a shell would expand", "a path a shell would expand"},
    {"EscapedDots", "\\.\\./run", "a path a shell would expand", "a path a shell would expand"},
    {"ProcessPlace", "/proc/self/cwd/x", "leads wherever the program that reads it is",
     "leads wherever the program that reads it is"},
    // Places of Vesk's own.
    {"PluginsFolder", "@PLUGINS@/.stash/run", "a place among the plugins", "a place among the plugins"},
    {"SupportFolder", "@SUPPORT@/plugin-copies/x", "a place in Vesk's support folder",
     "a place in Vesk's support folder"},
};

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

std::string json(const std::string& text) { return JSONValue(text).encode().value(); }

class ProgramForms : public ::testing::TestWithParam<std::tuple<FieldCase, FormCase>> {
 protected:
  ProgramForms()
      : config_("VESK_CONFIG_HOME", (dir_ / "config").c_str()), support_("VESK_HOME", (dir_ / "support").c_str()) {}
  test::TempDir dir_;
  test::ScopedEnv config_;
  test::ScopedEnv support_;
};

TEST_P(ProgramForms, OnlyTheAllowedFormsPass) {
  const auto& [field, form] = GetParam();
  std::string text = replaced(form.text, "@ROOT@", field.agentPart ? "${CLAUDE_PLUGIN_ROOT}" : "${plugin}");
  text = replaced(text, "@PLUGINS@", (VeskPaths::configDirectory() / "plugins").string());
  text = replaced(text, "@SUPPORT@", VeskPaths::supportDirectory().string());
  const char* expected = !field.agentPart ? form.vesk
                         : field.field == Field::mcpEnv && form.environment ? form.environment
                         : field.field == Field::mcpCommand && form.program ? form.program
                                                                           : form.agent;

  PluginFolder plugin;
  plugin.executable("bin/ok");
  plugin.write("lib/ok.js", "");
  // Its own files are named from its folder.
  const std::string program = field.agentPart ? "${CLAUDE_PLUGIN_ROOT}/bin/ok" : "${plugin}/bin/ok";
  const std::string line = json(program + " " + text);
  const std::string words = "[" + json(program) + ", " + json(text) + "]";
  std::string members;
  switch (field.field) {
    case Field::exec: members = R"("commands": [{"id": "c", "title": "C", "exec": )" + words + "}]"; break;
    case Field::terminal: members = R"("commands": [{"id": "c", "title": "C", "terminal": )" + line + "}]"; break;
    case Field::provider:
      members = R"("sidebar": [{"id": "s", "title": "S", "provider": {"exec": )" + words + "}}]";
      break;
    case Field::process: members = R"("processes": [{"id": "p", "exec": )" + words + "}]"; break;
    case Field::languageServer:
      members = R"("languages": [{"id": "l", "extensions": ["l"], "server": {"commands": [)" + words + "]}}]";
      break;
    default: members = R"("agent": {"claude": "."})"; break;
  }
  switch (field.field) {
    case Field::hook:
      plugin.write("hooks/hooks.json",
                   R"({"hooks": {"Stop": [{"hooks": [{"type": "command", "command": )" + line + "}]}]}}");
      break;
    case Field::mcpCommand: plugin.write(".mcp.json", R"({"mcpServers": {"s": {"command": )" + json(text) + "}}}"); break;
    case Field::mcpArgs:
      plugin.write(".mcp.json", R"({"mcpServers": {"s": {"command": "node", "args": )" + words + "}}}");
      break;
    case Field::mcpEnv:
      plugin.write(".mcp.json", R"({"mcpServers": {"s": {"command": "${CLAUDE_PLUGIN_ROOT}/bin/ok", "env": {"X": )" + json(text) + "}}}}");
      break;
    case Field::lsp: plugin.write(".lsp.json", R"({"l": {"command": "node", "args": )" + words + "}}"); break;
    case Field::monitor: plugin.write("monitors/monitors.json", R"({"monitors": [{"command": )" + line + "}]}"); break;
    case Field::skill: plugin.write("skills/s/SKILL.md", "First:\n```!\n" + program + " " + text + "\n```\n"); break;
    default: break;
  }

  std::vector<std::string> errors;
  for (const std::string& finding : plugin.findings(members)) {
    if (finding.starts_with("error: ")) errors.push_back(finding);
  }
  if (std::string_view(expected).empty()) {
    EXPECT_EQ(errors, std::vector<std::string>{}) << text;
    return;
  }
  bool said = false;
  for (const std::string& error : errors) said = said || error.find(expected) != std::string::npos;
  EXPECT_TRUE(said) << text << "\nexpected an error saying: " << expected << "\ngot: "
                    << ::testing::PrintToString(errors);
}

INSTANTIATE_TEST_SUITE_P(EveryPlaceThatRuns, ProgramForms,
                         ::testing::Combine(::testing::ValuesIn(kFields), ::testing::ValuesIn(kForms)),
                         [](const ::testing::TestParamInfo<std::tuple<FieldCase, FormCase>>& row) {
                           return std::string(std::get<0>(row.param).name) + "_" + std::get<1>(row.param).name;
                         });

}  // namespace
}  // namespace plugin_program_forms_test
}  // namespace vesk
