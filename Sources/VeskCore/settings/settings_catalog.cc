// The catalog of settings: the panes, the 45 built-in definitions in their
// order with their English texts, the grouping of a pane, and the states of
// the on-device language model.
#include <algorithm>
#include <mutex>

#include "VeskCore/core/l10n.h"
#include "VeskCore/settings/settings_schema.h"

namespace vesk {

namespace {

using Kind = SettingDefinition::Kind;
using Option = SettingDefinition::Option;

// The server the release feed comes from, named in the updates setting.
constexpr const char* kUpdateHost = "updates.vesk.app";
// The site in the placeholder of the sites that open in the browser.
constexpr const char* kExampleSite = "github.com";

// Each of these helpers fills the variant inside Kind with one alternative, so a row can say
// choice or menu without spelling out the nested types. The options keep the order given here, and
// choices() later hands them back in that order.
Kind choice(std::vector<Option> options) { return Kind{Kind::Choice{std::move(options)}}; }
// The outer list is the menu's groups and the inner ones their options. Both levels are kept here;
// choices() is what flattens them.
Kind menu(std::vector<std::vector<Option>> groups) { return Kind{Kind::Menu{std::move(groups)}}; }
// The arguments are lowest, highest, then step. All three are doubles, so swapping two of them
// compiles without complaint.
Kind number(double min, double max, double step) { return Kind{Kind::Number{min, max, step}}; }
Kind text(std::string placeholder) { return Kind{Kind::Text{std::move(placeholder)}}; }
Kind list(std::string placeholder) { return Kind{Kind::List{std::move(placeholder)}}; }
Kind toggle() { return Kind{Kind::Toggle{}}; }

// Uses the array's range constructor, which turns each string into a JSON value in turn. Order and
// repeats are kept, and an empty list gives an empty array rather than null.
JSONValue strings(const std::vector<std::string>& texts) {
  JSONValue::Array array(texts.begin(), texts.end());
  return JSONValue(std::move(array));
}

// Builds an object with one text member per entry. The keys of a std::map are already unique, so
// emplace never meets a key it has placed before, and an empty map gives an empty object.
JSONValue stringMap(const std::map<std::string, std::string>& map) {
  JSONValue::Object object;
  for (const auto& [key, text] : map) object.emplace(key, JSONValue(text));
  return JSONValue(std::move(object));
}

// Stores the raw word of each button, in the order chosen. Repeats are not dropped here.
JSONValue buttons(const std::vector<ToolbarButton>& chosen) {
  JSONValue::Array array;
  for (ToolbarButton button : chosen) array.emplace_back(button.rawValue());
  return JSONValue(std::move(array));
}

// What a row of the catalog sets beyond its texts, kind and value.
struct Flags {
  // Passed straight through to the definition. Among the built-in rows only the two fonts and two
  // font sizes set it, where the explanation adds little to the title.
  bool titleIsEnough = false;
  // Left empty by a row that sets no condition. Calling an empty std::function throws, so code
  // that reads it must test it first.
  std::function<bool(const VeskSettings&)> applies;
  // groups() leaves out a definition with this set, yet it stays in the list from all() with its
  // key, kind and value.
  bool shownElsewhere = false;
};

// This and the two helpers after it start from the defaults and set a single flag. add takes one
// Flags, so a row that needs two of them has to fill a Flags itself.
Flags shownElsewhere() {
  Flags flags;
  flags.shownElsewhere = true;
  return flags;
}

Flags titleIsEnough() {
  Flags flags;
  flags.titleIsEnough = true;
  return flags;
}

// The condition gets the settings at the time it is called, so it must read them from its argument
// and not capture a copy.
Flags appliesWhen(std::function<bool(const VeskSettings&)> applies) {
  Flags flags;
  flags.applies = std::move(applies);
  return flags;
}

// Rows below are filled by position, so the order of these members is part of how the catalog is
// written. Three neighbouring members are plain strings: exchanging a group and a title still
// compiles and only shows up as a wrong heading.
struct Row {
  std::string key;
  SettingsPane pane;
  std::string group, title, explanation;
  // Without a note, fullExplanation() gives the explanation alone. Use nullopt for that and not an
  // empty string, which would leave a trailing space.
  std::optional<std::string> note;
  Kind kind;
  // Reads the setting's present value out of whatever settings it is handed and turns it into
  // JSON. The row holds no value itself, so one catalog serves any VeskSettings.
  std::function<JSONValue(const VeskSettings&)> value;
};

// Makes the whole list in the order of the add calls. That order matters: groups() shows groups by
// first appearance and rows in list order. A row may stand far from others of its pane, since only
// its place relative to them counts. Keys are not compared, so a repeated key would give two
// entries.
std::vector<SettingDefinition> built() {
  std::vector<SettingDefinition> all;
  // Takes both arguments by value and moves their parts out, so the temporary made at each call is
  // consumed. SettingDefinition is filled by position too: a member added to it in the middle
  // would shift the values after it.
  auto add = [&](Row row, Flags flags = {}) {
    all.push_back(SettingDefinition{std::move(row.key), row.pane, std::move(row.group), std::move(row.title),
                                    std::move(row.explanation), std::move(row.note), std::move(row.kind),
                                    std::move(row.value), flags.titleIsEnough, std::move(flags.applies),
                                    flags.shownElsewhere});
  };
  // The empty group name is a group like any other to groups(), and comes first in this pane
  // because this row does. The menu has two groups, System alone and then the languages; choices()
  // flattens them to system, en, zh-Hans, zh-Hant. The System label is looked up while the catalog
  // is being built and then kept for the life of the process.
  add({"language", SettingsPane::general, "", "Language",
       "The language of Vesk's menus, settings and messages. Your files and terminals stay as they are.",
       "Vesk restarts to switch, and terminals keep running. System follows your Mac, or the language chosen for "
       "Vesk in System Settings → General → Language & Region.",
       menu({{{"system", L10n::display("System")}},
             {{"en", "English"}, {"zh-Hans", "简体中文"}, {"zh-Hant", "繁體中文"}}}),
       [](const VeskSettings& s) { return JSONValue(s.language.rawValue()); }});
  add({"theme", SettingsPane::general, "Appearance", "Light or dark",
       "Follow your Mac, or always use light or dark.",
       std::nullopt,
       choice({{"system", "System"}, {"light", "Light"}, {"dark", "Dark"}}),
       [](const VeskSettings& s) { return JSONValue(rawValue(s.theme)); }});
  // The value here is darkTheme whichever look is in use. The light and high contrast themes have
  // keys and rows of their own just below, marked shownElsewhere, so groups() returns this one row
  // for the four.
  add({"theme.dark", SettingsPane::general, "Appearance", "Theme",
       "Colors for terminals, the editor and highlights, in the look you're in.",
       "Dark mode, light mode and Increase Contrast each keep their own: this shows the one for now. Bring one from "
       "Ghostty, iTerm2, VS Code or Cursor, then change any color here or ask your agent. `vesk theme` does all of "
       "it from a terminal.",
       text("System Dark"),
       [](const VeskSettings& s) { return JSONValue(s.darkTheme); }});
  add({"theme.light", SettingsPane::general, "Appearance", "Light theme",
       "The theme in light mode.",
       std::nullopt,
       text("System Light"),
       [](const VeskSettings& s) { return JSONValue(s.lightTheme); }}, shownElsewhere());
  add({"theme.highContrastDark", SettingsPane::general, "Appearance", "High contrast dark theme",
       "The theme in dark mode with Increase Contrast on.",
       std::nullopt,
       text("High Contrast Dark"),
       [](const VeskSettings& s) { return JSONValue(s.highContrastDarkTheme); }}, shownElsewhere());
  add({"theme.highContrastLight", SettingsPane::general, "Appearance", "High contrast light theme",
       "The theme in light mode with Increase Contrast on.",
       std::nullopt,
       text("High Contrast Light"),
       [](const VeskSettings& s) { return JSONValue(s.highContrastLightTheme); }}, shownElsewhere());
  // Whole steps from -6 to 16 give 23 levels, 0 among them.
  add({"window.zoomLevel", SettingsPane::general, "Appearance", "Zoom",
       "Makes text in terminals and files bigger or smaller, on top of their font sizes.",
       "Web pages and rendered markdown scale to match. ⌘+ and ⌘- change it, and ⌘0 puts it back.",
       number(-6, 16, 1),
       [](const VeskSettings& s) { return JSONValue(s.zoomLevel); }});
  add({"web.forceDark", SettingsPane::general, "Appearance", "Darken web pages",
       "In dark mode, darken web previews that have no dark mode of their own.",
       std::nullopt,
       toggle(),
       [](const VeskSettings& s) { return JSONValue(s.webForceDark); }});
  add({"documents.forceDark", SettingsPane::general, "Appearance", "Darken documents",
       "In dark mode, show PDF and Office pages dark too.",
       "The moon button above a file shows its true colors.",
       toggle(),
       [](const VeskSettings& s) { return JSONValue(s.documentsForceDark); }});
  // The only row in the Toolbar group, and it is shown elsewhere, so groups() never makes a
  // Toolbar group from the built-in catalog.
  add({"toolbar.buttons", SettingsPane::general, "Toolbar", "Toolbar buttons",
       "Which buttons the toolbar shows beside +: start, conversations, addFiles, write, splitRight, splitDown.",
       std::nullopt,
       list("start"),
       [](const VeskSettings& s) { return buttons(s.toolbarButtons); }}, shownElsewhere());
  // The std::string around the first literal is needed: two character pointers can't be joined
  // with +.
  add({"web.openInBrowser", SettingsPane::general, "Open Elsewhere", "Sites in your browser",
       "Sites that open in your own browser instead of in Vesk, like ones you're signed in to there.",
       "The ↗ button above a page adds its site, or takes it off.",
       list(std::string("Add a site, like ") + kExampleSite),
       [](const VeskSettings& s) { return strings(s.webOpenInBrowser); }});
  add({"files.openInDefaultApp", SettingsPane::general, "Open Elsewhere", "Files in their own app",
       "Kinds of file that open in their own app instead of in Vesk, like .psd or .key.",
       "The ↗ button above a file adds its kind, or takes it off.",
       list("Add a kind, like .psd"),
       [](const VeskSettings& s) { return strings(s.filesOpenInDefaultApp); }});
  // The kinds that carry nothing, such as Presets, CommandMap and Font, have no helper above and
  // are built in place. The JSON comes from TerminalPreset, which keeps the form of an entry in
  // one place.
  add({"terminal.presets", SettingsPane::agents, "", "New terminal menu",
       "What the + button offers. Each entry is a name and the command it runs. Adding `\"enabled\": false` keeps an "
       "entry but hides it. `vesk agents` is the easy way to change this.",
       std::nullopt,
       Kind{Kind::Presets{}},
       [](const VeskSettings& s) { return TerminalPreset::json(s.terminalPresets); }}, shownElsewhere());
  add({"terminal.resume", SettingsPane::agents, "", "Resume commands",
       "The command that brings each agent back, by tool name.",
       std::nullopt,
       Kind{Kind::CommandMap{}},
       [](const VeskSettings& s) { return stringMap(s.terminalResume); }}, shownElsewhere());
  add({"notifications.enabled", SettingsPane::agents, "While They Work", "Notifications",
       "Tell you when an agent finishes or needs input in a terminal you aren't looking at.",
       std::nullopt,
       toggle(),
       [](const VeskSettings& s) { return JSONValue(s.notificationsEnabled); }});
  add({"changes.perTurn", SettingsPane::agents, "While They Work", "Remember what each turn changed",
       "Lets Changes show what one agent turn did, rather than everything since the last commit.",
       "Takes a snapshot when an agent starts and stops. They stay in Vesk's folder for a week, and nothing changes "
       "in your repository.",
       toggle(),
       [](const VeskSettings& s) { return JSONValue(s.perTurnDiffs); }});
  // This row belongs to the general pane though it stands among those of agents. groups() filters
  // by pane first, so it simply becomes the next group of general, after Open Elsewhere and before
  // Updates.
  add({"change.offer", SettingsPane::general, "Your Vesk", "Offer to change Vesk",
       "Change Vesk in the menus and on the start screen, and asking an agent when a search finds nothing.",
       "Off, none of it appears anywhere, now or in later versions.",
       toggle(),
       [](const VeskSettings& s) { return JSONValue(s.changeEntries); }});
  add({"updates.check", SettingsPane::general, "Updates", "Look for updates",
       std::string("Every few hours, while your Mac is plugged in and idle, ask ") + kUpdateHost + " for a newer Vesk.",
       "Off, Vesk never goes online by itself. Vesk → Check for Updates… still looks when you choose it.",
       toggle(),
       [](const VeskSettings& s) { return JSONValue(s.updatesCheck); }});
  add({"terminal.keepRunning", SettingsPane::agents, "When Vesk Quits", "Keep terminals running",
       "Agents carry on while Vesk is closed or updating, and Vesk comes back to them.",
       "They stop when you close their tab.",
       toggle(),
       [](const VeskSettings& s) { return JSONValue(s.terminalKeepRunning); }});
  add({"terminal.restoreWithResume", SettingsPane::agents, "When Vesk Quits", "Resume agents after a relaunch",
       "When Vesk reopens, bring agent terminals back in their conversations.",
       std::nullopt,
       toggle(),
       [](const VeskSettings& s) { return JSONValue(s.terminalRestoreWithResume); }});
  add({"conversations.useMacModel", SettingsPane::agents, "Past Conversations",
       "Titles and search with Apple Intelligence",
       "Gives each conversation a short title, and lets search try related words. Nothing leaves this Mac.",
       "Off, or without Apple Intelligence, titles come from your first prompt and search finds only the words you "
       "type.",
       toggle(),
       [](const VeskSettings& s) { return JSONValue(s.conversationsUseMacModel); }});
  // The condition ties this row to conversations.useMacModel: it applies only while that is on.
  // The value is still read and reported when it doesn't apply.
  add({"conversations.summarizeAll", SettingsPane::agents, "Past Conversations", "Title every conversation in advance",
       "Otherwise each one gets its title when it first comes into view. Runs only while plugged in.",
       "It takes a second or two each, so a long history can take most of an hour. It picks up where it left off.",
       toggle(),
       [](const VeskSettings& s) { return JSONValue(s.conversationsSummarizeAll); }}, 
      appliesWhen([](const VeskSettings& s) { return s.conversationsUseMacModel; }));
  add({"terminal.fontFamily", SettingsPane::terminal, "Appearance", "Font",
       "The font terminals use.",
       std::nullopt,
       Kind{Kind::Font{}},
       [](const VeskSettings& s) { return JSONValue(s.terminalFontFamily); }}, titleIsEnough());
  // The size goes through fromDouble, unlike the zoom and scrollback, which use the JSONValue
  // constructor directly. The range allows 25 whole sizes, from 8 to 32.
  add({"terminal.fontSize", SettingsPane::terminal, "Appearance", "Font size",
       "The text size in terminals.",
       std::nullopt,
       number(8, 32, 1),
       [](const VeskSettings& s) { return JSONValue::fromDouble(s.terminalFontSize); }}, titleIsEnough());
  add({"terminal.translucent", SettingsPane::terminal, "Appearance", "Translucent background",
       "Let what's behind the window show through, blurred. Text stays solid.",
       std::nullopt,
       toggle(),
       [](const VeskSettings& s) { return JSONValue(s.terminalTranslucent); }});
  // The first word of each option has to equal what rawValue gives for the enum, since
  // terminalRenderer() matches exactly: "metal" is found, "Metal" is not. The second word is only
  // the label and can change freely.
  add({"terminal.renderer", SettingsPane::terminal, "Appearance", "Drawing",
       "The graphics chip keeps Vesk responsive under heavy output. Automatic uses the CPU where it can't.",
       std::nullopt,
       choice({{"automatic", "Automatic"}, {"metal", "Graphics chip"}, {"cpu", "CPU"}}),
       [](const VeskSettings& s) { return JSONValue(rawValue(s.terminalRenderer)); }});
  add({"terminal.shell", SettingsPane::terminal, "Behavior", "Shell",
       "The program new terminals run. Leave it empty to use your login shell.",
       std::nullopt,
       text("Your login shell"),
       [](const VeskSettings& s) { return JSONValue(s.terminalShell); }});
  // The lowest value equals the step, so the stops are round thousands: 1000, 2000 and on to
  // 200000, which makes 200 of them.
  add({"terminal.scrollback", SettingsPane::terminal, "Behavior", "Scrollback lines",
       "How many lines of output each terminal keeps.",
       std::nullopt,
       number(1000, 200000, 1000),
       [](const VeskSettings& s) { return JSONValue(s.terminalScrollback); }});
  add({"terminal.editor", SettingsPane::terminal, "Behavior", "Edit in Vesk",
       "When a program asks for an editor, like git commit or Claude Code's Ctrl-G, the file opens here.",
       "If your shell sets EDITOR, that wins. Takes effect in new terminals.",
       toggle(),
       [](const VeskSettings& s) { return JSONValue(s.terminalEditor); }});
  // The option words must stay equal to the raw words of LinkOpenTarget; linkOpenTarget() returns
  // nothing for any other text.
  add({"terminal.linkOpens", SettingsPane::terminal, "Behavior", "⌘-click on a file",
       "Where a file opens when you ⌘-click its path.",
       std::nullopt,
       choice({{"peek", "Peek"}, {"tab", "Tab"}, {"external", "External editor"}}),
       [](const VeskSettings& s) { return JSONValue(rawValue(s.terminalLinkOpens)); }});
  add({"code.fontFamily", SettingsPane::editor, "Appearance", "Font",
       "The font code and plain text files use.",
       std::nullopt,
       Kind{Kind::Font{}},
       [](const VeskSettings& s) { return JSONValue(s.codeFontFamily); }}, titleIsEnough());
  add({"code.fontSize", SettingsPane::editor, "Appearance", "Font size",
       "The text size in code and plain text files.",
       std::nullopt,
       number(8, 32, 1),
       [](const VeskSettings& s) { return JSONValue::fromDouble(s.codeFontSize); }}, titleIsEnough());
  // Choosing Bounded here is what makes the next row apply. The option words are the raw words of
  // WordWrap and must change together with them.
  add({"editor.wordWrap", SettingsPane::editor, "Editing", "Wrap long lines",
       "Off scrolls sideways. On wraps at the pane's edge. Bounded wraps at the column below.",
       "⌥Z switches it for the file in front. Bounded still wraps at the pane's edge if that comes first.",
       choice({{"off", "Off"}, {"on", "On"}, {"bounded", "Bounded"}}),
       [](const VeskSettings& s) { return JSONValue(rawValue(s.editorWordWrap)); }});
  // Applies only when the wrap is exactly bounded; with on or off the column is kept but has no
  // part in the wrapping. Steps of 10 from 20 to 1000 give 99 stops.
  add({"editor.wordWrapColumn", SettingsPane::editor, "Editing", "Wrap column",
       "Where lines wrap when wrapping is Bounded.",
       std::nullopt,
       number(20, 1000, 10),
       [](const VeskSettings& s) { return JSONValue(s.editorWordWrapColumn); }}, 
      appliesWhen([](const VeskSettings& s) { return s.editorWordWrap == WordWrap::bounded; }));
  add({"editor.completion", SettingsPane::editor, "Editing", "Suggest as you type",
       "Offer names from the language server, or words from your open files.",
       "⌃Space asks either way.",
       toggle(),
       [](const VeskSettings& s) { return JSONValue(s.editorCompletion); }});
  add({"diff.sideBySide", SettingsPane::editor, "Diffs", "Show diffs side by side",
       "Old on the left and new on the right, rather than in one column.",
       "In a narrow pane they stay in one column.",
       toggle(),
       [](const VeskSettings& s) { return JSONValue(s.diffSideBySide); }});
  add({"run.button", SettingsPane::run, "Run a File", "Run button",
       "Shows ▶ Run above a file Vesk can run. ⌃⌥N works either way.",
       "It saves the file, then types the command into a terminal called Run, in the file's folder. While it runs, "
       "what you type goes to it.",
       toggle(),
       [](const VeskSettings& s) { return JSONValue(s.runButton); }});
  add({"run.opensIn", SettingsPane::run, "Run a File", "Where it runs",
       "The first time. After that, wherever you move it.",
       std::nullopt,
       choice({{"below", "Below"}, {"right", "Beside"}, {"tab", "Tab"}}),
       [](const VeskSettings& s) { return JSONValue(rawValue(s.runOpensIn)); }});
  // This row and run.off share the empty group and are both shown elsewhere, so groups() returns
  // only Run a File for this pane.
  add({"run.commands", SettingsPane::run, "", "Run commands",
       "Your own command for a language, by its id, or for a kind of file Vesk doesn't know, by \".ext\". $file is "
       "the file, $name it without its extension, $dir its folder, $path all of it, and $out a compiled program's "
       "place in a folder of yours alone: vesk-run in your runtime folder, else Run in Vesk's support folder.",
       "The ids: python, javascript, typescript, c, cpp, java, kotlin, go, rust, swift, csharp, ruby, php, lua, "
       "perl, r, haskell, dart, shell and zsh. Each placeholder becomes one plain word, never quoted, so every "
       "shell reads it alike: a path of ASCII letters, digits and . _ + - / goes in as it is (with ./ before a name "
       "that begins with another sign or is only digits: ./-x.py). Any other path (a space, a quote, a sign such as "
       "$ ; ( ) @ ~, a letter beyond ASCII, a . or .. part) goes in through a link that Vesk makes in a private "
       "folder of yours, named after its plain letters and a code: for My Project/app/main.c the link stands for "
       "My Project, so $dir is My_Project_ and a code, then /app, and $file and $path are $dir/main.c; the command "
       "runs in $dir, and the program finds the files beside it and above it. When the file's own name isn't plain "
       "(My File (2).py), the link stands for the file alone, in a folder of its own: $dir is that folder, $file "
       "My_File_2.py in it and $name My_File_2, and the files beside it aren't there. $dir/$file, $dir/$name.py "
       "and $name.py in $dir always reach the file. The Run terminal's first line says which file or folder each "
       "link stands for; a link goes once its file or folder is gone and no run used it for a day. $out is in "
       "vesk-run in your runtime folder (XDG_RUNTIME_DIR) when you have one of your own, else in Run in Vesk's "
       "support folder; only you can write there, and never in /tmp. python3 -m $name reads each dot as a package: a.b.py runs module b of a package a.",
       Kind{Kind::CommandMap{}},
       [](const VeskSettings& s) { return stringMap(s.runCommands); }}, shownElsewhere());
  add({"run.off", SettingsPane::run, "", "Not run",
       "Languages, by id, or \".ext\"s that get no ▶.",
       std::nullopt,
       list("Add a language or .ext"),
       [](const VeskSettings& s) { return strings(s.runOff); }}, shownElsewhere());
  // The only row of its pane, in the empty group, so groups() returns one unnamed group holding
  // it.
  add({"code.languageServers", SettingsPane::languages, "", "Use language servers",
       "They power Go to Definition, errors and suggestions. Off, Vesk searches the files instead.",
       "They start when you look at a file for a moment, and stop after 10 minutes unused. Some servers run a "
       "project's build scripts, as building it would.",
       toggle(),
       [](const VeskSettings& s) { return JSONValue(s.languageServers); }});
  add({"explorer.autoReveal", SettingsPane::files, "Explorer", "Follow the open file",
       "Reveal the file you're looking at in the explorer.",
       std::nullopt,
       toggle(),
       [](const VeskSettings& s) { return JSONValue(s.explorerAutoReveal); }});
  add({"explorer.compactFolders", SettingsPane::files, "Explorer", "Compact folders",
       "Show a folder that only holds another folder on one row with it, like src/main/java.",
       std::nullopt,
       toggle(),
       [](const VeskSettings& s) { return JSONValue(s.explorerCompactFolders); }});
  add({"files.exclude", SettingsPane::files, "Explorer", "Hidden files",
       "Names or patterns hidden from the explorer and quick open.",
       std::nullopt,
       list("Add a name or pattern"),
       [](const VeskSettings& s) { return strings(s.filesExclude); }});
  add({"externalEditors", SettingsPane::files, "Opening Files", "External editors",
       "\"Open in External Editor\" uses the first of these that's installed.",
       std::nullopt,
       list("Add a command"),
       [](const VeskSettings& s) { return strings(s.externalEditors); }});
  return all;
}

}  // namespace

// Tries the panes in turn and compares the raw words exactly, capitals included: "yourVesk" is
// found, "yourvesk" or the title "Your Vesk" gives nothing. A pane missing from allCases() could
// not be made from its word.
std::optional<SettingsPane> SettingsPane::make(std::string_view rawValue) {
  for (SettingsPane pane : allCases()) {
    if (pane.rawValue() == rawValue) return pane;
  }
  return std::nullopt;
}

// The list is built once, on the first call, and the reference stays good for the life of the
// process. make() searches it, so a new pane has to be added here as well as in the three switches
// below.
const std::vector<SettingsPane>& SettingsPane::allCases() {
  static const std::vector<SettingsPane> cases = {general, agents,  terminal, editor, run,
                                                  languages, plugins, yourVesk, files,  keyboard};
  return cases;
}

// The inverse of make(). There is no default case, so a compiler can warn when a pane is added and
// not handled; the return after the switch covers a value outside the enum.
std::string_view SettingsPane::rawValue() const {
  switch (value) {
    case general: return "general";
    case agents: return "agents";
    case terminal: return "terminal";
    case editor: return "editor";
    case run: return "run";
    case languages: return "languages";
    case plugins: return "plugins";
    case yourVesk: return "yourVesk";
    case files: return "files";
    case keyboard: return "keyboard";
  }
  return "general";
}

// The text for people, kept apart from the raw word so that it can be reworded without changing
// what make() accepts.
std::string_view SettingsPane::title() const {
  switch (value) {
    case general: return "General";
    case agents: return "Agents";
    case terminal: return "Terminal";
    case editor: return "Editor";
    case run: return "Run";
    case languages: return "Languages";
    case plugins: return "Plugins";
    case yourVesk: return "Your Vesk";
    case files: return "Files";
    case keyboard: return "Keyboard";
  }
  return "General";
}

// These are names of SF Symbols, which the system looks up by exact spelling.
std::string_view SettingsPane::symbol() const {
  switch (value) {
    case general: return "gearshape";
    case agents: return "sparkles";
    case terminal: return "terminal";
    case editor: return "chevron.left.forwardslash.chevron.right";
    case run: return "play";
    case languages: return "curlybraces";
    case plugins: return "puzzlepiece.extension";
    case yourVesk: return "wand.and.stars";
    case files: return "folder";
    case keyboard: return "keyboard";
  }
  return "gearshape";
}

// Returns nothing for a kind that has no fixed options, which is different from an empty list: a
// Choice or Menu without options gives the latter. The result is a copy, so changing it leaves the
// definition as it was.
std::optional<std::vector<SettingDefinition::Option>> SettingDefinition::Kind::choices() const {
  if (const auto* choice = std::get_if<Choice>(&held)) return choice->options;
  if (const auto* menu = std::get_if<Menu>(&held)) {
    std::vector<Option> options;
    // Appends group after group, so the order of the menu survives while the borders between its
    // groups are lost.
    for (const auto& group : menu->groups) options.insert(options.end(), group.begin(), group.end());
    return options;
  }
  return std::nullopt;
}

// Joins the two with a single space, so the explanation must end its own sentence. For
// terminal.keepRunning the seam reads "comes back to them. They stop when you close their tab."
std::string SettingDefinition::fullExplanation() const {
  return note ? explanation + " " + *note : explanation;
}

// Matches exactly and returns nothing for an unknown word, so the caller decides what an
// unreadable state means; it is not taken for ready.
std::optional<MacModelState> MacModelState::make(std::string_view rawValue) {
  for (MacModelState state : allCases()) {
    if (state.rawValue() == rawValue) return state;
  }
  return std::nullopt;
}

// A state has to be listed here for make() to find it.
const std::vector<MacModelState>& MacModelState::allCases() {
  static const std::vector<MacModelState> cases = {ready, cantRun, turnedOff, gettingReady, unavailable};
  return cases;
}

// Each word equals its enumerator's name. The last return is reached only by a value outside the
// enum.
std::string_view MacModelState::rawValue() const {
  switch (value) {
    case ready: return "ready";
    case cantRun: return "cantRun";
    case turnedOff: return "turnedOff";
    case gettingReady: return "gettingReady";
    case unavailable: return "unavailable";
  }
  return "ready";
}

// No message means there is nothing to tell: ready returns nothing. The other four each give their
// own cause and then the same two consequences, titles from the first prompt and search by the
// typed words.
std::optional<std::string> MacModelState::message() const {
  switch (value) {
    case ready: return std::nullopt;
    case cantRun:
      return "This Mac can't run Apple Intelligence, so titles come from your first prompt, and search finds only "
             "the words you type.";
    case turnedOff:
      return "Apple Intelligence is off on this Mac. Until you turn it on, titles come from your first prompt, and "
             "search finds only the words you type.";
    case gettingReady:
      return "Apple Intelligence is still getting ready on this Mac. Vesk starts using it when it's done. Until "
             "then, titles come from your first prompt, and search finds only the words you type.";
    case unavailable:
      return "Apple Intelligence isn't working on this Mac right now. Until it is, titles come from your first "
             "prompt, and search finds only the words you type.";
  }
  return std::nullopt;
}

namespace SettingsSchema {

namespace {

// A static inside a function is made on first use, so the lock exists even if a caller runs during
// the program's static initialisation. The two functions that touch the plugin list both take it.
std::mutex& pluginLock() {
  static std::mutex lock;
  return lock;
}

// Hands out the shared list itself, so the reference may be used only while pluginLock() is held
// and must not be kept afterwards.
std::vector<SettingDefinition>& pluginList() {
  static std::vector<SettingDefinition> list;
  return list;
}

}  // namespace

// Runs built() on the first call, once even if several threads arrive together, and never changes
// the result, so reading it needs no lock. Plugin definitions are not in it; they come from
// pluginDefinitions().
const std::vector<SettingDefinition>& all() {
  static const std::vector<SettingDefinition> catalog = built();
  return catalog;
}

// Sorts one pane's definitions into named groups, copying each. Groups stand in the order their
// names first appear, and rows keep their order even when other panes' rows lie between them. The
// built-in general pane gives "", Appearance, Open Elsewhere, Your Vesk, Updates. It works on any
// list passed in, and a pane without visible rows gives an empty result.
std::vector<Group> groups(SettingsPane pane, const std::vector<SettingDefinition>& definitions) {
  std::vector<Group> result;
  for (const auto& definition : definitions) {
    // Skipping comes before the search for a group, so a group whose rows are all shown elsewhere
    // never appears as an empty heading. It also keeps equal names apart: Appearance of the
    // terminal pane never meets Appearance of the editor.
    if (definition.pane != pane || definition.shownElsewhere) continue;
    // Looked up afresh for each definition, because the push_back below can move the vector and
    // leave an earlier iterator dangling.
    auto group = std::find_if(result.begin(), result.end(), [&](const Group& g) { return g.name == definition.group; });
    if (group == result.end()) {
      // A new group starts with the definition that named it, so no group in the result is empty.
      result.push_back(Group{definition.group, {definition}});
    } else {
      group->settings.push_back(definition);
    }
  }
  return result;
}

// Returns a copy, made before the guard lets go of the lock. A reference would let a caller read
// the list while replacePluginDefinitions() swaps it. The copy doesn't follow later replacements.
std::vector<SettingDefinition> pluginDefinitions() {
  std::lock_guard<std::mutex> guard(pluginLock());
  return pluginList();
}

// Replaces the whole list and merges nothing, so an empty vector clears it.
void replacePluginDefinitions(std::vector<SettingDefinition> definitions) {
  std::lock_guard<std::mutex> guard(pluginLock());
  // The swap leaves the old definitions in the parameter, which outlives the guard. They are
  // destroyed after the lock is released, so the lock is held only briefly and nothing run by
  // their destructors can wait on it.
  pluginList().swap(definitions);
}

}  // namespace SettingsSchema

}  // namespace vesk
