// The plugin-writing guide that `vesk plugin api` prints, and the section of
// plugin skills that `vesk --skill` appends to the agent guide. The guide is
// made once on first use and constant after; any thread.
#pragma once

#include <string>

namespace vesk::PluginGuide {

// A complete example manifest (JSON, two-space indentation, no final line
// feed), also usable on its own.
const std::string& exampleManifest();

// The guide for writing a plugin, as Markdown (no final line feed): the
// opening up to the line that opens the JSON fence under "## The manifest",
// the example manifest, then the rest from the line that closes the fence.
const std::string& markdown();

}  // namespace vesk::PluginGuide

namespace vesk::PluginTools {

// A Markdown section listing the skills of the plugins that are on; the empty
// text when there are none.
std::string skillsSection();

}  // namespace vesk::PluginTools
