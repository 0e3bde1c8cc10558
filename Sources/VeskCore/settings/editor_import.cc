// Import from editors of the VS Code family: finding them, reading their
// files, and planning settings, the theme's name and shortcuts.
#include "VeskCore/settings/editor_import.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <unordered_map>
#include <unordered_set>

#include "VeskCore/core/jsonc.h"
#include "VeskCore/core/unicode.h"
#include "VeskCore/settings/settings_file.h"

namespace vesk::EditorImport {

namespace {

// The "when" clauses under which an editor's shortcut still means the same here.
constexpr std::array<std::string_view, 7> kContexts = {
    "editorTextFocus", "editorFocus",     "textInputFocus", "editorTextFocus && !editorReadonly",
    "terminalFocus",   "!terminalFocus", "editorTextFocus && !editorHasSelection",
};

// Generic families, which name no font of their own.
constexpr std::array<std::string_view, 7> kGenericFamilies = {
    "monospace", "serif", "sans-serif", "ui-monospace", "system-ui", "-apple-system", "blinkmacsystemfont",
};

// Strips every leading and trailing character found in `characters`, in whatever mix they come;
// text made only of them gives an empty view. The result points into `text`, so that text must
// outlive it.
std::string_view trimmed(std::string_view text, std::string_view characters) {
  std::size_t start = text.find_first_not_of(characters);
  if (start == std::string_view::npos) return {};
  std::size_t end = text.find_last_not_of(characters);
  return text.substr(start, end - start + 1);
}

// Keeps empty pieces: "a,,b" gives three parts, and empty text gives one empty part, so the result
// is never an empty list. normalizedKey needs those empty parts to recognise the key "+". The
// parts are views into `text`.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    std::size_t at = text.find(separator);
    // With no separator left, `at` is npos and substr takes the whole rest, so the last piece is
    // stored before the loop returns.
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

// A number that is not a boolean, kept within the bounds.
std::optional<double> clampedNumber(const JSONValue* value, double low, double high) {
  // A missing key arrives here as null, which lets callers pass the result of a lookup unchecked.
  if (!value) return std::nullopt;
  auto number = value->numberValue();
  if (!number) return std::nullopt;
  // A number out of range is moved to the nearest bound, not rejected: a font size of 72 within 8
  // to 32 becomes 32.
  return std::clamp(*number, low, high);
}

// A boolean, or a number that is not zero.
std::optional<bool> truthy(const JSONValue& value) {
  // Text, null, lists and objects give nothing rather than false, so a caller can tell "switched
  // off" from "no usable answer".
  if (auto b = value.boolValue()) return *b;
  if (auto n = value.numberValue()) return *n != 0;
  return std::nullopt;
}

// An index of commandIDs() by the editor's command id, built once at first use. Its keys and
// values are views into that function's static table, which must therefore stay static and
// unchanged.
const std::unordered_map<std::string_view, std::string_view>& commandMap() {
  static const std::unordered_map<std::string_view, std::string_view> map = [] {
    std::unordered_map<std::string_view, std::string_view> built;
    for (const auto& [theirs, ours] : commandIDs()) built.emplace(theirs, ours);
    return built;
  }();
  return map;
}

// Takes the known keys one after another and adds a setting only when the converted value differs
// from the current one. A value of the wrong kind is passed over as if the key were absent, so one
// odd value does not stop the others.
void planSettings(const JSONValue::Object& settings, const VeskSettings& current, Plan& plan) {
  auto at = [&](std::string_view key) -> const JSONValue* {
    auto found = settings.find(key);
    return found == settings.end() ? nullptr : &found->second;
  };
  auto add = [&](std::string key, JSONValue value) { plan.settings.push_back(Setting{std::move(key), std::move(value)}); };
  // Gives nothing for a missing key, a value that is not text, or a list of generic families only,
  // so an editor set to plain "monospace" leaves the current font alone.
  auto font = [&](std::string_view key) -> std::optional<std::string> {
    const JSONValue* value = at(key);
    if (!value || !value->stringValue()) return std::nullopt;
    return firstFont(*value->stringValue());
  };

  if (auto family = font("editor.fontFamily"); family && *family != current.codeFontFamily) {
    add("code.fontFamily", *family);
  }
  // The comparison comes after the clamping: a size of 40 becomes 32, and nothing is planned when
  // the current size is already 32.
  if (auto size = clampedNumber(at("editor.fontSize"), 8, 32); size && *size != current.codeFontSize) {
    add("code.fontSize", JSONValue::fromDouble(*size));
  }
  if (auto family = font("terminal.integrated.fontFamily"); family && *family != current.terminalFontFamily) {
    add("terminal.fontFamily", *family);
  }
  if (auto size = clampedNumber(at("terminal.integrated.fontSize"), 8, 32); size && *size != current.terminalFontSize) {
    add("terminal.fontSize", JSONValue::fromDouble(*size));
  }
  // Clamping comes before the cast to an integer, so a number like 1e300 becomes 200000 and cannot
  // overflow. A fraction is cut off before comparing: 5000.7 counts as 5000, and 0 is raised to
  // 1000.
  if (auto lines = clampedNumber(at("terminal.integrated.scrollback"), 1000, 200000)) {
    auto whole = static_cast<std::int64_t>(std::trunc(*lines));
    if (whole != current.terminalScrollback) add("terminal.scrollback", whole);
  }
  if (const JSONValue* wrap = at("editor.wordWrap"); wrap && wrap->stringValue()) {
    const std::string& word = *wrap->stringValue();
    // Stays empty for a word not known here, and then the setting is left alone. "wordWrapColumn"
    // has no mode of its own here and is carried over as "bounded".
    std::optional<std::string_view> mode;
    if (word == "off" || word == "on" || word == "bounded") mode = word;
    if (word == "wordWrapColumn") mode = "bounded";
    if (mode && *mode != rawValue(current.editorWordWrap)) add("editor.wordWrap", std::string(*mode));
  }
  // Clamped first, then cut to a whole number: 80.9 gives 80, and 10 gives 20.
  if (auto column = clampedNumber(at("editor.wordWrapColumn"), 20, 1000)) {
    auto whole = static_cast<std::int64_t>(std::trunc(*column));
    if (whole != current.editorWordWrapColumn) add("editor.wordWrapColumn", whole);
  }
  // Only a real boolean counts here and for compactFolders below; a number such as 1 changes
  // nothing, unlike with the keys that go through truthy().
  if (const JSONValue* value = at("diffEditor.renderSideBySide")) {
    if (auto b = value->boolValue(); b && *b != current.diffSideBySide) add("diff.sideBySide", *b);
  }
  if (const JSONValue* value = at("explorer.compactFolders")) {
    if (auto b = value->boolValue(); b && *b != current.explorerCompactFolders) add("explorer.compactFolders", *b);
  }
  if (const JSONValue* value = at("explorer.autoReveal")) {
    // Any text ("focusNoScroll") reveals too.
    std::optional<bool> reveal = value->stringValue() ? std::optional(true) : truthy(*value);
    // Null, a list or an object gave no answer above, and the setting then stays as it is.
    if (reveal && *reveal != current.explorerAutoReveal) add("explorer.autoReveal", *reveal);
  }
  if (const JSONValue* value = at("files.exclude"); value && value->kind() == JSONValue::Kind::object) {
    // The editor's names are added to the current ones and none is taken out, even one the editor
    // sets to false. The set below views the strings of `current`, not of this copy, because the
    // copy's strings can move when it grows.
    std::vector<std::string> list = current.filesExclude;
    // Looked up in a set: an editor's list may hold hundreds of thousands of names.
    const std::unordered_set<std::string_view> listed(current.filesExclude.begin(), current.filesExclude.end());
    bool grew = false;
    // Members come in ascending order of their names, each name once.
    for (const auto& [name, on] : value->objectValue()) {
      // A name whose value is an object, as with a "when" condition, has no truth value and is not
      // taken over: excluding it without its condition would hide more than the editor does.
      if (truthy(on).value_or(false) && !listed.contains(name)) {
        list.push_back(name);
        grew = true;
      }
    }
    // Only a list that gained a name becomes a setting. Its value is the whole list, current names
    // first: with "a" current and "b" new, it is "a", "b".
    if (grew) {
      JSONValue::Array array(list.begin(), list.end());
      add("files.exclude", std::move(array));
    }
  }
  // Only switching it on is carried over; false or a missing key says nothing about which theme to
  // use here.
  if (const JSONValue* value = at("window.autoDetectColorScheme")) {
    if (truthy(*value).value_or(false) && current.theme != ThemeMode::system) add("theme", "system");
  }
  // The name goes into the plan as it is written, outside plan.settings and without a comparison
  // with the current theme. It alone is enough to make the plan not empty.
  if (const JSONValue* value = at("workbench.colorTheme"); value && value->stringValue()) {
    plan.theme = *value->stringValue();
  }
}

// Puts each element through its checks in turn and leaves at the first that fails, so an element
// is counted as left out at most once. Shortcuts that pass keep the order of the editor's file,
// which matters because Keymap::build lets a later entry win over an earlier one.
void planShortcuts(const JSONValue::Array& keybindings, const std::unordered_set<std::string>& commands, Plan& plan) {
  for (const JSONValue& element : keybindings) {
    const JSONValue* key = element["key"];
    const JSONValue* command = element["command"];
    // An element without text for both members is no shortcut at all, so it is skipped without
    // being counted.
    if (!key || !command || !key->stringValue() || !command->stringValue()) continue;
    std::string_view theirs = *command->stringValue();
    // A leading "-" marks the removal of a binding. It is taken off for the lookup and put back on
    // the translated id below: "-actions.find" becomes "-find".
    const bool removal = theirs.starts_with('-');
    if (removal) theirs.remove_prefix(1);

    auto mapped = commandMap().find(theirs);
    // Two ways to fail: the command has no counterpart in the table, or it has one that the app
    // cannot bind.
    if (mapped == commandMap().end() || !commands.contains(std::string(mapped->second))) {
      ++plan.shortcutsLeftOut;
      continue;
    }
    // The planned entry has no place for a condition, so a clause is accepted only if it can be
    // dropped. Apart from spaces and tabs at the ends it must match character for character:
    // "editorTextFocus&&!editorReadonly", without the inner spaces, is left out. A blank clause,
    // or one that is not text, counts as none.
    if (const JSONValue* when = element["when"]; when && when->stringValue()) {
      std::string_view clause = trimmed(*when->stringValue(), " \t");
      if (!clause.empty() && std::find(kContexts.begin(), kContexts.end(), clause) == kContexts.end()) {
        ++plan.shortcutsLeftOut;
        continue;
      }
    }
    auto normalized = normalizedKey(*key->stringValue());
    if (!normalized) {
      ++plan.shortcutsLeftOut;
      continue;
    }
    // Holds the normalised key, not the editor's spelling: "Cmd+Shift+P" for
    // "workbench.action.showCommands" becomes "cmd+shift+p" for "commandPalette".
    plan.shortcuts.push_back(Keymap::Entry{std::move(*normalized), (removal ? "-" : "") + std::string(mapped->second)});
  }
}

}  // namespace

// These are folder names on disk as well as names to show, so their spelling must match the
// folders exactly; their order is the order of the editors found.
const std::vector<std::string>& editorNames() {
  static const std::vector<std::string> names = {"Cursor", "Code", "Windsurf", "VSCodium", "Code - Insiders"};
  return names;
}

// Each editor id on the left stands once, but ids on the right repeat: both
// "workbench.action.terminal.new" and "workbench.action.terminal.toggleTerminal" lead to
// "newTerminal". The table can therefore be looked up from left to right only.
const std::vector<std::pair<std::string, std::string>>& commandIDs() {
  static const std::vector<std::pair<std::string, std::string>> table = {
      {"workbench.action.quickOpen", "quickOpen"},
      {"workbench.action.showCommands", "commandPalette"},
      {"workbench.action.toggleSidebarVisibility", "toggleSidebar"},
      {"workbench.view.explorer", "focusExplorer"},
      {"workbench.action.terminal.new", "newTerminal"},
      {"workbench.action.terminal.toggleTerminal", "newTerminal"},
      {"workbench.action.splitEditor", "splitRight"},
      {"workbench.action.splitEditorRight", "splitRight"},
      {"workbench.action.splitEditorDown", "splitDown"},
      {"workbench.action.closeActiveEditor", "closeItem"},
      {"workbench.action.reopenClosedEditor", "reopenClosed"},
      {"workbench.action.nextEditor", "nextTab"},
      {"workbench.action.previousEditor", "previousTab"},
      {"actions.find", "find"},
      {"editor.action.startFindReplaceAction", "findReplace"},
      {"workbench.action.files.save", "saveFile"},
      {"editor.action.revealDefinition", "goToDefinition"},
      {"editor.action.goToDeclaration", "goToDefinition"},
      {"editor.action.goToReferences", "findReferences"},
      {"references-view.findReferences", "findReferences"},
      {"editor.action.showHover", "showHover"},
      {"workbench.action.navigateBack", "goBack"},
      {"workbench.action.findInFiles", "searchInFiles"},
      {"workbench.view.search", "searchInFiles"},
      {"workbench.action.openSettings", "openSettings"},
      {"editor.action.commentLine", "toggleLineComment"},
      {"editor.action.indentLines", "indentLines"},
      {"editor.action.outdentLines", "outdentLines"},
      {"editor.action.moveLinesUpAction", "moveLinesUp"},
      {"editor.action.moveLinesDownAction", "moveLinesDown"},
      {"editor.action.copyLinesUpAction", "copyLinesUp"},
      {"editor.action.copyLinesDownAction", "copyLinesDown"},
      {"editor.action.deleteLines", "deleteLine"},
      {"editor.action.addSelectionToNextFindMatch", "addNextOccurrence"},
      {"editor.action.triggerSuggest", "triggerCompletion"},
      {"workbench.action.gotoLine", "goToLine"},
      {"editor.action.toggleWordWrap", "toggleWordWrap"},
      {"workbench.action.gotoSymbol", "symbolsInFile"},
      {"workbench.action.showAllSymbols", "symbolsInWorkspace"},
      {"workbench.action.zoomIn", "zoomIn"},
      {"workbench.action.zoomOut", "zoomOut"},
      {"workbench.action.zoomReset", "zoomReset"},
      {"workbench.action.terminal.clear", "clearTerminal"},
      {"workbench.action.newWindow", "newWindow"},
      {"editor.action.insertLineAfter", "insertLineBelow"},
      {"editor.action.insertLineBefore", "insertLineAbove"},
      {"workbench.action.openRecent", "openRecent"},
      {"workbench.action.closeFolder", "closeWorkspace"},
      {"workbench.action.files.openFolder", "newWorkspace"},
      {"workbench.action.addRootFolder", "addFolder"},
  };
  return table;
}

std::vector<Editor> editors(std::string_view home) {
  std::vector<Editor> found;
  for (const auto& folder : editorNames()) {
    // Only the name shown is changed for "Code"; the path keeps the real folder name.
    Editor editor{folder == "Code" ? "VS Code" : folder,
                  std::string(home) + "/Library/Application Support/" + folder + "/User"};
    // With an error code given, a folder that may not be looked into counts as not there instead
    // of throwing. One of the two files is enough for the editor to be listed.
    std::error_code error;
    if (std::filesystem::exists(editor.settingsPath(), error) || std::filesystem::exists(editor.keybindingsPath(), error)) {
      found.push_back(std::move(editor));
    }
  }
  return found;
}

// The two files are read independently, so a missing or broken one still leaves the other's part
// of the plan.
Plan plan(const Editor& editor, const VeskSettings& current, const std::unordered_set<std::string>& commands) {
  JSONValue::Object settings;
  // The namespace must be written out: inside its own initialiser, a bare `read` would name the
  // variable being declared, not the function.
  if (auto read = EditorImport::read(editor.settingsPath()); read && read->kind() == JSONValue::Kind::object) {
    settings = read->objectValue();
  }
  JSONValue::Array keybindings;
  if (auto read = EditorImport::read(editor.keybindingsPath()); read && read->arrayValue()) {
    const JSONValue::Array& list = *read->arrayValue();
    // One element that is not an object voids the whole list. Its shortcuts then do not show up in
    // shortcutsLeftOut either.
    bool allObjects = std::all_of(list.begin(), list.end(),
                                  [](const JSONValue& e) { return e.kind() == JSONValue::Kind::object; });
    if (allObjects) keybindings = list;
  }
  return plan(editor.name, settings, keybindings, current, commands);
}

Plan plan(std::string_view editor, const JSONValue::Object& settings, const JSONValue::Array& keybindings,
          const VeskSettings& current, const std::unordered_set<std::string>& commands) {
  // Works on its arguments alone and touches no file. The two steps fill separate members of the
  // plan, settings and theme first, then shortcuts and their count, so neither depends on the
  // other.
  Plan made{std::string(editor)};
  planSettings(settings, current, made);
  planShortcuts(keybindings, commands, made);
  return made;
}

std::optional<JSONValue> read(std::string_view path) {
  auto text = SettingsFile::readText(std::filesystem::path(path));
  // Two layers: the outer one is empty when reading failed, the inner one when there is no file.
  // Callers here treat both alike.
  if (!text || !*text) return std::nullopt;
  auto value = JSONValue::decode(JSONC::strip(**text));
  if (!value) return std::nullopt;
  // A lone number or text is valid JSON too, but holds neither settings nor keybindings.
  if (value->kind() != JSONValue::Kind::object && value->kind() != JSONValue::Kind::array) return std::nullopt;
  return std::move(*value);
}

// Tries the names from left to right and returns the first that is neither empty nor generic:
// "system-ui, 'Fira Code', monospace" gives Fira Code.
std::optional<std::string> firstFont(std::string_view families) {
  for (std::string_view piece : split(families, ',')) {
    // Spaces come off before quotes, since in a list the space stands outside the quotes: "
    // 'Menlo'" would otherwise keep its opening quote.
    std::string_view name = trimmed(trimmed(piece, " \t"), "'\"");
    if (name.empty()) continue;
    // Lower case serves the comparison only, so that "BlinkMacSystemFont" is recognised; the name
    // returned keeps its own capitals.
    std::string lower = unicode::lowercased(name);
    if (std::find(kGenericFamilies.begin(), kGenericFamilies.end(), lower) != kGenericFamilies.end()) continue;
    return std::string(name);
  }
  return std::nullopt;
}

// Splits the text into presses at spaces and each press into parts at "+", then joins them again
// with the names used here: "Command+K  Control+S" gives "cmd+k ctrl+s". The parts are views into
// `lower`, which must live until the loops are done.
std::optional<std::string> normalizedKey(std::string_view key) {
  const std::string lower = unicode::lowercased(key);
  std::vector<std::string> presses;
  for (std::string_view press : split(lower, ' ')) {
    // Spaces at the ends or in a row leave empty pieces, which must not count as presses.
    if (press.empty()) continue;
    std::vector<std::string_view> parts = split(press, '+');
    // Two empty parts at the end were the key "+" itself ("cmd++").
    if (parts.size() >= 2 && parts[parts.size() - 1].empty() && parts[parts.size() - 2].empty()) {
      // "cmd++" was split into "cmd", "" and "". Dropping one empty part and turning the other
      // into "+" gives "cmd" and "+", which join to "cmd++" again. A lone "+" gives two empty
      // parts and ends as "+".
      parts.pop_back();
      parts.back() = "+";
    }
    std::string joined;
    for (std::string_view part : parts) {
      if (part.empty()) continue;
      if (part == "meta" || part == "command") part = "cmd";
      if (part == "option") part = "alt";
      if (part == "control") part = "ctrl";
      if (!joined.empty()) joined += '+';
      joined += part;
    }
    if (joined.empty()) return std::nullopt;
    presses.push_back(std::move(joined));
  }
  // Two presses is also the limit that Keymap::keyProblem sets for a shortcut.
  if (presses.empty() || presses.size() > 2) return std::nullopt;
  // This turns down keys written as scan codes, such as "[KeyK]", and equally the bracket key
  // itself, as in "cmd+[".
  if (std::any_of(presses.begin(), presses.end(), [](const std::string& p) { return p.find('[') != std::string::npos; })) {
    return std::nullopt;
  }
  std::string text = presses.size() == 1 ? presses[0] : presses[0] + " " + presses[1];
  // A key that this system cannot read would make the whole keybindings file unreadable.
  if (!Keymap::parseStrokes(text)) return std::nullopt;
  return text;
}

}  // namespace vesk::EditorImport
