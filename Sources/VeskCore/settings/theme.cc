/*
 * Reads and changes a theme's colours by text key, converts themes to and from JSON, and chooses
 * the slot a theme suits. A key such as "editor.keyword" is split in two and resolved to a pointer
 * to the theme's own string, so reading, storing and checked setting share one lookup. Two
 * constant name tables drive this lookup, the key list and the editor part of the JSON, and their
 * order ties names to members by position. Colour texts are parsed only when set by a person or
 * when brightness is measured; decoding and encoding pass them through as written.
 */
#include "VeskCore/settings/theme.h"

#include <charconv>
#include <cstdint>
#include <type_traits>

#include "VeskCore/core/json_object_reader.h"
#include "VeskCore/core/unicode.h"
#include "VeskCore/settings/theme_text.h"

namespace vesk {

namespace {

// The position is the ANSI index, and a bright name sits 8 after its plain one: "red" is 1,
// "brightRed" is 9. Reordering would make names point at other entries of a theme's list.
constexpr std::array<std::string_view, 16> kAnsiNames = {
    "black",      "red",       "green",       "yellow",       "blue",       "magenta",       "cyan",       "white",
    "brightBlack", "brightRed", "brightGreen", "brightYellow", "brightBlue", "brightMagenta", "brightCyan", "brightWhite"};

// The order must match the pointer arrays in field and decodeEditor, which pair with these names
// by index. A new key needs its pointer in both, or the loops there would read past the arrays.
constexpr std::array<std::string_view, 11> kEditorKeys = {"background", "foreground", "cursor", "selection",
                                                          "comment",    "string",     "number", "keyword",
                                                          "function",   "type",       "attribute"};

// The two parts of a colour key: up to the first dot that ends a non-empty
// part, and all after that dot; empty parts are dropped.
std::optional<std::pair<std::string_view, std::string_view>> keyParts(std::string_view key) {
  while (!key.empty() && key.front() == '.') key.remove_prefix(1);
  // Leading dots are already gone, so a dot found here ends a non-empty part: "..terminal.red"
  // gives "terminal" and "red", while "terminal" alone gives nothing.
  auto dot = key.find('.');
  if (key.empty() || dot == std::string_view::npos) return std::nullopt;
  std::string_view rest = key.substr(dot + 1);
  if (rest.empty()) return std::nullopt;
  // Both views point into the caller's text, which must outlive them. Later dots stay in the
  // second part: "a.b.c" gives "a" and "b.c".
  return std::pair{key.substr(0, dot), rest};
}

// An ANSI index from a name (case ignored) or a whole number 0 to 15 with an optional sign.
std::optional<std::size_t> ansiIndex(std::string_view text) {
  const std::string lower = unicode::lowercased(text);
  for (std::size_t i = 0; i < kAnsiNames.size(); ++i) {
    if (unicode::lowercased(kAnsiNames[i]) == lower) return i;
  }
  // The sign is taken off by hand because from_chars does not accept a leading "+".
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // Checked after one sign is removed, so "+-5" is refused here; from_chars alone would have read
  // the remaining "-5" as a number.
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // A run of digits too long for 64 bits ends here as an error and so names no index.
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  if (negative) value = -value;
  // The sign matters only now: "-0" is still index 0 and "+7" is 7, but "-1" is refused. Leading
  // zeros do no harm, so "007" is also 7.
  if (value < 0 || value > 15) return std::nullopt;
  return static_cast<std::size_t>(value);
}

// The colour field a key names in a theme (const or not), or null.
template <class T>
auto* field(T& theme, std::string_view key) {
  using Text = std::conditional_t<std::is_const_v<T>, const std::string, std::string>;
  // A typed null, since the returns must all deduce the same pointer type and a bare nullptr would
  // not.
  Text* none = nullptr;
  auto parts = keyParts(key);
  if (!parts) return none;
  auto [group, name] = *parts;
  if (group == "terminal") {
    auto& t = theme.terminal;
    if (name == "background") return &t.background;
    if (name == "foreground") return &t.foreground;
    if (name == "cursor") return &t.cursor;
    if (name == "selection") return &t.selection;
    // Reached only when none of the four names above matched exactly. Those are case-sensitive,
    // whereas ANSI names and editor keys ignore case.
    auto index = ansiIndex(name);
    // The list comes from a file and may be short: with 8 entries, "terminal.brightRed" is index 9
    // and yields null instead of a read past the end.
    if (!index || *index >= t.ansi.size()) return none;
    return &t.ansi[*index];
  }
  if (group == "editor") {
    auto& e = theme.editor;
    // Same order as kEditorKeys, because the index of the matching name selects the pointer.
    Text* fields[] = {&e.background, &e.foreground, &e.cursor, &e.selection, &e.comment, &e.string,
                      &e.number,     &e.keyword,    &e.function, &e.type,    &e.attribute};
    const std::string lower = unicode::lowercased(name);
    for (std::size_t i = 0; i < kEditorKeys.size(); ++i) {
      if (lower == kEditorKeys[i]) return fields[i];
    }
  }
  return none;
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ", ";
    out += item;
  }
  return out;
}

tl::expected<Theme::TerminalColors, JSONError> decodeTerminal(const JSONValue& value) {
  JSONObjectReader r(value);
  Theme::TerminalColors t;
  t.background = r.string("background");
  t.foreground = r.string("foreground");
  t.cursor = r.string("cursor");
  t.selection = r.string("selection");
  t.ansi = r.strings("ansi");
  return r.finish(std::move(t));
}

tl::expected<Theme::EditorColors, JSONError> decodeEditor(const JSONValue& value) {
  JSONObjectReader r(value);
  Theme::EditorColors e;
  std::string* fields[] = {&e.background, &e.foreground, &e.cursor, &e.selection, &e.comment, &e.string,
                           &e.number,     &e.keyword,    &e.function, &e.type,    &e.attribute};
  // Fills each member through its pointer, under the name at the same index in kEditorKeys.
  for (std::size_t i = 0; i < kEditorKeys.size(); ++i) *fields[i] = r.string(kEditorKeys[i]);
  return r.finish(std::move(e));
}

}  // namespace

