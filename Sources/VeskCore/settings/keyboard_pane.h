// The model behind the keyboard pane of the settings window: from the
// commands the app offers, the bindings in force and the commands the person
// changed, the sections and rows to show, with search by words or by pressed
// keys, the All / With Shortcuts / Changed filter, and the nine numbered
// focus-group and workspace commands folded into one row each. Also which
// other commands hold a key, and which commands the person changed. Pure
// functions over values; the family table is built once; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>
#include <vector>

#include "VeskCore/settings/keymap.h"

namespace vesk {

// One command as the pane shows it; the app supplies the list.
struct ShortcutCommand {
  std::string id;            // the command id of bindings
  std::string title;         // in the interface language
  std::string group;         // the section it belongs to
  std::string englishTitle;  // so English words find it in any language
  std::string shownGroup;    // the group's name as shown

  ShortcutCommand() = default;
  // The English title defaults to the title, the shown group to the group.
  ShortcutCommand(std::string id, std::string title, std::string group,
                  std::optional<std::string> englishTitle = std::nullopt,
                  std::optional<std::string> shownGroup = std::nullopt);

  bool operator==(const ShortcutCommand&) const = default;
  std::size_t hash() const;
};

// Which commands are listed when not searching.
struct ShortcutFilter {
  enum Value { all, assigned, changed };
  Value value = all;

  constexpr ShortcutFilter(Value v = all) : value(v) {}

  // The filter of this raw value ("all", "assigned", "changed"); nothing for any other text.
  static std::optional<ShortcutFilter> make(std::string_view rawValue);
  static const std::vector<ShortcutFilter>& allCases();

  std::string_view rawValue() const;
  std::string_view id() const { return rawValue(); }
  // "All", "With Shortcuts" or "Changed", in the interface language.
  std::string title() const;

  bool operator==(const ShortcutFilter&) const = default;
};

// One row: a command, or a family of numbered commands folded together.
struct ShortcutRow {
  struct Family {
    std::string id;  // the family's id, such as focusGroup
    std::string title;
    std::vector<ShortcutCommand> members;
    bool operator==(const Family&) const = default;
  };

  std::variant<ShortcutCommand, Family> held;

  // The command's id, or "family:" and the family's id.
  std::string id() const;

  bool operator==(const ShortcutRow&) const = default;
  std::size_t hash() const;
};

struct ShortcutSection {
  std::string name;  // the group
  std::string shownName;
  std::vector<ShortcutRow> rows;

  // The section's commands in row order, a family giving its members in order.
  std::vector<ShortcutCommand> commands() const;
  const std::string& id() const { return name; }

  bool operator==(const ShortcutSection&) const = default;
  std::size_t hash() const;
};

namespace ShortcutIndex {

// A foldable family: commands whose id is the family's id and one number character.
struct Family {
  std::string id;
  std::string title;  // in the interface language of first use
};

// focusGroup ("Focus Group 1 to 9") and switchWorkspace ("Switch to
// Workspace 1 to 9"), in that order; built once.
const std::vector<Family>& families();

// The sections to show. Captured presses, when any, select the commands one
// of whose bindings begins with them. Otherwise a search text (spaces and
// tabs trimmed) selects commands one of whose bindings begins with it when it
// reads as key text whose every press holds a modifier, and commands whose
// texts and key symbols hold every word of it. Without either, the filter
// chooses. Sections come in the order of their first command; families are
// folded only when not searching and not under `changed`.
std::vector<ShortcutSection> sections(const std::vector<ShortcutCommand>& commands,
                                      const std::vector<Keybinding>& bindings,
                                      const std::unordered_set<std::string>& changed, ShortcutFilter filter,
                                      std::string_view query, const std::vector<KeyStroke>& keys);

// The commands other than `except` bound to exactly the key, in binding
// order (twice when bound twice); empty when the key does not read.
std::vector<std::string> holders(std::string_view key, std::string_view except,
                                 const std::vector<Keybinding>& bindings);

// The commands the person's entries name ("-" taken off unbind entries).
std::unordered_set<std::string> changedCommands(const std::vector<Keymap::Entry>& user);

}  // namespace ShortcutIndex

}  // namespace vesk
