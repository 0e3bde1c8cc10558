/*
 * Builds a Theme from a VS Code colour theme in two stages. vsCodeParts reads the JSON, calling
 * itself for an included file, and lays each file's colours and token rules over those it
 * includes. vsCode then decides between dark and light, takes interface colours by key and token
 * colours through match, and falls back step by step where the file is silent. The terminal
 * colours pass through a palette and terminalTheme, and the editor colours are put in last.
 */
#include "VeskCore/settings/code_theme_import.h"

#include <algorithm>
#include <iterator>

#include "VeskCore/core/jsonc.h"
#include "VeskCore/core/unicode.h"
#include "VeskCore/core/utf8_text.h"
#include "VeskCore/settings/property_list.h"
#include "VeskCore/settings/theme_text.h"

namespace vesk::ThemeImport {

namespace {

// Includes are followed from files at this depth and above (the top file is 0).
constexpr int kDeepestIncluder = 3;

Failure notJSON() { return Failure::make("This isn't JSON a color theme could be read from."); }

// Gives nothing for a missing, non-text or unreadable colour, so the caller can keep what it had.
// What does parse comes out in one hex form, however it was written.
std::optional<std::string> colorText(const JSONValue* value) {
  if (!value || !value->stringValue()) return std::nullopt;
  auto color = ThemeColor::parse(*value->stringValue());
  if (!color) return std::nullopt;
  return color->hex();
}

void appendSelectors(std::string_view scope, std::vector<std::string>& selectors) {
  std::size_t start = 0;
  for (;;) {
    auto comma = scope.find(',', start);
    // At the last piece comma is npos, and substr cuts the oversized length to the end of the
    // text. "comment, ,string" gives "comment" and "string"; the blank piece is dropped.
    std::string_view piece = ThemeText::trimmedOfBlanks(scope.substr(start, comma - start));
    if (!piece.empty()) selectors.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
}

// One element of another kind turns down the whole list, where tokenRules alone would just skip
// it. An empty list passes.
bool allObjects(const JSONValue::Array& elements) {
  for (const JSONValue& element : elements) {
    if (element.kind() != JSONValue::Kind::object) return false;
  }
  return true;
}

// Token rules of a TextMate theme file: its "settings" list of dictionaries.
// Anything that goes wrong on the way gives no rules.
std::vector<TokenRule> tmThemeRules(const std::filesystem::path& file) {
  auto bytes = ThemeText::readFile(file);
  if (!bytes) return {};
  auto plist = PropertyList::read(*bytes);
  if (!plist) return {};
  const JSONValue* settings = (*plist)["settings"];
  if (!settings || !settings->arrayValue() || !allObjects(*settings->arrayValue())) return {};
  return tokenRules(*settings->arrayValue());
}

const std::string* found(const std::map<std::string, std::string>& colors, const std::string& key) {
  auto it = colors.find(key);
  return it == colors.end() ? nullptr : &it->second;
}

}  // namespace

tl::expected<CodeThemeParts, Failure> vsCodeParts(std::string_view bytes, const std::optional<std::filesystem::path>& folder,
                                                  int depth) {
  const std::string text = utf8::repaired(bytes);
  // The byte order mark and the comments have to go before decoding, as JSON allows neither.
  auto value = JSONValue::decode(JSONC::strip(JSONC::withoutByteOrderMark(text)));
  if (!value || value->kind() != JSONValue::Kind::object) return tl::unexpected(notJSON());

  CodeThemeParts parts;
  if (const JSONValue* type = (*value)["type"]; type && type->stringValue()) {
    parts.type = unicode::lowercased(*type->stringValue());
  }

  // An included theme is the start this file's colours and rules go over.
  const JSONValue* include = (*value)["include"];
  // The depth limit also ends a circle of includes: a theme that includes itself is read at depths
  // 0 to 4 and then no further.
  if (depth <= kDeepestIncluder && include && include->stringValue() && folder) {
    const std::filesystem::path file = ThemeText::joined(*folder, *include->stringValue());
    if (auto included = ThemeText::readFile(file)) {
      // Paths in the included file are relative to its own folder, not to the top file's.
      auto inner = vsCodeParts(*included, file.parent_path(), depth + 1);
      if (!inner) return tl::unexpected(inner.error());
      // Has to come before this file's own colours and rules, which go over these. The included
      // theme's name is not taken over, and its type only when this file has none.
      parts.colors = std::move(inner->colors);
      parts.rules = std::move(inner->rules);
      if (!parts.type) parts.type = std::move(inner->type);
    }
  }

  if (const JSONValue* colors = (*value)["colors"]; colors && colors->kind() == JSONValue::Kind::object) {
    for (const auto& [key, member] : colors->objectValue()) {
      // An unreadable colour leaves the included file's value for that key in place.
      if (auto color = colorText(&member)) parts.colors[key] = *color;
    }
  }

  if (const JSONValue* tokenColors = (*value)["tokenColors"]) {
    std::vector<TokenRule> rules;
    if (tokenColors->arrayValue() && allObjects(*tokenColors->arrayValue())) {
      rules = tokenRules(*tokenColors->arrayValue());
    } else if (tokenColors->stringValue() && folder) {
      rules = tmThemeRules(ThemeText::joined(*folder, *tokenColors->stringValue()));
    }
    // Appended after the included rules because match lets the later of two equally long selectors
    // win, so this file overrides what it includes.
    parts.rules.insert(parts.rules.end(), std::make_move_iterator(rules.begin()), std::make_move_iterator(rules.end()));
  }

  if (const JSONValue* name = (*value)["name"]; name && name->stringValue()) parts.name = *name->stringValue();
  return parts;
}

std::vector<TokenRule> tokenRules(const JSONValue::Array& elements) {
  std::vector<TokenRule> rules;
  for (const JSONValue& element : elements) {
    if (element.kind() != JSONValue::Kind::object) continue;
    TokenRule rule;
    if (const JSONValue* scope = element["scope"]) {
      if (scope->stringValue()) {
        appendSelectors(*scope->stringValue(), rule.selectors);
      } else if (const JSONValue::Array* list = scope->arrayValue()) {
        bool texts = std::all_of(list->begin(), list->end(), [](const JSONValue& v) { return v.stringValue() != nullptr; });
        if (texts) {
          // Each text in the list may itself hold several selectors split by commas.
          for (const JSONValue& piece : *list) appendSelectors(*piece.stringValue(), rule.selectors);
        }
      }
    }
    if (const JSONValue* settings = element["settings"]; settings && settings->kind() == JSONValue::Kind::object) {
      rule.foreground = colorText((*settings)["foreground"]);
    }
    // A rule without a scope is kept with no selectors, which is how vsCode finds the global one.
    // A rule without a foreground is kept too, and match passes over it.
    rules.push_back(std::move(rule));
  }
  return rules;
}

std::optional<std::string> match(const std::vector<std::string_view>& candidates, const std::vector<TokenRule>& rules) {
  // The order of candidates outranks selector length: a later candidate is tried only when no rule
  // matched the earlier ones.
  for (std::string_view candidate : candidates) {
    const TokenRule* best = nullptr;
    std::size_t bestLength = 0;
    for (const TokenRule& rule : rules) {
      // A rule that sets no colour must not hide another rule that does.
      if (!rule.foreground) continue;
      for (const std::string& selector : rule.selectors) {
        // front() needs a non-empty selector, which appendSelectors guarantees.
        if (selector.find(' ') != std::string::npos || selector.front() == '-') continue;
        // The "." check keeps matches to whole scope parts: "string" matches
        // "string.quoted.double", but "str" does not.
        bool matches = candidate == selector ||
                       (candidate.size() > selector.size() && candidate.substr(0, selector.size()) == selector &&
                        candidate[selector.size()] == '.');
        if (!matches) continue;
        std::size_t length = utf8::characterCount(selector);
        // With >= the later rule wins a tie; with > the earlier one would, and an included theme
        // could no longer be overridden.
        if (!best || length >= bestLength) {
          best = &rule;
          bestLength = length;
        }
      }
    }
    if (best) return best->foreground;
  }
  return std::nullopt;
}

tl::expected<Theme, Failure> vsCode(std::string_view bytes, std::string name, const std::optional<std::filesystem::path>& folder) {
  auto read = vsCodeParts(bytes, folder, 0);
  if (!read) return tl::unexpected(read.error());
  CodeThemeParts& parts = *read;
  // Colours that could not be parsed were never stored, so a file with only such colours and no
  // rules ends here too.
  if (parts.colors.empty() && parts.rules.empty()) {
    return tl::unexpected(Failure::make("This JSON isn't a color theme: it has no colors or tokenColors."));
  }

  bool dark = true;
  if (parts.type) {
    // "vs" is compared whole because "vs-dark" contains it. "hc-light" counts as light, "hc-black"
    // as dark.
    dark = !(parts.type->find("light") != std::string::npos || *parts.type == "vs");
  } else if (const std::string* background = found(parts.colors, "editor.background")) {
    // Without a type the background's luminance decides: white is light, black is dark. With
    // neither type nor background the theme stays dark.
    dark = ThemeColor::parse(*background).value_or(ThemeColor::black()).luminance() < 0.4;
  }

  // The global rule (no scope) gives the foreground a theme's colours lack.
  if (!found(parts.colors, "editor.foreground")) {
    // Only the first rule without selectors is looked at.
    for (const TokenRule& rule : parts.rules) {
      if (!rule.selectors.empty()) continue;
      if (rule.foreground) parts.colors["editor.foreground"] = *rule.foreground;
      break;
    }
  }

  // Supplies the token colours no rule gives. The editor's background and foreground have
  // fallbacks of their own below.
  const Theme base = Theme::vesk(dark, "Vesk");
  auto color = [&](const char* key, std::string fallback) {
    const std::string* given = found(parts.colors, key);
    return given ? *given : fallback;
  };
  auto token = [&](std::vector<std::string_view> candidates, const std::string& fallback) {
    return match(candidates, parts.rules).value_or(fallback);
  };

  Theme::EditorColors editor;
  // The order matters from here: the cursor and selection fall back on the foreground, and the
  // terminal colours further down on these editor colours.
  editor.background = color("editor.background", dark ? "#1e1e1e" : "#ffffff");
  editor.foreground = color("editor.foreground", dark ? "#d4d4d4" : "#000000");
  editor.cursor = color("editorCursor.foreground", editor.foreground);
  editor.selection = color("editor.selectionBackground",
                           ThemeColor::parse(editor.foreground).value_or(ThemeColor::white()).withAlpha(0.25).hex());
  // Candidates run from the most exact scope to the broadest, so a theme's finer rule is preferred
  // when it has one.
  editor.comment = token({"comment.line.double-slash", "comment.block", "comment"}, base.editor.comment);
  editor.string = token({"string.quoted.double", "string"}, base.editor.string);
  editor.number = token({"constant.numeric.integer", "constant.numeric", "constant.language"}, base.editor.number);
  editor.keyword = token({"keyword.control", "storage.type", "keyword", "storage"}, base.editor.keyword);
  editor.function = token({"entity.name.function", "support.function"}, base.editor.function);
  editor.type = token({"entity.name.type", "entity.name.class", "support.type", "support.class", "storage.type"},
                      base.editor.type);
  editor.attribute = token({"entity.other.attribute-name", "variable.parameter", "support.type.property-name",
                            "entity.name.tag"},
                           base.editor.attribute);

  TerminalPalette palette;
  // The name in the file wins over the caller's.
  palette.name = parts.name.value_or(std::move(name));
  palette.dark = dark;
  palette.background = color("terminal.background", editor.background);
  palette.foreground = color("terminal.foreground", editor.foreground);
  palette.cursor = color("terminalCursor.foreground", editor.cursor);
  palette.selection = color("terminal.selectionBackground", editor.selection);
  static constexpr const char* kNames[8] = {"Black", "Red", "Green", "Yellow", "Blue", "Magenta", "Cyan", "White"};
  for (std::size_t i = 0; i < 16; ++i) {
    // For example, 1 gives "terminal.ansiRed", and 9 gives "terminal.ansiBrightRed" because 9 % 8
    // is 1.
    std::string key = std::string(i < 8 ? "terminal.ansi" : "terminal.ansiBright") + kNames[i % 8];
    if (const std::string* given = found(parts.colors, key)) palette.ansi[i] = *given;
  }
  palette.source = "VS Code";

  Theme theme = terminalTheme(palette);
  // Replaces the editor colours terminalTheme gave with the ones read from the file, so it must
  // follow that call.
  theme.editor = std::move(editor);
  return theme;
}

}  // namespace vesk::ThemeImport
