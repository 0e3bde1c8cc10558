// The plugin guide: one fixed Markdown text for the agents that write plugins,
// with a complete example manifest inside it. Its numbers are the limits of
// plugin_limits.h and of the readers of plugin answers.
#include "VeskCore/plugins/plugin_guide.h"

namespace vesk::PluginGuide {

namespace {

// Up to and including the line that opens the JSON fence under "## The manifest".
constexpr const char* kOpening = R"guide(# Writing a Vesk plugin

A plugin adds what a terminal can't draw: panels, file viewers, sidebar sections, status bar items, buttons above
files, settings and languages. Skills, hooks and MCP servers stay with the agent; a plugin can carry those too, as
its Claude Code part. A plugin is a folder in `~/.config/vesk/plugins/<name>` holding `.vesk-plugin/plugin.json`,
and `vesk plugin new <name>` makes a working one to start from.

## How one gets to the person

1. `vesk plugin validate <name>` says what the plugin adds and what it runs, without running any of it. Fix every
   error it reports; the warnings are worth reading too.
2. `vesk plugin test <name>` runs its `test` command. Keep whatever a test writes in a temporary folder: writing in
   the plugin's own folder, even for a moment, changes the plugin, and that turns it off.
3. `vesk plugin enable <name>` puts a question on the person's screen, with what the plugin adds and every program
   it runs. **You can't turn a plugin on yourself, and you must not edit the approval file.**
4. After any edit the plugin stops working until the person approves it again. `vesk plugin reload` makes the app
   look at the folder once more.

`vesk plugin logs <name>` shows what its programs wrote to standard error. On an open panel, `vesk web` with
`console`, `text`, `shot`, `click` or `eval` and `--item <id>` works as it does on a web preview. Plugins can't be
managed from a server's terminal, and their commands can't be run there with `vesk run`.

## The manifest

```json
)guide";

// From the line that closes the fence to the end.
constexpr const char* kRest = R"guide(
```

Every field but `name`, `version` and `apiVersion` can be left out. The `name` is the folder's name: lowercase
letters, digits and dashes. Ids of commands, panels, sections and processes are short words of your choosing.

**commands** each do one thing: `exec` runs a program (its output shows as a toast unless `"show"` is `"none"`),
`terminal` types a line into a new terminal, `panel` shows one of the plugin's panels (`open` says where: `"tab"`,
`"peek"`, `"right"` or `"down"`), `ask` leaves words in the input of the agent the person is running, for them to
read and send, and `process` with `method` calls one of the plugin's background processes. Commands get the
palette, keyboard shortcuts and `vesk run`: the plugin's name, a dot and the command's id, then `name=value`
arguments, as in `vesk run drillpad.open id=42`. A `key` such as `"cmd+alt+h"` that is already taken stays with
whatever has it.

**Asking first:** `input` lists the questions asked before a command runs, each with `name`, `prompt`, `type`
(`"text"` or `"choice"`), `placeholder`, `default`, `options` and `optionsFrom`. Each answer becomes
`${args.name}`. A provider for options prints a list of strings, or an object whose `"items"` hold strings or
objects with `value`, `label`, `detail` and `symbol`. Esc runs nothing. Arguments already given, by a sidebar row,
a panel or `vesk run`, are not asked for again. `save` is `"front"` (the file in front) or `"all"` (every file with
unsaved edits), saved before the command runs; a file that changed on disk under unsaved edits stops the command,
with the reason.

**Filling in:** `${file}`, `${folder}`, `${line}`, `${selection}`, `${plugin}` (the plugin's folder: Vesk's
read-only copy of what the person approved, which is where it runs) and
`${args.name}` are replaced when a command runs, and a value that is missing is empty. In `exec` each stays one
argument, whatever it holds. In `terminal` each value is quoted for the shell of that terminal, so a file name with
spaces, quotes or a `$` stays one word: never put quotes of your own around a placeholder there, and the validator
refuses a line that does. Control characters are taken out of every value.

**Programs** are `bin/x` inside the plugin, or a name on the person's PATH. They run with the person's full access.
In a program, and in any word that names a place in the plugin, `${plugin}` (or `$VESK_PLUGIN_DIR`) stands only at
the start, followed by `/` and a plain path inside the plugin that isn't in `.git`, `node_modules`, `.venv` or a
`.DS_Store`; a program holds no other placeholder. The same holds for `${CLAUDE_PLUGIN_ROOT}` in the agent part.
A program line may name nothing else that could change unseen: any other variable (`$HOME`, `${X}`, `$(...)`),
another person's `~user`, a `../` that climbs out of the folder it runs in, a path a shell would expand (`*`, `{`)
and a full path among the plugins or into Vesk's support folder are refused. A server's `env` value may pass one of
the person's own variables on whole.
For a server's workspace they run on the server, after the plugin's folder is copied there, unless `where` is
`"mac"`. Their environment holds `VESK_PLUGIN_NAME`, `VESK_PLUGIN_DIR`, `VESK_PLUGIN_SETTINGS` (the settings as one
JSON object), `VESK_PLUGIN_ARGS` (the arguments as JSON), `VESK_PLUGIN_DATA` (a folder for their own files),
`VESK_WORKSPACE_FOLDER`, and `VESK_FILE` when a file is in front; a terminal command gets all of them but the
settings. Never write inside the plugin folder: everything in it, `.git`, `node_modules`, `.venv` and caches
included, is part of what the person approves, and any change there turns the plugin off until they approve it
again. Keep caches and state in `VESK_PLUGIN_DATA`; Python runs with `PYTHONDONTWRITEBYTECODE=1`, so it writes no
`__pycache__` beside your code. When a command ends or passes its `timeout` (in seconds), whatever
it left running is stopped.

**sidebar** and **statusBar** fill themselves from a `provider`: `exec`, a program that prints JSON, or `process`
and `method`. A section's answer is an object whose `"items"` list holds rows with `id`, `title`, `detail`,
`symbol`, `tooltip`, `path` (a file a click opens), `command` (one of this plugin's commands, run on a click),
`args` and `children`. A row needs a string `title`, and rows nest at most 12 levels deep. A status item's answer
is an object with `text`, `symbol`, `tooltip`, `command` and `args`; without a `text` the item hides. Providers run
when their section or item is first shown, after each of this plugin's commands, and on `refresh`: `every` (at
least 30 seconds, and only while the app is in front) and `onSave`. `vesk plugin update <name> sidebar|status <id>
<json>` sets what they show from outside. Symbols are SF Symbols names. A row's `color` and `symbolColor` take a
colour name (red, orange, yellow, green, mint, teal, cyan, blue, indigo, purple, pink, brown, gray, accent) or
`"#rrggbb"`. A row may have its own `menu` of right-click entries (`title`, `command`, `symbol`); a section's
`menu` goes on every row, before the row's own. A menu entry runs its command with the row's `args`, plus `path`
and `title` when those are missing. A section's answer, and then a status item's:

```json
{"items": [{"id": "two-sum", "title": "Two Sum", "detail": "easy", "symbol": "checkmark.circle", "color": "green",
            "command": "open", "args": {"id": "two-sum"},
            "children": [{"id": "tests", "title": "3 tests", "path": "drillpad/two_sum_test.py"}]}]}
```

```json
{"text": "12", "symbol": "flame", "tooltip": "12 days in a row", "command": "open", "args": {"id": "daily"}}
```

`refresh` also takes `onFrontFile` and `onFileChange`: the provider runs again when another file comes to the front,
or when files of the workspace change, at most every 3 seconds. Never write into the workspace from a provider that
refreshes on changes; it would wake itself up again and again.

**fileMarks** put marks beside files in the explorer. The provider prints an object whose `"files"` member maps
paths to marks (`badge`, `color`, `tooltip`), or whose `"items"` list holds marks with a `path`. Paths are absolute
or inside the workspace's first folder. A badge is one or two characters, and a mark needs a badge or a colour.
`vesk plugin update <name> marks <id> <json>` sets them from outside.

```json
{"files": {"drillpad/two_sum.py": {"badge": "✓", "color": "green", "tooltip": "Accepted"}}}
```

**highlights** are matched by the app itself, one line at a time and only on the lines on screen. `pattern` is an
ICU regular expression as `NSRegularExpression` reads it, and `group` colours one group of it instead of the whole
match. `${settings.key}` in a pattern is that setting's value as plain text, and a list setting becomes `(?:A|B)`.
`onlyInComments` keeps it to comments. Lines over 2,000 characters aren't coloured. A pattern gets 2 ms a line, and
one that takes longer is turned off for that file; `validate` refuses a pattern that is
slow on a line of 2000 characters, lines made of the pattern's own characters among them. Where several highlights
match, the first listed wins. Give `background` some transparency, as in `"#ffcc0040"`, so the selection still shows.

**Nothing runs while the person types, scrolls or reads a terminal.** There are no events for those, on purpose.

**settings** have a `type`: `"toggle"`, `"choice"` (with `options`, each a `value` and a `label`), `"number"`
(`min`, `max`, `step`), `"text"` or `"list"` (both with a `placeholder`), and an optional `default`. They're shown in
Settings and in `vesk settings` as `plugin.<name>.<key>`, and programs get them in `VESK_PLUGIN_SETTINGS`.

**languages** add a language, or extend one the app knows by using its id: `id`, `name`, `extensions` (without
dots), `fileNames`, `interpreters`, `aliases`, `grammar` (a scope), `comment` with `line` and `block`, and `server`
with `commands` (each a program and its arguments; the first one found runs), `rootMarkers`, `installHint` and
`languageID`. **grammars** give `scope`, `path` (a file inside the plugin) and `injectTo`; any TextMate grammar
works, in JSON or property-list form. The app already colours 231 languages without plugins, so look before adding
one.

**processes** are started on demand and stopped after `idleMinutes` without a call (10 unless given). They speak one
JSON object per line: requests with `"id"`, `"method"` and `"params"` on standard input, answers with the same
`"id"` and a `"result"` or an `"error"` on standard output. A process may send `{"method": "refresh"}` and
`{"method": "event", "params": {"name": ..., "data": ...}}` to reach its panels; panels get events at most every
16 ms, and of several with the same name only the latest. A line may be up to 8 MB. A process that ends by itself 3
times in 5 minutes isn't started again until it changes or is turned off and on, and one that says nothing on
standard output for a call's whole timeout is stopped. With `events` it is told of `frontFile`, `openFiles`,
`saved` and `filesChanged` (gathered for half a second, up to 1,000 paths, with `more` counting the rest); a newly
started process hears `frontFile` and `openFiles` first. It must exit when its standard input closes.

```text
→ {"id": 1, "method": "problems", "params": {}}
← {"id": 1, "result": {"items": [{"id": "two-sum", "title": "Two Sum"}]}}
← {"method": "event", "params": {"name": "progress", "data": {"done": 3, "of": 5}}}
```

**viewers** open files in a panel: `panel`, `patterns`, `priority` and `writes`. With `"default"` matching files
open in the panel, with a button for the text; `"option"` keeps the text first and the panel a click away. With
`writes` the panel may replace the file it shows.

**agent.claude** is a folder the Claude Code agent loads as a plugin of its own, in the app's terminals only; `"."`
is the plugin's own folder. Skills go in `skills/<name>/SKILL.md`; Codex and Grok find them through
`vesk --skill`. Its hooks, MCP and LSP servers, monitors and the shell lines of its commands and skills are shown to
the person with every other program the plugin runs, and so are the commands of its `bin` folder (which the agent
puts first on its PATH), its commands, skills, subagents and output styles. A part Vesk can't show (a key of
`.claude-plugin/plugin.json` it doesn't know, a `settings.json`) keeps the plugin from being approved.

**Dependencies:** a `package.json` with dependencies needs a `package-lock.json` beside it. The app installs them
with npm's clean install, install scripts switched off, when the plugin is turned on; installing them changes
`node_modules`, which is part of what's approved like everything else in the folder.

**vesk** in the manifest is the range of Vesk versions the plugin works with, such as `">=0.1.0 <2"`, and
`apiVersion` the plugin interface it was written for (1). After an update, `vesk plugin verify` checks every plugin
against the new build again, including that its grammars compile.

## Panels

A panel is a page from the plugin's folder, shown in a sandboxed tab with storage of its own. Only scripts from the
plugin's own files run: no inline script and no `eval`. It reaches the network only at its `allow.network`
addresses (such as `https://api.example.com` or `wss://*.example.com`), and it can't navigate anywhere else.
It follows light and dark by itself. `fetch` also needs CORS on the server, so calls to most sites belong in a
process or a program.

```ts
interface Vesk {
  context(): Promise<{
    plugin: string; panel: string; version: string; apiVersion: number; theme: "light" | "dark";
    args: Record<string, unknown>; file?: string; folder?: string; settings: Record<string, unknown>;
  }>;
  ask(text: string): Promise<void>;                                           // allow.agent
  quote(text: string, source?: string): Promise<void>;                        // allow.agent
  run(command: string, args?: Record<string, unknown>): Promise<unknown>;    // allow.commands
  call(process: string, method: string, params?: unknown): Promise<unknown>; // allow.processes
  open(path: string, line?: number): Promise<void>;                           // allow.openFiles
  read(encoding?: "utf8" | "base64"): Promise<string>;                        // a viewer: its file
  write(text: string): Promise<void>;                                         // a viewer with writes
  comment(text: string, line?: number): Promise<void>;                        // allow.agent
  setSetting(key: string, value: unknown): Promise<void>;                     // this plugin's settings
  files(): Promise<{ front?: string; open: string[] }>;                       // allow.editor
  setTitle(title: string): void;
  on(event: string, handler: (data: unknown) => void): void;                  // process and editor events
}
// reached as window.vesk
```

Asking for anything not declared rejects with a message saying what to declare.

## Porting a VS Code extension

When only a name is known, find the extension in a public registry of editor extensions:

```sh
curl -s 'https://open-vsx.org/api/-/search?query=toml&size=5'   # publisher, name and description of each
curl -s 'https://open-vsx.org/api/<publisher>/<name>'            # version, license, repository, files.download, files.sha256
```

For an extension found only on Microsoft's marketplace, read its source from its repository. Stop if the licence
doesn't allow a port. A .vsix is a zip: unpack it in a temporary folder and read it, and never run anything in it.

- **Only languages and grammars:** `vesk plugin import extension.vsix` makes the plugin by itself.
- **A language with tooling:** import it, then add `server` with an `installHint` that says how to get the server.
- **Heavy UI:** rewrite it against this interface. Tree views become `sidebar`, webviews `panels`, status bar items
  `statusBar`, code lenses and editor title actions `fileButtons`, commands `commands`, configuration `settings`,
  decorations `highlights`, file decorations `fileMarks`, input boxes and quick picks a command's `input`, context
  menus `menu`, and editor and save events a process's `events` or a provider's `refresh`.
- **Skills, MCP servers or hooks:** those belong to the agent; bring them as a Claude Code part at most.

## Handing it to someone

`vesk plugin export my-thing` writes `my-thing-1.0.0.veskplugin`. Opening that file, or `vesk plugin import` with
it, brings the plugin in turned off, for the person to approve. What a lockfile rebuilds, `.env` files, the
plugin's settings and its panels' storage stay out of it. The file is a zip of `vesk-package.json` and `plugin/`;
it proves that the file arrived whole, not who made it. Import also takes a folder, a .zip of one and a .vsix.

There is no VS Code API here, and no way to run an extension's code unchanged.

**Always say what a port dropped, in the plugin's `README.md`, and never ask for a password or cookie in the
agent.**)guide";

}  // namespace

