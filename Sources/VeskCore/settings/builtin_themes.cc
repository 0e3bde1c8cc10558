// The six themes that come with the system, and the standard colour sets
// every imported theme starts from.
#include <algorithm>

#include "VeskCore/settings/theme.h"

namespace vesk {

namespace {

// A whole colour set: terminal background, foreground, cursor, selection, the
// 16 ANSI colours, then the eleven editor colours in field order.
struct ColorSet {
  std::array<const char*, 4> terminal;
  // Indexes 0 to 7 are the normal colours and 8 to 15 the bright ones, the same numbering vsCode
  // uses when it fills a palette.
  std::array<const char*, 16> ansi;
  std::array<const char*, 11> editor;
};

// Shared by System Dark and Vesk Pink Dark, so a change here alters both, and also the token
// colours of imported dark themes that have no matching rule.
constexpr ColorSet kStandardDark = {
    {"#1c1c1e", "#e6e6eb", "#e45c9c", "#e45c9c73"},
    {"#1c1c1e", "#ff6b6b", "#5fd38d", "#e5c07b", "#5aa5ff", "#c792ea", "#56c8d8", "#d8d8dc", "#6e6e73", "#ff8585",
     "#7be3a5", "#f2d08f", "#7dbbff", "#d7a9f2", "#7adbe8", "#ffffff"},
    {"#1e1e1e", "#dfdfdf", "#e45c9c", "#e45c9c66", "#a1a1a6", "#73d48f", "#e6bf7a", "#c791eb", "#82b5fa", "#6bd1d1",
     "#ed9e78"},
};

constexpr ColorSet kStandardLight = {
    {"#ffffff", "#1c1c1f", "#c8417f", "#c8417f4d"},
    {"#1d1d1f", "#c4262e", "#1a7f37", "#8f6500", "#0a66d6", "#8e44ad", "#0b7c8c", "#6e6e73", "#55555a", "#d93a42",
     "#22963f", "#a67800", "#2b7de9", "#a056c5", "#1293a6", "#1d1d1f"},
    {"#ffffff", "#262626", "#c8417f", "#c8417f40", "#6e6e73", "#177a33", "#996600", "#8733ad", "#1a57bf", "#07707a",
     "#a6450f"},
};

constexpr ColorSet kHighContrastDark = {
    {"#000000", "#ffffff", "#ffffff", "#ffffff59"},
    {"#000000", "#ff6e6e", "#5fff87", "#ffff5f", "#6eb4ff", "#ff87ff", "#5fffff", "#e4e4e4", "#a8a8a8", "#ff9090",
     "#90ffb0", "#ffff90", "#90ccff", "#ffb0ff", "#90ffff", "#ffffff"},
    {"#000000", "#ffffff", "#ffffff", "#ffffff59", "#c8c8c8", "#7dff9a", "#ffd75f", "#ff9cf7", "#8fd0ff", "#6ff0f0",
     "#ffb27a"},
};

constexpr ColorSet kHighContrastLight = {
    {"#ffffff", "#000000", "#000000", "#0050e04d"},
    {"#000000", "#b00000", "#006b00", "#6b5000", "#0040c0", "#8000a0", "#006070", "#4a4a4a", "#303030", "#d00000",
     "#008000", "#7a5c00", "#0050e0", "#9a00c0", "#007080", "#000000"},
    {"#ffffff", "#000000", "#000000", "#0050e04d", "#444444", "#006b20", "#7a4a00", "#7a00a0", "#0040b0", "#005f6a",
     "#9a3000"},
};

// Copies a constant set into a Theme that owns its strings. Both colour structs are filled by
// position, so the order of the values in ColorSet must follow the order in which Theme's structs
// declare their fields; a swapped pair would still compile and only show as wrong colours.
Theme made(const ColorSet& set, std::string name, std::optional<ThemeAccent> accent) {
  Theme theme;
  theme.name = std::move(name);
  theme.terminal = {set.terminal[0], set.terminal[1], set.terminal[2], set.terminal[3],
                    std::vector<std::string>(set.ansi.begin(), set.ansi.end())};
  const auto& e = set.editor;
  theme.editor = {e[0], e[1], e[2], e[3], e[4], e[5], e[6], e[7], e[8], e[9], e[10]};
  theme.source = "Vesk";
  theme.accent = accent;
  return theme;
}

}  // namespace

// Gives the standard colours under any name. The importer calls it too, for the colours it falls
// back on.
Theme Theme::vesk(bool dark, std::string themeName, std::optional<ThemeAccent> themeAccent) {
  return made(dark ? kStandardDark : kStandardLight, std::move(themeName), themeAccent);
}

const Theme& Theme::veskDark() {
  // Built on the first call and kept until the program ends, so callers may hold the reference.
  // The other named themes below work the same way.
  static const Theme theme = vesk(true, "System Dark");
  return theme;
}

const Theme& Theme::veskLight() {
  static const Theme theme = vesk(false, "System Light");
  return theme;
}

const Theme& Theme::veskPinkDark() {
  // The same colours as System Dark; only the name and the accent differ.
  static const Theme theme = vesk(true, "Vesk Pink Dark", ThemeAccent::pink);
  return theme;
}

const Theme& Theme::veskPinkLight() {
  static const Theme theme = vesk(false, "Vesk Pink Light", ThemeAccent::pink);
  return theme;
}

const Theme& Theme::veskHighContrastDark() {
  static const Theme theme = made(kHighContrastDark, "High Contrast Dark", std::nullopt);
  return theme;
}

const Theme& Theme::veskHighContrastLight() {
  static const Theme theme = made(kHighContrastLight, "High Contrast Light", std::nullopt);
  return theme;
}

const std::vector<Theme>& Theme::builtIns() {
  // The list holds copies, so an element here is not the same object as the one veskDark()
  // returns. Compare themes by name, not by address. Filling it through the functions builds each
  // theme first, whatever ran before.
  static const std::vector<Theme> all = {veskDark(),           veskLight(),
                                         veskPinkDark(),       veskPinkLight(),
                                         veskHighContrastDark(), veskHighContrastLight()};
  return all;
}

// The reference points into a theme that lives as long as the program. These names also stand as
// the "theme.*" values in the default settings text, so renaming a theme means changing both.
const std::string& Theme::defaultName(ThemeSlot slot) {
  switch (slot.value) {
    case ThemeSlot::dark: return veskDark().name;
    case ThemeSlot::light: return veskLight().name;
    case ThemeSlot::highContrastDark: return veskHighContrastDark().name;
    case ThemeSlot::highContrastLight: return veskHighContrastLight().name;
  }
  // Reached only if the slot holds a value outside its enum.
  return veskDark().name;
}

bool Theme::isBuiltIn() const {
  const auto& all = builtIns();
  // Only the name counts: a theme called "System Dark" is taken as built in even if its colours
  // differ.
  return std::any_of(all.begin(), all.end(), [&](const Theme& t) { return t.name == name; });
}

bool Theme::isVeskStandard() const {
  // The high contrast pair is left out, so "High Contrast Dark" is built in but not standard.
  return name == veskDark().name || name == veskLight().name || name == veskPinkDark().name ||
         name == veskPinkLight().name;
}

}  // namespace vesk
