/*
 * Derives the list of agents from the terminal presets and answers changed copies of those
 * presets. Everything hangs on the tool, the lower-cased program name of a command: it is the id
 * of an entry made from a preset and links that entry back to its presets. Each change rebuilds
 * the roster with entries(), finds its agent there, checks the request, and then edits or filters
 * a copy. A refused change comes back as a Problem, and the caller's list is left as it was.
 */
#include "VeskCore/agents/agent_roster.h"

#include <algorithm>

#include "VeskCore/agents/agent_text.h"
#include "VeskCore/core/l10n.h"
#include "VeskCore/core/unicode.h"

namespace vesk::AgentRoster {

namespace {

// The English sentence with X filled in, and its translation.
Problem problem(std::string_view english, const std::string& x = {}) {
  std::string sentence;
  for (std::size_t i = 0; i < english.size(); ++i) {
    // The scan moves on past the inserted text, so a "%@" typed by the person inside x is not
    // filled in again.
    if (english.compare(i, 2, "%@") == 0) {
      sentence += x;
      ++i;
    } else {
      sentence += english[i];
    }
  }
  // L10n gets the English with its placeholder still in place and fills in x itself.
  return Problem{std::move(sentence), L10n::display(english, {x})};
}

Problem noAgentToChange(std::string_view name) {
  return problem("No agent called \"%@\". Run vesk agents to see them all.", std::string(name));
}

std::string_view trimmed(std::string_view text) {
  // Only spaces and tabs are cut, and the result is a view into the given text. For "  ab " first
  // is 2 and last is 3, so the length is 2.
  auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

bool sameIgnoringCase(std::string_view a, std::string_view b) {
  // Canonical equality makes an accented letter match whether it is stored as one character or as
  // a letter with a combining mark.
  return unicode::canonicallyEqual(unicode::lowercased(a), unicode::lowercased(b));
}

bool toolIs(const TerminalPreset& preset, std::string_view id) {
  auto presetTool = tool(preset.command);
  return presetTool && *presetTool == id;
}

// The first preset that starts this entry's program.
std::optional<std::size_t> indexOf(const AgentEntry& entry, const Presets& presets) {
  for (std::size_t i = 0; i < presets.size(); ++i) {
    // entries() also lets the first preset of a program win, so this is the preset the roster
    // shows.
    if (toolIs(presets[i], entry.id)) return i;
  }
  return std::nullopt;
}

// The entry switched on or off: its preset changed in place, or, for a
// built-in without one, a preset appended when switching on.
Presets settingEnabled(bool on, const AgentEntry& entry, Presets presets) {
  if (auto index = indexOf(entry, presets)) {
    // Only this first preset changes; later presets of the same program keep their own state.
    presets[*index].isEnabled = on;
  } else if (on) {
    // Switching off an agent that has no preset falls through both branches, and the list goes
    // back unchanged.
    presets.push_back(TerminalPreset{entry.name, entry.command, true});
  }
  return presets;
}

const AgentEntry* entryWithID(const std::vector<AgentEntry>& roster, std::string_view id) {
  // Ids are compared exactly, without case folding. The pointer leads into the roster, so it holds
  // only while that vector lives and isn't changed.
  auto it = std::find_if(roster.begin(), roster.end(), [&](const AgentEntry& entry) { return entry.id == id; });
  return it == roster.end() ? nullptr : &*it;
}

}  // namespace

std::optional<std::string> tool(std::string_view command) {
  auto start = command.find_first_not_of(' ');
  if (start == std::string_view::npos) return std::nullopt;
  auto end = command.find(' ', start);
  // "  /usr/bin/Foo --x" gives the word "/usr/bin/Foo" and then the tool "foo".
  std::string_view word = command.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  return unicode::lowercased(AgentText::fileName(word));
}

std::vector<AgentEntry> entries(const Presets& presets) {
  std::vector<AgentEntry> roster;
  for (const auto& preset : presets) {
    auto id = tool(preset.command);
    // Plain shells are no agents, and the first preset of a program wins.
    if (!id || entryWithID(roster, *id)) continue;
    AgentEntry entry{*id, preset.name, preset.command, preset.isEnabled, std::nullopt};
    if (const AgentProfile* profile = AgentCatalog::profileForExecutable(*id)) entry.agent = AgentIdentity{profile->id};
    roster.push_back(std::move(entry));
  }
  for (const auto& profile : AgentCatalog::all()) {
    AgentIdentity identity{profile.id};
    // Compared by identity and not by id, because a preset's entry has its tool as id, and that
    // need not be the profile's own command.
    bool listed = std::any_of(roster.begin(), roster.end(), [&](const AgentEntry& e) { return e.agent == identity; });
    if (!listed) roster.push_back(AgentEntry{profile.command, profile.title, profile.command, false, identity});
  }
  return roster;
}

std::optional<AgentEntry> find(std::string_view name, const Presets& presets) {
  const std::string wanted = unicode::lowercased(trimmed(name));
  // Roster order decides when several entries match: presets come first, so a preset with the
  // wanted name wins over a built-in that no preset starts.
  for (const auto& entry : entries(presets)) {
    if (unicode::canonicallyEqual(wanted, entry.id) ||
        unicode::canonicallyEqual(wanted, unicode::lowercased(entry.name))) {
      return entry;
    }
    if (const AgentProfile* profile = entry.profile()) {
      // The agent can be read without a test, as profile() is null when it is absent.
      if (unicode::canonicallyEqual(wanted, entry.agent->rawValue) ||
          unicode::canonicallyEqual(wanted, unicode::lowercased(profile->title))) {
        return entry;
      }
    }
  }
  return std::nullopt;
}

tl::expected<Presets, Problem> setEnabled(bool on, std::string_view name, const Presets& presets) {
  auto entry = find(name, presets);
  if (!entry) return tl::unexpected(noAgentToChange(name));
  return settingEnabled(on, *entry, presets);
}

tl::expected<Presets, Problem> add(std::string_view name, std::string_view command, const Presets& presets) {
  // Trimming comes before tool(), which takes a tab as part of the word: a leading tab would
  // otherwise end up in the id.
  const std::string_view trimmedCommand = trimmed(command);
  auto newTool = tool(trimmedCommand);
  if (!newTool) return tl::unexpected(problem("An agent needs a command to run."));
  // An agent of that program is listed: it is switched on, as it stands.
  const auto roster = entries(presets);
  // This comes before the name check, and the given name and command are not used. Adding "foo
  // --fast" while "foo" is listed only switches on the existing entry with its old command.
  if (const AgentEntry* listed = entryWithID(roster, *newTool)) return settingEnabled(true, *listed, presets);

  std::string shownName(trimmed(name));
  // Without a name, the agent is called by its profile's title, or by its tool when the catalog
  // doesn't know the program.
  if (shownName.empty()) {
    const AgentProfile* profile = AgentCatalog::profileForExecutable(*newTool);
    shownName = profile ? profile->title : *newTool;
  }
  // Names are unique among all presets, agents or not.
  if (std::any_of(presets.begin(), presets.end(),
                  [&](const TerminalPreset& preset) { return sameIgnoringCase(preset.name, shownName); })) {
    return tl::unexpected(problem("There's already something called %@.", shownName));
  }
  Presets changed = presets;
  changed.push_back(TerminalPreset{shownName, std::string(trimmedCommand), true});
  return changed;
}

tl::expected<Presets, Problem> remove(std::string_view name, const Presets& presets) {
  auto entry = find(name, presets);
  if (!entry) return tl::unexpected(noAgentToChange(name));
  // Built-in agents stay listed: removing one switches it off.
  if (entry->agent) return settingEnabled(false, *entry, presets);
  Presets changed;
  // Every preset of the tool has to go: if a second one stayed, the agent would be listed again
  // from it.
  std::copy_if(presets.begin(), presets.end(), std::back_inserter(changed),
               [&](const TerminalPreset& preset) { return !toolIs(preset, entry->id); });
  return changed;
}

tl::expected<Presets, Problem> update(std::string_view id, std::string_view name, std::string_view command,
                                      const Presets& presets) {
  const auto roster = entries(presets);
  const AgentEntry* entry = entryWithID(roster, id);
  // The id must match exactly; unlike the other changes, this one accepts no display name or
  // title.
  if (!entry) return tl::unexpected(problem("No agent called \"%@\".", std::string(id)));
  const std::string newName(trimmed(name));
  if (newName.empty()) return tl::unexpected(problem("An agent needs a name."));
  const std::string newCommand(trimmed(command));
  auto newTool = tool(newCommand);
  if (!newTool) return tl::unexpected(problem("An agent needs a command to run."));
  // Keeping the same tool is allowed, so new arguments or another path to the same program pass.
  // Changing "foo" to "bar" is refused when "bar" is listed, even as a built-in that is switched
  // off.
  if (*newTool != entry->id && entryWithID(roster, *newTool)) {
    return tl::unexpected(problem("%@ is already in the list.", *newTool));
  }
  // The name may only be taken by this agent's own presets.
  for (const auto& preset : presets) {
    // Leaving out the agent's own presets lets it keep its name or change only the case of it.
    if (sameIgnoringCase(preset.name, newName) && !toolIs(preset, entry->id)) {
      return tl::unexpected(problem("There's already something called %@.", newName));
    }
  }
  Presets changed = presets;
  // Editing in place keeps the preset's position and its on or off state.
  if (auto index = indexOf(*entry, presets)) {
    changed[*index].name = newName;
    changed[*index].command = newCommand;
  } else {
    // A built-in without a preset was listed as off, so its new preset starts off too.
    changed.push_back(TerminalPreset{newName, newCommand, false});
  }
  return changed;
}

}  // namespace vesk::AgentRoster
