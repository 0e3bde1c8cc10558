// VeskSettings: every preference a person can set, one field per key of the
// settings file, with its default; the reader of that file with one problem
// per bad key; and the commented text of a new settings file. Plain value,
// copied freely; the reader is pure; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "VeskCore/agents/agent_catalog.h"
#include "VeskCore/core/json_value.h"
#include "VeskCore/core/terminal_preset.h"
#include "VeskCore/languages/run_commands.h"
#include "VeskCore/settings/app_language.h"
#include "VeskCore/settings/setting_words.h"
#include "VeskCore/settings/theme_mode.h"
#include "VeskCore/settings/theme_slot.h"
#include "VeskCore/settings/toolbar_button.h"

namespace vesk {

struct VeskSettings {
  // One problem of reading a settings text; description() is the sentence
  // shown, in the interface language.
  struct ParseError {
    enum class Kind { invalidJSON, wrongType, notAnObject };
    Kind kind = Kind::invalidJSON;
    std::string message;   // invalidJSON: the JSON reader's own words
    std::string badKey;    // wrongType: the key as written in the file
    std::string expected;  // wrongType: what the value must be, in the interface language

    static ParseError invalidJSON(std::string message) { return {Kind::invalidJSON, std::move(message), {}, {}}; }
    static ParseError wrongType(std::string key, std::string expected) {
      return {Kind::wrongType, {}, std::move(key), std::move(expected)};
    }
    static ParseError notAnObject() { return {Kind::notAnObject, {}, {}, {}}; }

    // "Invalid JSON: <message>", "\"<key>\" must be <expected>" or
    // "The top level must be an object".
    std::string description() const;
    // The key of a wrongType problem; nothing for the other two.
    std::optional<std::string> key() const;
    bool operator==(const ParseError&) const = default;
  };

  AppLanguage language = AppLanguage::system;
  ThemeMode theme = ThemeMode::system;
  std::string darkTheme = "System Dark";
  std::string lightTheme = "System Light";
  std::string highContrastDarkTheme = "High Contrast Dark";
  std::string highContrastLightTheme = "High Contrast Light";
  std::string terminalFontFamily = "SF Mono";
  double terminalFontSize = 13;  // points, 6 to 72 when read from the file
  bool terminalTranslucent = false;
  std::int64_t terminalScrollback = 10000;  // lines, 0 or more when read
  std::string terminalShell;                // empty: the login shell ($SHELL)
  std::vector<TerminalPreset> terminalPresets = AgentCatalog::defaultPresets();
  std::map<std::string, std::string> terminalResume = AgentCatalog::defaultResume();  // tool name to command line
  bool terminalRestoreWithResume = true;
  bool terminalKeepRunning = true;
  bool changeEntries = true;
  bool updatesCheck = true;
  bool perTurnDiffs = true;
  bool diffSideBySide = false;
  bool conversationsUseMacModel = true;
  bool conversationsSummarizeAll = false;
  bool languageServers = true;
  LinkOpenTarget terminalLinkOpens = LinkOpenTarget::peek;
  bool terminalEditor = true;
  TerminalRenderer terminalRenderer = TerminalRenderer::automatic;
  std::string codeFontFamily = "SF Mono";
  double codeFontSize = 12;  // points, 6 to 72 when read
  WordWrap editorWordWrap = WordWrap::off;
  std::int64_t editorWordWrapColumn = 120;  // 20 to 1000 when read
  bool editorCompletion = true;
  bool runButton = true;
  RunPlacement runOpensIn = RunPlacement::below;
  std::map<std::string, std::string> runCommands;    // language id or ".ext" to command
  std::vector<std::string> runOff;                   // language ids or ".ext"s
  std::map<std::string, std::string> startCommands;  // folder to command
  std::int64_t zoomLevel = 0;                        // within zoomRange when read
  std::vector<std::string> externalEditors = {"zed", "code", "cursor"};
  std::vector<std::string> filesExclude = {".git", "node_modules", ".build", ".DS_Store"};
  bool explorerAutoReveal = true;
  bool explorerCompactFolders = true;
  bool webForceDark = true;
  std::vector<std::string> webOpenInBrowser;  // "host" or "host/path"
  std::vector<ToolbarButton> toolbarButtons = ToolbarButton::defaults();
  std::vector<std::string> filesOpenInDefaultApp;  // ".ext"s
  bool documentsForceDark = true;
  bool notificationsEnabled = true;

  // Zoom steps the reader allows: -6 to 16.
  static constexpr std::int64_t kZoomMin = -6;
  static constexpr std::int64_t kZoomMax = 16;

  // The enabled presets, in order.
  std::vector<TerminalPreset> activePresets() const;

  std::string themeName(ThemeSlot slot) const;
  void setThemeName(std::string name, ThemeSlot slot);

  // Font sizes with the zoom steps added (one step, one point), kept within 6 to 72.
  double terminalFontSizeZoomed() const;
  double codeFontSizeZoomed() const;

  // Reads a settings text (JSON with comments): every key on its own, a
  // missing key keeps its default, a key of the wrong shape keeps its default
  // and gives one problem; unknown keys are ignored. An empty text gives the
  // defaults. Fails only with invalidJSON or notAnObject.
  static tl::expected<std::pair<VeskSettings, std::vector<ParseError>>, ParseError> parseReporting(
      std::string_view text);
  // The same, without the problems.
  static tl::expected<VeskSettings, ParseError> parse(std::string_view text);

  // The commented text of a new settings file; it reads back to the defaults.
  static const std::string& defaultFileContents();

  bool operator==(const VeskSettings&) const = default;
};

}  // namespace vesk
