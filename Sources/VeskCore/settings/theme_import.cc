/*
 * Tells a theme file's kind from its extension and first bytes, passes it to the matching reader
 * and returns a finished theme. iTerm() and ghostty() each fill a TerminalPalette with whatever
 * colours they find, rewritten as uniform hex, and terminalTheme() fills the gaps from a standard
 * theme. JSON themes skip the palette step here and go to vsCode(), along with the folder they
 * came from. A palette's brightness has to be set before terminalTheme() runs, since it selects
 * that standard theme.
 */
#include "VeskCore/settings/theme_import.h"

#include <charconv>
#include <map>

#include "VeskCore/core/jsonc.h"
#include "VeskCore/core/l10n.h"
#include "VeskCore/core/unicode.h"
#include "VeskCore/core/utf8_text.h"
#include "VeskCore/settings/code_theme_import.h"
#include "VeskCore/settings/property_list.h"
#include "VeskCore/settings/theme_text.h"

namespace vesk {

namespace {

// Each "%@" takes the next value from left to right; markers left over once the values run out
// stay as written. The result is built apart from the text, so a "%@" inside a value, as in a file
// name, is not filled in turn.
std::string filled(std::string_view text, const std::vector<std::string>& values) {
  std::string out;
  std::size_t next = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text.substr(i, 2) == "%@" && next < values.size()) {
      out += values[next++];
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement that contains the sought text
  // can't loop. The sought text must not be empty, since that matches everywhere.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

bool isDarkBackground(const std::optional<std::string>& background) {
  // A missing or unparsable background counts as dark. The limit applies to luminance, not to
  // channel values: "#808080" has about 0.22 and is dark, "#b0b0b0" about 0.43 and is light.
  if (!background) return true;
  auto color = ThemeColor::parse(*background);
  return !color || color->luminance() < 0.4;
}

// An iTerm2 colour entry: a dictionary with the three components as numbers.
std::optional<std::string> iTermColor(const JSONValue& preset, const std::string& key) {
  const JSONValue* entry = preset[key];
  if (!entry || entry->kind() != JSONValue::Kind::object) return std::nullopt;
  std::optional<double> components[3];
  const char* names[3] = {"Red Component", "Green Component", "Blue Component"};
  for (int i = 0; i < 3; ++i) {
    const JSONValue* number = (*entry)[names[i]];
    // All three components or no colour: one that is missing or not a number drops the whole
    // entry, which terminalTheme() can then fill. Numbers outside 0...1 are clamped by make().
    if (!number || !number->numberValue()) return std::nullopt;
    components[i] = number->numberValue();
  }
  return ThemeColor::make(*components[0], *components[1], *components[2]).hex();
}

// A palette position of a Ghostty "palette" value's left side: a whole number 0 to 15.
std::optional<std::size_t> paletteIndex(std::string_view text) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  unsigned value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A digit run too large for unsigned comes back as an error, not as a wrapped number. Leading
  // zeros are accepted, so "07" is position 7.
  if (error != std::errc() || end != text.data() + text.size() || value > 15) return std::nullopt;
  return value;
}

}  // namespace

ThemeImportFailure ThemeImportFailure::make(std::string_view english, const std::vector<std::string>& values) {
  return ThemeImportFailure{filled(english, values), L10n::display(english, values)};
}

namespace ThemeImport {

std::string stripJSONC(std::string_view text) { return JSONC::strip(text); }

std::string themeName(const std::filesystem::path& file) {
  std::string name = file.stem().string();
  // The suffix has to go before the dashes turn into spaces, or it would no longer match.
  // "solarized_dark-color-theme" becomes "solarized dark", which is then capitalised;
  // "OneDark-Pro" has capitals already and only becomes "OneDark Pro".
  replaceAll(name, "-color-theme", "");
  for (char& c : name) {
    if (c == '_' || c == '-') c = ' ';
  }
  if (unicode::lowercased(name) == name) name = ThemeText::capitalized(name);
  return name;
}

tl::expected<Theme, Failure> read(const std::filesystem::path& file) {
  auto bytes = ThemeText::readFile(file);
  if (!bytes) return tl::unexpected(Failure::make("Couldn't read %@.", {file.filename().string()}));
  std::string name = themeName(file);

  // The extension decides first, whatever the contents. Both property-list tests use the raw
  // bytes, because a binary list isn't text and repairing it as UTF-8 could alter it.
  if (unicode::lowercased(file.extension().string()) == ".itermcolors") return iTerm(*bytes, std::move(name));
  std::string_view head = *bytes;
  if (head.substr(0, 5) == "<?xml" || head.substr(0, 6) == "bplist") return iTerm(*bytes, std::move(name));

  const std::string text = utf8::repaired(*bytes);
  // A byte-order mark is no reason to take a JSON theme for a Ghostty one.
  std::string_view body = JSONC::withoutByteOrderMark(text);
  if (ThemeText::trimmedOfWhiteSpace(body).substr(0, 1) == "{") {
    return vsCode(*bytes, std::move(name), file.parent_path());
  }
  // Anything not recognised ends here; ghostty() makes its own check and refuses text with neither
  // a background nor a palette colour.
  return ghostty(text, std::move(name));
}

tl::expected<Theme, Failure> iTerm(std::string_view bytes, std::string name) {
  auto preset = PropertyList::read(bytes);
  if (!preset || preset->kind() != JSONValue::Kind::object) {
    return tl::unexpected(Failure::make("This doesn't look like an iTerm2 color preset."));
  }
  TerminalPalette palette;
  bool anyAnsi = false;
  for (std::size_t i = 0; i < 16; ++i) {
    // Positions 8 to 15 are the bright half. Those the preset lacks stay empty, so terminalTheme()
    // can tell given colours from missing ones.
    palette.ansi[i] = iTermColor(*preset, "Ansi " + std::to_string(i) + " Color");
    anyAnsi = anyAnsi || palette.ansi[i].has_value();
  }
  palette.background = iTermColor(*preset, "Background Color");
  palette.foreground = iTermColor(*preset, "Foreground Color");
  palette.cursor = iTermColor(*preset, "Cursor Color");
  palette.selection = iTermColor(*preset, "Selection Color");
  if (!palette.background && !anyAnsi) return tl::unexpected(Failure::make("This iTerm2 file has no colors in it."));
  palette.name = std::move(name);
  palette.dark = isDarkBackground(palette.background);
  palette.source = "iTerm2";
  return terminalTheme(palette);
}

tl::expected<Theme, Failure> ghostty(std::string_view text, std::string name) {
  std::map<std::string, std::string> values;
  TerminalPalette palette;
  bool anyPalette = false;
  for (std::string_view raw : ThemeText::lines(text)) {
    std::string_view line = ThemeText::trimmedOfBlanks(raw);
    // "#" starts a comment only at the head of a line, so the one in a colour value is kept.
    if (line.empty() || line.front() == '#') continue;
    auto equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    std::string key = unicode::lowercased(ThemeText::trimmedOfBlanks(line.substr(0, equals)));
    std::string_view value = ThemeText::trimmedOfBlanks(line.substr(equals + 1));
    if (key == "palette" && value.find('=') != std::string_view::npos) {
      // Palette lines hold two equals signs. "palette = 1=#ff0000" was split at the first, leaving
      // "1=#ff0000"; this split gives position 1 and the colour. A later line for the same
      // position replaces the earlier one.
      auto inner = value.find('=');
      auto index = paletteIndex(ThemeText::trimmedOfBlanks(value.substr(0, inner)));
      auto color = ThemeColor::parse(value.substr(inner + 1));
      if (index && color) {
        palette.ansi[*index] = color->hex();
        anyPalette = true;
      }
      continue;
    }
    // Any key with a value that reads as a colour is stored, though only four are asked for below.
    // The last valid value wins; a later one that doesn't parse leaves the earlier in place.
    if (auto color = ThemeColor::parse(value)) values[key] = color->hex();
  }
  auto given = [&](const char* key) -> std::optional<std::string> {
    auto found = values.find(key);
    if (found == values.end()) return std::nullopt;
    return found->second;
  };
  palette.background = given("background");
  if (!palette.background && !anyPalette) {
    return tl::unexpected(Failure::make("This doesn't look like a Ghostty theme: it has no background or palette."));
  }
  palette.name = std::move(name);
  palette.dark = isDarkBackground(palette.background);
  palette.foreground = given("foreground");
  palette.cursor = given("cursor-color");
  palette.selection = given("selection-background");
  palette.source = "Ghostty";
  return terminalTheme(palette);
}

Theme terminalTheme(const TerminalPalette& palette) {
  const Theme base = Theme::vesk(palette.dark, "Vesk");
  const std::string background = palette.background.value_or(base.terminal.background);
  const std::string foreground = palette.foreground.value_or(base.terminal.foreground);

  std::vector<std::string> ansi(16);
  bool anyBright = false;
  bool anyNormal = false;
  for (std::size_t i = 0; i < 16; ++i) {
    // Should the standard theme have fewer than 16 colours, the position gets empty text, which
    // parse() rejects, so the comment colour below falls back to the foreground.
    ansi[i] = palette.ansi[i].value_or(i < base.terminal.ansi.size() ? base.terminal.ansi[i] : std::string());
    // The conditional picks one of the two flags, and the assignment sets it. Only colours the
    // palette itself gives count, not those filled from the standard theme.
    if (palette.ansi[i]) (i < 8 ? anyNormal : anyBright) = true;
  }
  // Eight colours serve for both halves.
  if (!anyBright && anyNormal) {
    // Position 9 repeats 1, 10 repeats 2 and so on, replacing the standard theme's bright colours.
    // A single given bright colour prevents this, and the remaining gaps then keep the standard
    // ones.
    for (std::size_t i = 0; i < 8; ++i) ansi[i + 8] = ansi[i];
  }

  const ThemeColor backgroundColor = ThemeColor::parse(background).value_or(ThemeColor::black());
  const ThemeColor foregroundColor = ThemeColor::parse(foreground).value_or(ThemeColor::white());
  // An alpha of 0.28 is byte 71, or "47", so a white foreground gives "#ffffff47".
  const std::string selection = palette.selection.value_or(foregroundColor.withAlpha(0.28).hex());
  // Comments in bright black, unless it is too faint against the background.
  ThemeColor comment = ThemeColor::parse(ansi[8]).value_or(foregroundColor);
  // On black, a bright black of "#333333" has a contrast of about 1.7 and is replaced. With a
  // white foreground the mix leaves each channel at 0.55, giving "#8c8c8c".
  if (comment.contrast(backgroundColor) < 2.2) comment = foregroundColor.mixed(backgroundColor, 0.45);
  const std::string cursor = palette.cursor.value_or(foreground);

  Theme theme;
  theme.name = palette.name;
  theme.terminal = {background, foreground, cursor, selection, ansi};
  // Filled by position: after the comment come ANSI colours 2, 3, 5, 4, 6 and 1. All are strings,
  // so reordering the editor's fields would swap colours without a compile error.
  theme.editor = {background, foreground, cursor, selection, comment.hex(), ansi[2], ansi[3], ansi[5], ansi[4],
                  ansi[6],    ansi[1]};
  theme.source = palette.source;
  return theme;
}

}  // namespace ThemeImport

}  // namespace vesk
