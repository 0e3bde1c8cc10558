// The plugin-writing guide that `vesk plugin api` prints. The guide is made
// once on first use and constant after; any thread.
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
