// The commented text of a new settings file: 44 of the keys with their
// default values, and a few words on each.
#include "VeskCore/settings/vesk_settings.h"

namespace vesk {

// Gives the text for a settings file that does not exist yet. The values are written out by hand
// and not taken from the code that uses them, so a changed default has to be changed here as well.
// The four theme names must match those Theme::defaultName returns, and "system" for the language
// is one of the words AppLanguage::make knows.
const std::string& VeskSettings::defaultFileContents() {
  // A raw string, so quotes need no escaping and the // lines are part of the text, there for the
  // person to read. The comments must be stripped before a plain JSON parser sees it. A closing
  // parenthesis directly followed by a double quote would end the string early, so no comment or
  // value in it may contain that pair. The last entry has no comma after it; a key added below it
  // needs one put there first. Signs such as ⌘ and ▶ stand in the text as they are, so the source
  // has to be read as UTF-8.
  static const std::string text = R"({
  // Vesk settings. Saved changes apply immediately.
  // Vesk's own words: "system", "en", "zh-Hans" or "zh-Hant". Shows after a restart.
  "language": "system",
  // "system", "light" or "dark"
  "theme": "system",
  // Colors for terminals, the editor and highlights, by look. `vesk theme` lists them and brings more in.
  "theme.dark": "System Dark",
  "theme.light": "System Light",
  "theme.highContrastDark": "High Contrast Dark",
  "theme.highContrastLight": "High Contrast Light",

  "terminal.fontFamily": "SF Mono",
  "terminal.fontSize": 13,
  "terminal.translucent": false,
  "terminal.scrollback": 10000,
  // Empty means your login shell ($SHELL).
  "terminal.shell": "",
  "terminal.presets": [
    { "name": "Shell", "command": "" },
    { "name": "Claude Code", "command": "claude" },
    { "name": "Codex", "command": "codex" },
    { "name": "Grok", "command": "grok" }
  ],
  // How agent terminals come back after a relaunch. Keyed by tool name.
  "terminal.resume": {
    "claude": "claude --continue",
    "codex": "codex resume --last",
    "grok": "grok --continue"
  },
  "terminal.restoreWithResume": true,
  // Terminals keep running when Vesk quits, and it comes back to them.
  "terminal.keepRunning": true,
  "changes.perTurn": true,
  // Show diffs as old and new side by side, rather than in one column.
  "diff.sideBySide": false,
  "conversations.useMacModel": true,
  "conversations.summarizeAll": false,
  "code.languageServers": true,
  // What cmd-clicking a file in a terminal does: "peek", "tab" or "external".
  "terminal.linkOpens": "peek",
  // Programs in terminals that ask for an editor (git commit, Claude Code's Ctrl-G, a dev server's
  // "open in editor") get Vesk, unless your shell sets EDITOR itself.
  "terminal.editor": true,
  // How terminals draw: "automatic" (Metal, or the CPU where Metal can't start), "metal" or "cpu".
  "terminal.renderer": "automatic",

  "code.fontFamily": "SF Mono",
  "code.fontSize": 12,
  // "off", "on" (at the pane's edge) or "bounded" (at editor.wordWrapColumn).
  "editor.wordWrap": "off",
  "editor.wordWrapColumn": 120,
  "editor.completion": true,

  // ▶ above files Vesk can run, like a .py or .cpp. ⌃⌥N runs the file in front either way.
  "run.button": true,
  // Where the Run terminal opens: "below", "right" or "tab".
  "run.opensIn": "below",
  // Your own command for a language, or for a ".ext" Vesk doesn't know. $file is the file, $name it without
  // its extension, $dir its folder and $out a compiled program's place in a folder of yours alone (vesk-run in your
  // runtime folder, else Run in Vesk's support folder). `vesk settings explain run.commands`.
  "run.commands": {},
  // Languages or ".ext"s that don't run, like "php".
  "run.off": [],

  // Steps of ⌘+ and ⌘-.
  "window.zoomLevel": 0,

  // "Open in External Editor" uses the first of these that is installed.
  "externalEditors": ["zed", "code", "cursor"],

  // Names or globs hidden from the tree and quick open.
  "files.exclude": [".git", "node_modules", ".build", ".DS_Store"],
  "explorer.autoReveal": true,
  // One row for folders that only hold another folder, as in src/main/java.
  "explorer.compactFolders": true,

  // In dark mode, darken web previews that have no dark mode of their own.
  "web.forceDark": true,
  // Sites that open in your own browser instead of in Vesk, like ones you're signed in to there.
  // "example.com" covers all of it, "example.com/account" one place on it.
  "web.openInBrowser": [],
  // The toolbar's buttons beside +: any of "start", "conversations", "addFiles", "write", "splitRight", "splitDown".
  "toolbar.buttons": ["start", "conversations", "write", "splitRight"],
  // Kinds of file that open in their own app instead of in Vesk, like ".psd" or ".key".
  "files.openInDefaultApp": [],
  // In dark mode, show PDF and Office pages dark too. The moon button shows true colors.
  "documents.forceDark": true,

  "notifications.enabled": true,

  // Look for a newer Vesk every few hours. Off, Vesk never goes online by itself.
  "updates.check": true
}
)";
  // The same string is returned on each call, built on the first one. A caller that wants to alter
  // the text has to copy it.
  return text;
}

}  // namespace vesk
