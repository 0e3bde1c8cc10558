// Running the local plugin, change and update actions in this process. Any thread.
#pragma once

#include <string>

#include "VeskCore/copies/change_tools.h"
#include "VeskCore/copies/update_tools.h"
#include "VeskCore/plugins/plugin_tools.h"

namespace vesk::ToolRuns {

PluginTools::Outcome local(const PluginTools::Action& action, const std::string& cwd);
PluginTools::Outcome change(const ChangeTools::Action& action, const ChangeTools::Context& context);
PluginTools::Outcome update(const UpdateTools::Action& action, const ChangeTools::Context& context);

}  // namespace vesk::ToolRuns