const std::array<std::string_view, 16>& Theme::ansiNames() { return kAnsiNames; }
const std::array<std::string_view, 11>& Theme::editorKeys() { return kEditorKeys; }

// Built once from the name tables, so the keys follow any change to them. The order here is also
// the order in which set lists the colours in its refusal.
const std::vector<std::string>& Theme::colorKeys() {
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> all;
    for (std::string_view k : {"background", "foreground", "cursor", "selection"}) all.push_back("terminal." + std::string(k));
    for (std::string_view k : kAnsiNames) all.push_back("terminal." + std::string(k));
    for (std::string_view k : kEditorKeys) all.push_back("editor." + std::string(k));
    return all;
  }();
  return keys;
}

// Returns a copy, so the result stays valid when the theme later changes.
std::optional<std::string> Theme::color(std::string_view key) const {
  if (const std::string* text = field(*this, key)) return *text;
  return std::nullopt;
}

// Stores the text unchecked, unlike set, so a member may come to hold something that is no colour;
// the brightness tests therefore have a fallback.
void Theme::setColor(std::string_view key, std::optional<std::string> text) {
  if (!text) return;
  if (std::string* target = field(*this, key)) *target = std::move(*text);
}

std::optional<std::string> Theme::set(std::string_view key, std::string_view value) {
  if (key == "accent") {
    const std::string word = unicode::lowercased(value);
    // Tested before the accent lookup, so these words clear the accent and are never reported as
    // unknown.
    if (word == "mac" || word == "none" || word == "system" || word.empty()) {
      accent.reset();
      return std::nullopt;
    }
    if (auto chosen = ThemeAccent::make(word)) {
      accent = chosen;
      return std::nullopt;
    }
    // "mac" is put first by hand, as it stands for no accent and the list of accents is added
    // after it.
    std::vector<std::string> words{"mac"};
    for (ThemeAccent a : ThemeAccent::allCases()) words.emplace_back(a.rawValue());
    return "The accent is one of the Mac's: " + joined(words);
  }
  // The key is resolved before the value is parsed, so when both are wrong the sentence is about
  // the key. Nothing is written until both have passed.
  std::string* target = field(*this, key);
  if (!target) return "There's no color called " + std::string(key) + ". Colors: " + joined(colorKeys());
  auto parsed = ThemeColor::parse(value);
  if (!parsed) return std::string(value) + " isn't a color. Use a hex color like #1e1e2e.";
  *target = parsed->hex();
  return std::nullopt;
}

bool Theme::isDark() const {
  // The comparison is strict: a luminance of exactly 0.4 counts as light. ThemeSlot::natural uses
  // the same background, fallback and limit, so the two must change together.
  return ThemeColor::parse(editor.background).value_or(ThemeColor::black()).luminance() < 0.4;
}

