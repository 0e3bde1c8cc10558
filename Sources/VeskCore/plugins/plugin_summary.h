// What a plugin's agent part runs by itself, for the summary shown before the
// person turns a plugin on: the manifest's own summaries are members of
// PluginManifest (programs, networkAddresses, panelPowers, additions). Reads
// only files inside the plugin folder, each bounded; never fails. Any thread.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "VeskCore/plugins/plugin_manifest.h"

namespace vesk::PluginSummary {

// The command lines the agent part (`agent.claude`, a folder inside the
// plugin) gives the agent to run without asking: the "command" of every hook
// and the command and arguments of every MCP server, from "hooks/hooks.json"
// and ".mcp.json" and from the files ".claude-plugin/plugin.json" names (or
// holds inline) under "hooks" and "mcpServers". Duplicates removed, in the
// order found.
// A folder outside the plugin folder gives nothing (validation refuses it).
std::vector<std::string> agentPrograms(const PluginManifest& manifest, const std::filesystem::path& pluginFolder);

// What agentPrograms() reads, with the files it could not read.
struct AgentPart {
  std::vector<std::string> programs;
  // Files the agent would load that can't be read and shown: leading outside
  // the agent part, not a regular file, over 1 MiB or not JSON. Paths as
  // named, after the agent part's folder; a missing file is not among them.
  std::vector<std::string> unreadable;
};
AgentPart agentPart(const PluginManifest& manifest, const std::filesystem::path& pluginFolder);

// Everything that will run: manifest.programs() followed by agentPrograms(),
// duplicates removed.
std::vector<std::string> programs(const PluginManifest& manifest, const std::filesystem::path& pluginFolder);

}  // namespace vesk::PluginSummary
