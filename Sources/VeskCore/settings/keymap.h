// Key text: one key press (KeyStroke), a command's key of one or more presses
// (Keybinding), how "cmd+shift+p" or the chord "cmd+k cmd+\" is read and
// written back, and the default keymap every keymap starts from. The
// keybindings file, merging and the key-problem check are in
// keybindings_file.h. Plain values and pure functions; the default table is
// built once, safely against concurrent first use. Any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk {

struct KeyStroke {
  // The modifier keys held, as a bit set.
  struct Modifiers {
    std::int64_t rawValue = 0;

    static constexpr std::int64_t kCommand = 1;
    static constexpr std::int64_t kControl = 2;
    static constexpr std::int64_t kOption = 4;
    static constexpr std::int64_t kShift = 8;

    static constexpr Modifiers none() { return Modifiers{0}; }
    static constexpr Modifiers command() { return Modifiers{kCommand}; }
    static constexpr Modifiers control() { return Modifiers{kControl}; }
    static constexpr Modifiers option() { return Modifiers{kOption}; }
    static constexpr Modifiers shift() { return Modifiers{kShift}; }

    constexpr bool isEmpty() const { return rawValue == 0; }
    // Whether every member of `other` is held here.
    constexpr bool contains(Modifiers other) const { return (rawValue & other.rawValue) == other.rawValue; }
    constexpr bool isSubset(Modifiers of) const { return (rawValue & of.rawValue) == rawValue; }
    constexpr void insert(Modifiers other) { rawValue |= other.rawValue; }
    constexpr void remove(Modifiers other) { rawValue &= ~other.rawValue; }
    constexpr Modifiers operator|(Modifiers other) const { return Modifiers{rawValue | other.rawValue}; }
    constexpr Modifiers operator&(Modifiers other) const { return Modifiers{rawValue & other.rawValue}; }
    constexpr bool operator==(const Modifiers&) const = default;
  };

  Modifiers modifiers;
  std::string key;  // lower case when made by the constructor

  KeyStroke() = default;
  // The key is lower-cased with the Unicode lower-case mapping.
  KeyStroke(Modifiers modifiers, std::string_view key);

  // One press of key text ("Cmd+Shift+P", "cmd++", "f12"); nothing when the
  // text is not one press ("cmd+", "", "hyper+x", "cmd++x").
  static std::optional<KeyStroke> parsing(std::string_view text);

  // The canonical text: "ctrl", "shift", "alt", "cmd" (those held, in that
  // order), then the key, joined with "+".
  std::string description() const;
  // As the interface shows it: ⌃⌥⇧⌘ (those held) and then the key's symbol
  // (⇥, ↩, ⎋, ... for ten named keys, else the key in upper case).
  std::string symbol() const;

  bool operator==(const KeyStroke&) const = default;
  std::size_t hash() const;
};

// A command's key: one press, or more for a chord.
struct Keybinding {
  std::vector<KeyStroke> strokes;
  std::string command;

  // The presses' symbols joined with one space ("⌘K ⌘\").
  std::string symbol() const;

  bool operator==(const Keybinding&) const = default;
};

// The symbols of a list of presses joined with one space.
std::string symbolText(const std::vector<KeyStroke>& strokes);

// Hashing for lists of presses, element by element.
struct KeyStrokesHash {
  std::size_t operator()(const std::vector<KeyStroke>& strokes) const;
};

namespace Keymap {

// A key text given to a command, as written (a default pair, a line of the
// keybindings file or a plugin's key). A command beginning with "-" in the
// keybindings file takes the key away from the rest of the text.
struct Entry {
  std::string key;
  std::string command;
  bool operator==(const Entry&) const = default;
};

// A key text of one or more presses separated by spaces (runs of spaces and
// spaces at either end do not matter; a tab is not a separator) as its
// presses; nothing when there are none or any press does not read. The
// number of presses is not limited here.
std::optional<std::vector<KeyStroke>> parseStrokes(std::string_view text);

// The default keymap: 81 pairs in a fixed order; where pairs share a key the
// earlier one is offered first. Built on first use, never changed.
const std::vector<Entry>& defaults();

}  // namespace Keymap

}  // namespace vesk

template <>
struct std::hash<vesk::KeyStroke> {
  std::size_t operator()(const vesk::KeyStroke& stroke) const { return stroke.hash(); }
};
