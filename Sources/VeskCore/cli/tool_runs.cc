// The local plugin and change commands run here; the update tools are not
// part of this build yet: each of their actions says so plainly and fails.
#include "VeskCore/cli/tool_runs.h"

#include "VeskCore/copies/change_commands.h"

namespace vesk::ToolRuns {

namespace {

PluginTools::Outcome notAvailable(const std::string& word) {
  return PluginTools::Outcome{"", "vesk " + word + " isn't available in this build.\n", 1};
}

}  // namespace

PluginTools::Outcome local(const PluginTools::Action& action, const std::string& cwd) {
  return PluginTools::run(action, cwd);
}

PluginTools::Outcome change(const ChangeTools::Action& action, const ChangeTools::Context& context) {
  return ChangeTools::run(action, context);
}

PluginTools::Outcome update(const UpdateTools::Action&, const ChangeTools::Context&) { return notAvailable("update"); }

}  // namespace vesk::ToolRuns
