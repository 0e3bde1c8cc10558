// Theme: one colour theme for the terminals and the editor, with its JSON
// form (the whole content of a file in the themes folder), the colour keys
// ("terminal.red", "editor.keyword") by which one colour is read or changed,
// and the six built-in themes. Colours stay hex texts inside a theme. Plain
// value; any thread (the built-ins are made once, on first use).
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "VeskCore/core/json_value.h"
#include "VeskCore/settings/theme_color.h"
#include "VeskCore/settings/theme_slot.h"

namespace vesk {

struct Theme {
  struct TerminalColors {
    std::string background;
    std::string foreground;
    std::string cursor;
    std::string selection;
    std::vector<std::string> ansi;  // the 16 ANSI colours by index; a file may hold another number

    bool operator==(const TerminalColors&) const = default;
  };

  struct EditorColors {
    std::string background;
    std::string foreground;
    std::string cursor;
    std::string selection;
    // Source text by token kind.
    std::string comment;
    std::string string;
    std::string number;
    std::string keyword;
    std::string function;
    std::string type;
    std::string attribute;

    bool operator==(const EditorColors&) const = default;
  };

  std::string name;
  TerminalColors terminal;
  EditorColors editor;
  std::optional<std::string> source;  // where it came from: "Vesk" for the built-ins, the program for imports
  std::optional<ThemeAccent> accent;  // absent: the Mac's own accent

  bool operator==(const Theme&) const = default;

  // The 16 ANSI names by index: "black" ... "white", "brightBlack" ... "brightWhite".
  static const std::array<std::string_view, 16>& ansiNames();
  // The eleven editor colour keys in field order, "background" ... "attribute".
  static const std::array<std::string_view, 11>& editorKeys();
  // The 31 colour keys: "terminal." with background, foreground, cursor,
  // selection and each ANSI name, then "editor." with each editor key.
  static const std::vector<std::string>& colorKeys();

  // The colour text stored under a colour key; nothing when the key names no
  // colour, or an ANSI entry the list does not have.
  std::optional<std::string> color(std::string_view key) const;
  // Stores text under a colour key; nothing given, a key that names no
  // colour, or an ANSI entry the list does not have changes nothing.
  void setColor(std::string_view key, std::optional<std::string> text);
  // Sets "accent" (a raw word, or "mac", "none", "system" or "" for none;
  // case ignored) or one colour (stored in normal hex form). Answers nothing
  // when done, else the one English sentence that says why not; the theme is
  // then unchanged.
  std::optional<std::string> set(std::string_view key, std::string_view value);

  // Whether the editor background (black when it is no colour) has a
  // luminance below 0.4.
  bool isDark() const;

  // The JSON form: every present member; "source" and "accent" left out when absent.
  JSONValue json() const;
  // Pretty-printed with sorted keys and unescaped slashes, as theme files are written.
  std::string encoded() const;
  // A theme from its JSON form. A missing required member, a member of the
  // wrong kind or an accent that is no raw word fails the whole theme;
  // unknown members are ignored and colour texts are kept as written.
  static tl::expected<Theme, JSONError> decode(const JSONValue& value);
  static tl::expected<Theme, JSONError> decodeText(std::string_view text);

  // The standard dark or light colours under this name and accent, source "Vesk".
  static Theme vesk(bool dark, std::string name, std::optional<ThemeAccent> accent = std::nullopt);
  // The built-ins: "System Dark", "System Light", "Vesk Pink Dark", "Vesk
  // Pink Light" (pink accent), "High Contrast Dark", "High Contrast Light".
  static const Theme& veskDark();
  static const Theme& veskLight();
  static const Theme& veskPinkDark();
  static const Theme& veskPinkLight();
  static const Theme& veskHighContrastDark();
  static const Theme& veskHighContrastLight();
  // The six, in the order above.
  static const std::vector<Theme>& builtIns();
  // The name of the slot's default theme ("System Dark" for dark).
  static const std::string& defaultName(ThemeSlot slot);
  // The name is exactly one of the six built-ins' names.
  bool isBuiltIn() const;
  // The name is exactly one of the four standard themes' names (not the high-contrast ones).
  bool isVeskStandard() const;
};

}  // namespace vesk
