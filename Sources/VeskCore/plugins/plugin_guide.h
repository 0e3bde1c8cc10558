// The plugin-writing guide that `vesk plugin api` prints, and the section of
// plugin skills that `vesk --skill` appends to the agent guide. Constant or
// freshly read texts; any thread.
#pragma once

#include <string>

namespace vesk::PluginGuide {

// The guide for writing a plugin, as Markdown (no final line feed).
const std::string& markdown();

}  // namespace vesk::PluginGuide

namespace vesk::PluginTools {

// A Markdown section listing the skills of the plugins that are on; the empty
// text when there are none.
std::string skillsSection();

}  // namespace vesk::PluginTools
