// What a plugin's agent part runs by itself, for the summary shown before the
// person turns a plugin on: the manifest's own summaries are members of
// PluginManifest (programs, networkAddresses, panelPowers, additions). The
// folder it reads is a copy a pass made (plugin_pass.h: the scan's in the
// store, PluginCheck's private one), never the person's folder, so that
// what it shows is what the pass hashed. Reads only files inside that
// folder, each bounded; never fails. Any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "VeskCore/core/json_value.h"
#include "VeskCore/plugins/plugin_manifest.h"

namespace vesk::PluginSummary {

// The command lines the agent part (`agent.claude`, a folder inside the
// plugin) gives the agent to run without asking: the "command" of every hook,
// and of every MCP and language server its environment ("KEY=value" words
// first), command and arguments, an MCP server's "headersHelper", and the
// "command" of every monitor; from "hooks/hooks.json", ".mcp.json",
// ".lsp.json" and "monitors/monitors.json" and from the files
// ".claude-plugin/plugin.json" names (or holds inline) under "hooks",
// "mcpServers", "lspServers" and "monitors"; every !`...` line and ```!
// block of the Markdown files under its command and skill folders
// ("commands", "skills" and the places its manifest names for them); and the
// hooks declared in the front matter of those Markdown files and of its
// subagents' ("agents" and the places its manifest names). Duplicates
// removed, in the order found. A folder outside the plugin folder gives
// nothing (validation refuses it).
std::vector<std::string> agentPrograms(const PluginManifest& manifest, const std::filesystem::path& pluginFolder);

// One thing the agent part runs, as written: a shell line (a hook's command,
// a headers helper) or a program with its arguments, and its environment.
struct AgentRun {
  std::vector<std::string> words;  // one word for a shell line
  bool shellLine = false;
  std::vector<std::pair<std::string, std::string>> environment;  // in the file's order
  bool operator==(const AgentRun&) const = default;
};

// What agentPrograms() reads, with the files it could not read.
struct AgentPart {
  std::vector<std::string> programs;
  std::vector<AgentRun> runs;  // what each program line was made from, in the same order, repeats kept
  // Files the agent would load that can't be read and shown: leading outside
  // the agent part, not a regular file, over 1 MiB or not JSON. Paths as
  // named, after the agent part's folder; a missing file is not among them.
  std::vector<std::string> unreadable;
  // Markdown files whose front matter can't be read as plain YAML
  // (PluginFrontMatter), or whose "hooks" isn't keys with values: the path
  // as above and why.
  std::vector<std::pair<std::string, std::string>> unparsed;
  // Files and folders the agent would load (the files above, the places
  // named under "commands", "agents", "skills" and "outputStyles", and the
  // folders "commands", "agents" and "skills") that lead,
  // links followed, where the content hash doesn't look: the path as named
  // (as above) and that place in the plugin.
  std::vector<std::pair<std::string, std::string>> unhashed;
  // Links met on the way to what the agent would load, or inside a folder
  // it loads (its command, skill, subagent and output style places, its bin
  // folder): the path as named (as above). None is followed.
  std::vector<std::string> links;
  // The servers it talks to over the network (an MCP server's "url"), each
  // as "name: url", then " (headers: " and each header's name, with the
  // variables its value uses, ")"; in the order found, duplicates removed.
  std::vector<std::string> servers;
  // What the agent would load that the report can't show, so the plugin
  // can't be approved: a key of its manifest that neither describes it nor
  // names a part read here (a later agent's part among them), a
  // "settings.json", a hook of a type that runs nothing Vesk knows, a server
  // or monitor that neither runs a command nor has an address, a key of a
  // server entry not read here (its folder "cwd" among them), a shape that
  // isn't the one read. Each as the file it is in, ": " and what it is.
  std::vector<std::string> unshown;
  // The names of what it adds to the agent, each sorted as found: the
  // entries of its "bin" folder, which the agent puts on its search path;
  // its commands (Markdown files under the command places, without ".md");
  // its skills (the folders of SKILL.md files); its subagents; its output
  // styles ("output-styles" and the places its manifest names).
  std::vector<std::string> commands;
  std::vector<std::string> slashCommands;
  std::vector<std::string> skills;
  std::vector<std::string> subagents;
  std::vector<std::string> outputStyles;
  // What its skills and commands may use without asking (their front
  // matter's "allowed-tools"): each as its name ("/" and the name for a
  // command) and the tools in parentheses, in the order found.
  std::vector<std::string> allowedTools;
};
AgentPart agentPart(const PluginManifest& manifest, const std::filesystem::path& pluginFolder);

// What the agent part adds, as the report says it: "adds commands: " and the
// names of its bin folder, then the same for "slash commands", "skills",
// "subagents" and "output styles", then "lets these use tools without
// asking: " and its allowed tools, each left out when there are none.
std::vector<std::string> agentPhrases(const AgentPart& part);

// The most program lines, and the longest one in code points, that the
// summary shows before a plugin is approved; the validator refuses more.
inline constexpr std::size_t mostPrograms = 100;
inline constexpr std::size_t longestProgram = 1000;

// A program line as the person is shown it: every character of a word that
// names a host or file (holding "." or "://") outside ASCII as "<U+XXXX>",
// so a look-alike host can't pass for another; a run of more than 8 blanks
// as "<N spaces>", so nothing is pushed out of view; hidden characters
// marked (VisibleText::marked).
std::string shownLine(std::string_view text);

// The length of a text in code points once shown (shownLine).
std::size_t shownLength(std::string_view text);

// Everything that will run: manifest.programs() followed by agentPrograms(),
// duplicates removed.
std::vector<std::string> programs(const PluginManifest& manifest, const std::filesystem::path& pluginFolder);

// What a person is shown before turning a plugin on, whole: every program
// line it runs (programs()), the servers its agent part talks to, the
// addresses its panels reach, what its panels may do, what it adds and what
// its agent part adds to the agent (agentPhrases). The
// scan makes it from the plugin's copy, the bytes it hashed, and keeps it
// with the plugin; an approval names the digest of the one shown.
struct Report {
  std::vector<std::string> programs;
  std::vector<std::string> servers;
  std::vector<std::string> addresses;
  std::vector<std::string> powers;
  std::vector<std::string> additions;
  std::vector<std::string> agent;
  bool operator==(const Report&) const = default;

  // SHA-256 hex of its JSON form.
  std::string digest() const;
  // {"programs": [...], "servers": [...], "addresses": [...], "powers": [...], "additions": [...],
  // "agent": [...]}, "agent" left out when it is empty (so that the report of
  // a plugin without one keeps its digest).
  JSONValue json() const;
  // The same back; nothing when a member is missing or not a list of texts
  // ("agent" may be missing).
  static std::optional<Report> fromJSON(const JSONValue& value);
};

// The report of the manifest and the folder it lies in (the plugin's copy).
Report report(const PluginManifest& manifest, const std::filesystem::path& pluginFolder);
// The same from its agent part as agentPart() read it.
Report report(const PluginManifest& manifest, const AgentPart& part);

}  // namespace vesk::PluginSummary
