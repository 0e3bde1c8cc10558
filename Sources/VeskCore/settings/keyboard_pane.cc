// The keyboard pane's sections and rows, the holders of a key, and the
// commands the person changed.
#include "VeskCore/settings/keyboard_pane.h"

#include <algorithm>
#include <unordered_map>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "VeskCore/core/l10n.h"
#include "VeskCore/core/utf8_text.h"
#include "VeskCore/core/value_hasher.h"
#include "VeskCore/settings/number_character.h"
#include "VeskCore/settings/settings_schema.h"

namespace vesk {

// The fallbacks read the members title and group, not the parameters, which have already been
// moved from. Members are initialized in declaration order, so title must stay declared before
// englishTitle, and group before shownGroup.
ShortcutCommand::ShortcutCommand(std::string commandID, std::string shownTitle, std::string groupName,
                                 std::optional<std::string> english, std::optional<std::string> shownGroupName)
    : id(std::move(commandID)),
      title(std::move(shownTitle)),
      group(std::move(groupName)),
      englishTitle(english ? std::move(*english) : title),
      shownGroup(shownGroupName ? std::move(*shownGroupName) : group) {}

std::size_t ShortcutCommand::hash() const {
  ValueHasher hasher;
  hasher.add(id);
  hasher.add(title);
  hasher.add(group);
  hasher.add(englishTitle);
  hasher.add(shownGroup);
  return hasher.value();
}

// The match is exact, letter case included: "changed" gives a filter, while "Changed" or an empty
// text gives nothing.
std::optional<ShortcutFilter> ShortcutFilter::make(std::string_view raw) {
  for (ShortcutFilter filter : allCases()) {
    if (filter.rawValue() == raw) return filter;
  }
  return std::nullopt;
}

const std::vector<ShortcutFilter>& ShortcutFilter::allCases() {
  static const std::vector<ShortcutFilter> cases = {all, assigned, changed};
  return cases;
}

std::string_view ShortcutFilter::rawValue() const {
  switch (value) {
    case all: return "all";
    case assigned: return "assigned";
    case changed: return "changed";
  }
  return "all";
}

std::string ShortcutFilter::title() const {
  switch (value) {
    case all: return L10n::display("All");
    case assigned: return L10n::display("With Shortcuts");
    case changed: return L10n::display("Changed");
  }
  return {};
}

// The "family:" prefix keeps a folded row's id apart from command ids: the family focusGroup
// becomes "family:focusGroup".
std::string ShortcutRow::id() const {
  if (const auto* command = std::get_if<ShortcutCommand>(&held)) return command->id;
  return "family:" + std::get<Family>(held).id;
}

std::size_t ShortcutRow::hash() const {
  ValueHasher hasher;
  // The variant's index goes in first, so the kind of row counts in the hash as well as its texts.
  hasher.combine(held.index());
  if (const auto* command = std::get_if<ShortcutCommand>(&held)) {
    hasher.add(*command);
  } else {
    const auto& family = std::get<Family>(held);
    hasher.add(family.id);
    hasher.add(family.title);
    hasher.add(family.members);
  }
  return hasher.value();
}

// Gives the commands in row order, a folded family's members standing where its row is. They may
// have been scattered among other rows before the fold, so this order can differ from that of the
// list given to sections().
std::vector<ShortcutCommand> ShortcutSection::commands() const {
  std::vector<ShortcutCommand> list;
  for (const auto& row : rows) {
    if (const auto* command = std::get_if<ShortcutCommand>(&row.held)) {
      list.push_back(*command);
    } else {
      const auto& members = std::get<ShortcutRow::Family>(row.held).members;
      list.insert(list.end(), members.begin(), members.end());
    }
  }
  return list;
}

std::size_t ShortcutSection::hash() const {
  ValueHasher hasher;
  hasher.add(name);
  hasher.add(shownName);
  hasher.add(rows);
  return hasher.value();
}

namespace ShortcutIndex {

namespace {

// Without spaces and tabs (any blank, not line breaks) at either end.
std::string_view trimmedOfBlanks(std::string_view text) { return utf8::trimmed(text, utf8::isBlank); }

// The size test must come first: std::equal reads as many strokes as start has. An empty start
// begins everything, so callers check for that themselves.
bool beginsWith(const std::vector<KeyStroke>& strokes, const std::vector<KeyStroke>& start) {
  return start.size() <= strokes.size() && std::equal(start.begin(), start.end(), strokes.begin());
}

// The prefix test runs first, so substr never begins past the end of the id.
bool isMember(std::string_view commandID, std::string_view familyID) {
  return commandID.starts_with(familyID) && numberCharacterCount(commandID.substr(familyID.size())) == 1;
}

// Folds each family with two or more members into one row at its first member's place.
void foldFamilies(ShortcutSection& section) {
  // Each family works on the rows the one before it left. Rows already folded hold no
  // ShortcutCommand, so both passes below leave them alone.
  for (const auto& family : families()) {
    std::vector<ShortcutCommand> members;
    std::size_t first = 0;
    for (std::size_t i = 0; i < section.rows.size(); ++i) {
      const auto* command = std::get_if<ShortcutCommand>(&section.rows[i].held);
      if (!command || !isMember(command->id, family.id)) continue;
      // No member stands before this index, so erasing the members does not shift it. With rows A,
      // focusGroup1, B, focusGroup2, first is 1; the erase leaves A, B, and the insert gives A,
      // family, B.
      if (members.empty()) first = i;
      members.push_back(*command);
    }
    // A lone member keeps its own row, for instance when the filter let only one through.
    if (members.size() < 2) continue;
    std::erase_if(section.rows, [&](const ShortcutRow& row) {
      const auto* command = std::get_if<ShortcutCommand>(&row.held);
      return command && isMember(command->id, family.id);
    });
    ShortcutRow folded{ShortcutRow::Family{family.id, family.title, std::move(members)}};
    auto at = section.rows.begin() + static_cast<std::ptrdiff_t>(std::min(first, section.rows.size()));
    section.rows.insert(at, std::move(folded));
  }
}

}  // namespace

// Built once, on the first call, so the titles keep the text L10n::display gave then.
const std::vector<Family>& families() {
  static const std::vector<Family> table = {
      {"focusGroup", L10n::display("Focus Group 1 to 9")},
      {"switchWorkspace", L10n::display("Switch to Workspace 1 to 9")},
  };
  return table;
}

// Indexes the bindings by command, picks the commands to show, groups them into sections by first
// appearance, then folds families. The two maps hold views into commands and bindings, which must
// stay unchanged during the call; the result holds copies.
std::vector<ShortcutSection> sections(const std::vector<ShortcutCommand>& commands,
                                      const std::vector<Keybinding>& bindings,
                                      const std::unordered_set<std::string>& changed, ShortcutFilter filter,
                                      std::string_view query, const std::vector<KeyStroke>& keys) {
  std::unordered_map<std::string_view, std::vector<const Keybinding*>> byCommand;
  for (const auto& binding : bindings) byCommand[binding.command].push_back(&binding);
  // Static, so bindingsOf can return a reference for a command without bindings too.
  static const std::vector<const Keybinding*> none;
  auto bindingsOf = [&](const std::string& id) -> const std::vector<const Keybinding*>& {
    auto found = byCommand.find(id);
    return found == byCommand.end() ? none : found->second;
  };
  auto anyBeginsWith = [](const std::vector<const Keybinding*>& list, const std::vector<KeyStroke>& start) {
    return std::any_of(list.begin(), list.end(), [&](const Keybinding* b) { return beginsWith(b->strokes, start); });
  };

  const std::string_view text = trimmedOfBlanks(query);
  const bool searching = !text.empty() || !keys.empty();
  // Typed key text counts as keys only when every press holds a modifier.
  std::optional<std::vector<KeyStroke>> typed;
  if (!text.empty()) {
    typed = Keymap::parseStrokes(text);
    // One bare press drops the whole reading, so a plain word that happens to parse as a key is
    // searched as text only.
    if (typed && std::any_of(typed->begin(), typed->end(), [](const KeyStroke& s) { return s.modifiers.isEmpty(); })) {
      typed.reset();
    }
  }

  // Pressed keys win over text, and text over the filter. While searching the filter is not
  // consulted, so a command outside it can still appear.
  auto selected = [&](const ShortcutCommand& command) {
    const auto& own = bindingsOf(command.id);
    if (!keys.empty()) return anyBeginsWith(own, keys);
    if (!text.empty()) {
      // A key match only adds results: when it fails, the same text is still tried against the
      // titles, ids and symbols below.
      if (typed && anyBeginsWith(own, *typed)) return true;
      std::vector<std::string> texts = {command.title, command.shownGroup, command.englishTitle, command.group,
                                        command.id};
      for (const Keybinding* binding : own) texts.push_back(binding->symbol());
      return SettingsSchema::matches(text, texts);
    }
    switch (filter.value) {
      case ShortcutFilter::all: return true;
      case ShortcutFilter::assigned: return !own.empty();
      case ShortcutFilter::changed: return changed.contains(command.id);
    }
    return true;
  };

  std::vector<ShortcutSection> result;
  std::unordered_map<std::string_view, std::size_t> sectionOf;
  for (const auto& command : commands) {
    if (!selected(command)) continue;
    // The size is read before the push, so it is the index the new section will get: 0 for the
    // first group, 1 for the second. An index stays valid when result grows, where a pointer would
    // not. Commands of one group need not be adjacent.
    auto [at, added] = sectionOf.try_emplace(command.group, result.size());
    if (added) result.push_back(ShortcutSection{command.group, command.shownGroup, {}});
    result[at->second].rows.push_back(ShortcutRow{command});
  }
  // Search results and the changed list keep single rows, so the very command that matched is seen
  // rather than its family.
  if (!searching && filter != ShortcutFilter::changed) {
    for (auto& section : result) foldFamilies(section);
  }
  return result;
}

// Compares whole sequences, unlike beginsWith: a two-press binding is not a holder of its first
// press. Names follow binding order, and a key that does not read gives an empty list, just as a
// free key does. Keymap::keyProblem allows a key equal to another command's, so such sharing shows
// up here.
std::vector<std::string> holders(std::string_view key, std::string_view except,
                                 const std::vector<Keybinding>& bindings) {
  std::vector<std::string> found;
  auto strokes = Keymap::parseStrokes(key);
  if (!strokes) return found;
  for (const auto& binding : bindings) {
    if (binding.strokes == *strokes && binding.command != except) found.push_back(binding.command);
  }
  return found;
}

std::unordered_set<std::string> changedCommands(const std::vector<Keymap::Entry>& user) {
  std::unordered_set<std::string> found;
  for (const auto& entry : user) {
    // Unbinding counts as a change: "-copy" and "copy" both give "copy", held once. Keymap::reset
    // removes both forms, after which the command is no longer in this set.
    found.insert(entry.command.starts_with('-') ? entry.command.substr(1) : entry.command);
  }
  return found;
}

}  // namespace ShortcutIndex

}  // namespace vesk
