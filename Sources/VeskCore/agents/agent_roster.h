// AgentRoster: the person's list of coding agents, read from and written into
// the terminal presets setting, where each preset that starts a program is an
// agent and the built-in agents are listed, switched off, until a preset
// starts them. Each operation takes the preset list and answers the roster or
// a new list; the given list is never changed or reordered. Pure; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "VeskCore/agents/agent_catalog.h"
#include "VeskCore/core/terminal_preset.h"

namespace vesk {

// One agent of the roster.
struct AgentEntry {
  std::string id;       // the tool of its preset's command, or a built-in's command
  std::string name;     // display name: the preset's name, or the profile's title
  std::string command;  // the command line that starts it
  bool isEnabled = false;
  std::optional<AgentIdentity> agent;  // the built-in agent it is; absent for one of the person's own

  // The built-in agent's profile; nullptr for a custom agent.
  const AgentProfile* profile() const { return agent ? AgentCatalog::profile(agent->rawValue) : nullptr; }
  bool isCustom() const { return !agent; }

  bool operator==(const AgentEntry&) const = default;
};

namespace AgentRoster {

// Why a change was refused: the English sentence and the interface language's form.
struct Problem {
  std::string sentence;  // English
  std::string shown;

  const std::string& description() const { return sentence; }
  bool operator==(const Problem&) const = default;
};

using Presets = std::vector<TerminalPreset>;

// The program a command starts: its first space-separated word (tabs do not
// separate), reduced to the last path component, lower-cased; nothing for a
// command without a word.
std::optional<std::string> tool(std::string_view command);

// One entry per preset whose command has a tool not listed before, in preset
// order, then each built-in agent no preset starts, switched off.
std::vector<AgentEntry> entries(const Presets& presets);

// The entry a typed name means: trimmed and lower-cased, it equals the id,
// the lower-cased name, or a built-in's id or lower-cased title; nothing when none does.
std::optional<AgentEntry> find(std::string_view name, const Presets& presets);

// The presets with the named agent switched on or off. A built-in without a
// preset gets one appended when switched on. Problem: no agent of that name.
tl::expected<Presets, Problem> setEnabled(bool on, std::string_view name, const Presets& presets);

// The presets with a new agent appended, switched on; when an agent with the
// command's tool is listed already, that agent is switched on instead.
// Problems: no tool in the command; a preset of the same name (any case).
tl::expected<Presets, Problem> add(std::string_view name, std::string_view command, const Presets& presets);

// The presets without the named custom agent (every preset of its tool); a
// built-in agent is switched off instead. Problem: no agent of that name.
tl::expected<Presets, Problem> remove(std::string_view name, const Presets& presets);

// The presets with the agent of this exact id renamed and given a new command,
// its on or off state kept (a built-in without a preset gets one, switched
// off). Problems, checked in this order: no such id, an empty name, no tool in
// the command, the new tool listed as another agent, the name taken by a preset
// of another tool.
tl::expected<Presets, Problem> update(std::string_view id, std::string_view name, std::string_view command,
                                      const Presets& presets);

}  // namespace AgentRoster
}  // namespace vesk