// A whole JSON document by itself, without a line break at its end, which markdown() relies on.
// The guide's prose quotes it: "vesk run drillpad.open id=42" needs the plugin's name, the command
// "open" and its input "id", and the sample rows and process lines use "open" and the method
// "problems". Renaming any of these here means changing the text around it too. In the raw string
// a backslash is kept as written, so \\d reaches the JSON reader as two characters before the d,
// and the pattern it yields holds \d.
const std::string& exampleManifest() {
  static const std::string text = R"json({
  "name": "drillpad",
  "title": "DrillPad",
  "version": "1.0.0",
  "description": "Problems, tests and submissions, beside your agent.",
  "apiVersion": 1,
  "vesk": ">=0.1.0 <2",
  "test": ["bin/test"],
  "commands": [
    {"id": "refresh", "title": "Refresh Problems", "category": "DrillPad", "process": "cli", "method": "refresh"},
    {"id": "open", "title": "Open Problem", "category": "DrillPad", "panel": "problem", "open": "right",
      "input": [{"name": "id", "prompt": "Problem number or name"}]},
    {"id": "test", "title": "Run Tests", "category": "DrillPad", "terminal": "bin/dp test ${file}", "save": "front"},
    {"id": "submit", "title": "Submit", "category": "DrillPad", "exec": ["bin/dp", "submit", "${file}"],
      "show": "toast", "timeout": 60},
    {"id": "hint", "title": "Hint", "category": "DrillPad", "key": "cmd+alt+h",
      "ask": "Give me a hint for ${file}, without the answer."}
  ],
  "settings": [
    {"key": "language", "title": "Language", "explanation": "What solutions are written in.", "type": "choice",
      "options": [{"value": "python3", "label": "Python"}, {"value": "rust", "label": "Rust"}], "default": "python3"}
  ],
  "panels": [
    {"id": "problem", "title": "Problem", "entry": "panel/index.html", "symbol": "doc.text",
      "allow": {"network": ["https://api.drillpad.dev"], "commands": ["test", "submit"], "processes": ["cli"],
                "agent": true, "openFiles": true}}
  ],
  "sidebar": [
    {"id": "problems", "title": "Problems", "provider": {"process": "cli", "method": "problems"},
      "refresh": {"every": 600}, "emptyText": "Nothing here yet.",
      "buttons": [{"title": "Refresh", "symbol": "arrow.clockwise", "command": "refresh"}],
      "menu": [{"title": "Show Problem", "symbol": "doc.text", "command": "open"}]}
  ],
  "statusBar": [
    {"id": "streak", "symbol": "flame", "command": "open", "provider": {"exec": ["bin/dp", "streak"]},
      "refresh": {"every": 3600}}
  ],
  "fileButtons": [
    {"title": "Test", "symbol": "play", "patterns": ["drillpad/**/*.py"], "command": "test"}
  ],
  "highlights": [
    {"pattern": "drillpad #\\d+", "files": ["drillpad/**"], "color": "orange", "onlyInComments": true}
  ],
  "fileMarks": [
    {"id": "solved", "provider": {"process": "cli", "method": "solved"}, "refresh": {"onFileChange": true}}
  ],
  "processes": [
    {"id": "cli", "exec": ["bin/server"], "idleMinutes": 10, "events": ["frontFile"]}
  ],
  "agent": {"claude": "."}
})json";
  // The string is built on the first call and lives until the program ends, so the reference can
  // be kept and later calls cost nothing. C++ makes that first initialisation run once even when
  // several threads call together.
  return text;
}

// The order and the line breaks at the two seams make the fence come out right. kOpening ends with
// a line break after the line that opens the fence, the manifest starts with its brace and ends
// with one, and kRest starts with a line break, so the closing fence gets a line of its own.
// Dropping that first break would put the fence behind the last brace and leave the rest of the
// guide inside the code block. Taking the manifest from exampleManifest() keeps the guide's
// example and the one handed out separately the same text.
const std::string& markdown() {
  static const std::string text = std::string(kOpening) + exampleManifest() + kRest;
  // Joined once, on the first call, and shared by reference afterwards. Building it initialises
  // the manifest's own static first, and since exampleManifest() never calls back here, neither
  // can wait on the other.
  return text;
}

}  // namespace vesk::PluginGuide
