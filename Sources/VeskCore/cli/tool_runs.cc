// The local plugin, change and update commands run here, in the program's own process.
#include "VeskCore/cli/tool_runs.h"

#include "VeskCore/cli/development_overrides.h"
#include "VeskCore/copies/change_commands.h"
#include "VeskCore/copies/update_commands.h"

namespace vesk::ToolRuns {

PluginTools::Outcome local(const PluginTools::Action& action, const std::string& cwd) {
  return PluginTools::run(action, cwd);
}

PluginTools::Outcome change(const ChangeTools::Action& action, const ChangeTools::Context& context) {
  DevelopmentOverrides::armStopPoint();
  return ChangeTools::run(action, context);
}

PluginTools::Outcome update(const UpdateTools::Action& action, const ChangeTools::Context& context) {
  // What to trust is the program's to say; only a development build lets the environment say more.
  DevelopmentOverrides::armStopPoint();
  return UpdateTools::run(action, context, UpdateTools::UpdateSteps::standard(DevelopmentOverrides::updateTrust()));
}

}  // namespace vesk::ToolRuns
