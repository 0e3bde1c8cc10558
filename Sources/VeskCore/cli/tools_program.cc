/*
 * Runs a plugin, change or update action in this process and turns its outcome into the exit that
 * the shared main prints. main hands runTool to VeskProgram::main as the tool runner, so parsing,
 * requests and printing stay there and only the three action cases end here.
 */
#include "VeskCore/cli/tools_program.h"

#include <signal.h>

#include <cstdlib>
#include <optional>

#include "VeskCore/cli/tool_runs.h"
#include "VeskCore/plugins/plugin_tools.h"

namespace vesk::ToolsProgram {

namespace {

VeskProgram::Exit toolExit(const PluginTools::Outcome& outcome) {
  return VeskProgram::Exit{outcome.code, outcome.output, outcome.errors};
}

}  // namespace

VeskProgram::Exit runTool(const CLIParser::Parsed* parsed, const std::vector<std::string>&,
                          const CLIParser::Environment& environment) {
  if (!parsed) return VeskProgram::Exit{};
  const char* item = std::getenv("VESK_ITEM_ID");
  // An unset VESK_ITEM_ID gives no item, while one set to an empty text still gives an item.
  ChangeTools::Context context{item ? std::optional<std::string>(item) : std::nullopt, true};
  if (const auto* local = std::get_if<CLIParser::Parsed::Local>(&parsed->value)) {
    return toolExit(ToolRuns::local(local->action, environment.cwd));
  }
  // With SIGPIPE ignored, a write to a closed pipe or socket fails with EPIPE instead of ending
  // the process midway.
  if (const auto* change = std::get_if<CLIParser::Parsed::Change>(&parsed->value)) {
    ::signal(SIGPIPE, SIG_IGN);
    return toolExit(ToolRuns::change(change->action, context));
  }
  if (const auto* update = std::get_if<CLIParser::Parsed::Update>(&parsed->value)) {
    ::signal(SIGPIPE, SIG_IGN);
    return toolExit(ToolRuns::update(update->action, context));
  }
  return VeskProgram::Exit{};
}

// `vesk --skill` comes here for the plugins' skills: this reference links the
// code that lists them (the parser refers to it weakly).
extern std::string (*const skillsLister)();
std::string (*const skillsLister)() = &PluginTools::skillsSection;

int main(int argc, char** argv) { return VeskProgram::main(argc, argv, runTool); }

}  // namespace vesk::ToolsProgram