JSONValue Theme::json() const {
  // Copies the list at its own length, so a theme with 8 ANSI entries is written with 8, not
  // padded to 16.
  JSONValue::Array ansiArray(terminal.ansi.begin(), terminal.ansi.end());
  JSONValue::Object t{{"background", terminal.background},
                      {"foreground", terminal.foreground},
                      {"cursor", terminal.cursor},
                      {"selection", terminal.selection},
                      {"ansi", std::move(ansiArray)}};
  JSONValue::Object e;
  // The dereference relies on field resolving every name in kEditorKeys; a name it did not know
  // would make this an empty optional.
  for (std::string_view key : kEditorKeys) e.emplace(std::string(key), *color("editor." + std::string(key)));
  JSONValue::Object o{{"name", name}, {"terminal", std::move(t)}, {"editor", std::move(e)}};
  if (source) o.emplace("source", *source);
  if (accent) o.emplace("accent", accent->rawValue());
  return JSONValue(std::move(o));
}

std::string Theme::encoded() const {
  // Texts only: encoding cannot fail.
  return json().encode({.pretty = true, .escapeSlashes = false}).value_or(std::string());
}

tl::expected<Theme, JSONError> Theme::decode(const JSONValue& value) {
  JSONObjectReader r(value);
  Theme theme;
  theme.name = r.string("name");
  if (const JSONValue* t = r.member("terminal")) {
    if (auto decoded = r.take(decodeTerminal(*t))) theme.terminal = std::move(*decoded);
  }
  if (const JSONValue* e = r.member("editor")) {
    if (auto decoded = r.take(decodeEditor(*e))) theme.editor = std::move(*decoded);
  }
  theme.source = r.optionalString("source");
  if (auto word = r.optionalString("accent")) {
    // The word is passed on as written, without the lowercasing that set does or its special words
    // for no accent. In a file, no accent is expressed by leaving the member out.
    theme.accent = ThemeAccent::make(*word);
    if (!theme.accent) {
      r.fail(JSONError{JSONError::Kind::dataCorrupted, "Cannot read the accent \"" + *word + "\""});
    }
  }
  return r.finish(std::move(theme));
}

tl::expected<Theme, JSONError> Theme::decodeText(std::string_view text) {
  auto value = JSONValue::decode(text);
  // Text that is not JSON fails here with the parser's error; JSON of the wrong shape fails in
  // decode.
  if (!value) return tl::unexpected(value.error());
  return decode(*value);
}

// ThemeSlot's operations live here, beside the theme they read.

std::optional<ThemeSlot> ThemeSlot::make(std::string_view rawValue) {
  for (ThemeSlot slot : allCases()) {
    if (slot.rawValue() == rawValue) return slot;
  }
  return std::nullopt;
}

const std::vector<ThemeSlot>& ThemeSlot::allCases() {
  static const std::vector<ThemeSlot> all = {dark, light, highContrastDark, highContrastLight};
  return all;
}

ThemeSlot ThemeSlot::current(bool isDarkAppearance, bool increaseContrast) {
  // Contrast is decided first, then appearance picks the dark or light one of that pair.
  if (increaseContrast) return isDarkAppearance ? highContrastDark : highContrastLight;
  return isDarkAppearance ? dark : light;
}

ThemeSlot ThemeSlot::natural(const Theme& theme) {
  ThemeColor background = ThemeColor::parse(theme.editor.background).value_or(ThemeColor::black());
  ThemeColor foreground = ThemeColor::parse(theme.editor.foreground).value_or(ThemeColor::white());
  // Either sign is enough: a theme named "My High Contrast" counts even with soft colours, and one
  // with a contrast of 18 or more counts under any name.
  bool highContrast =
      ThemeText::containsIgnoringCase(theme.name, "high contrast") || background.contrast(foreground) >= 18;
  bool darkBackground = background.luminance() < 0.4;
  if (highContrast) return darkBackground ? highContrastDark : highContrastLight;
  return darkBackground ? dark : light;
}

std::string_view ThemeSlot::rawValue() const {
  switch (value) {
    case dark: return "dark";
    case light: return "light";
    case highContrastDark: return "highContrastDark";
    case highContrastLight: return "highContrastLight";
  }
  // Reached only if value holds something outside the four cases; the other switches fall back to
  // dark in the same way.
  return "dark";
}

// Each key is "theme." followed by the slot's raw value, so the two switches must stay in step.
std::string_view ThemeSlot::settingKey() const {
  switch (value) {
    case dark: return "theme.dark";
    case light: return "theme.light";
    case highContrastDark: return "theme.highContrastDark";
    case highContrastLight: return "theme.highContrastLight";
  }
  return "theme.dark";
}

std::string_view ThemeSlot::title() const {
  switch (value) {
    case dark: return "Dark";
    case light: return "Light";
    case highContrastDark: return "High Contrast Dark";
    case highContrastLight: return "High Contrast Light";
  }
  return "Dark";
}

}  // namespace vesk
