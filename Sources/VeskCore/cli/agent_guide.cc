/*
 * Holds one constant Markdown text, compiled into the program, and hands out a reference to it. No
 * file is read and no state of the running app goes into it, so each call gives the same bytes.
 * The text teaches an agent the `vesk` command by task, with commands in fenced blocks and what
 * they do or print beside them. Nothing here ties those examples to the code that parses words or
 * prints answers, so a changed command, option or answer has to be carried into the text by hand.
 */
#include "VeskCore/cli/agent_guide.h"

namespace vesk::AgentGuide {

const std::string& markdown() {
  // A raw string literal: it ends only at a closing parenthesis followed by the word guide and a
  // double quote, so quotes, parentheses, backquotes and backslashes inside stand for themselves
  // and need no escaping. An escape such as backslash-n would be printed as two characters. Line
  // breaks and leading spaces are part of the text, so indenting it like code would change the
  // Markdown. The heading starts right after the opening parenthesis to avoid an empty first line,
  // and the closing one follows the last sentence directly, which leaves out the final line feed.
  static const std::string text = R"guide(# Vesk, for agents

Vesk is the workspace the user is watching. Terminals, files and web previews are equal items in one tab and
pane system, and all of it can be driven with the `vesk` command. Use it to put your work in front of the user
instead of describing where it is.

## Am I inside Vesk?

Terminals launched by Vesk set `VESK_SOCKET` (the control socket path), `VESK_WORKSPACE` (the workspace's id) and
`VESK_ITEM_ID` (this terminal's item id). Without `VESK_ITEM_ID` you are not in a Vesk terminal; `vesk ping` still
tells whether the app runs.

```sh
echo "$VESK_ITEM_ID"                  # this terminal's item id; empty outside Vesk
vesk ping                             # prints pong when Vesk is running
```

## Show the user your work

```sh
vesk open report.md                   # floats the file over your terminal as a peek
vesk open report.md --split right     # beside your terminal, as a tab
vesk open report.md --tab             # as a tab in the current group
vesk open src/app.swift:42            # jumps to line 42
vesk open slides.key                  # office, iWork, PDF, image and video files preview
vesk preview localhost:3000 --split right   # a local address with its port, beside you
vesk preview ./dist/index.html        # local HTML, reloaded when the file changes
vesk reveal src/components            # expands and selects it in the file tree
```

From a Vesk terminal a plain `open` shows a peek that doesn't take the keyboard and can be promoted to a tab with
one button: prefer it for what you made, and use `--split` or `--tab` only when asked to keep something open.
Outside a Vesk terminal `open` makes a tab in the workspace whose folder has the file, and `--peek` forces a peek.

`--wait` returns once the user closes the file after saving. Vesk's terminals set `EDITOR=vesk-edit`, which
behaves the same, so `git commit` and Claude Code's Ctrl-G open a peek over the session (unless the shell sets
`EDITOR` itself). Never use `--wait` for something you are only showing.

Files already open are focused instead of opened twice, unless `--split`. Open viewers follow changes on disk,
so there is no need to reopen a file after editing it.

## Dev servers

Don't start a project's dev server in the background. Each workspace has a list of starts, shown under Start in
the window's toolbar, each in a terminal of its own that outlives your session:

```sh
vesk start list                       # the workspace's starts and their states
vesk start web                        # starts web, or finds it running; waits and prints its address
vesk start logs web --lines 100       # its last 100 lines of output
vesk start restart web                # stops and starts it again
vesk start guesses                    # starts Vesk guesses from the project's files
vesk start add web "pnpm dev" --folder apps/web   # adds one; the folder defaults to where you are
```

With only one start the name can be left out. Then `vesk preview` of its address and `vesk web shot` show the
result.

## Report status

The user sees your status on the tab, in the item list and on the workspace switcher, with a system notification
when they aren't looking at the terminal.

```sh
vesk notify working                   # you are busy
vesk notify needs-input --message "Use the staging database?"   # you are waiting on a question
vesk notify done --message "The report is ready."   # you finished
```

The item defaults to `VESK_ITEM_ID`; outside Vesk `notify` quietly does nothing, so it is safe in hooks and
scripts. For Claude Code, Codex and Grok, `vesk hook <agent>` reads the hook payload and does this, and also
records the session id so that a relaunch resumes exactly that conversation; `vesk hooks <agent>` prints the
configuration to add.

## Terminals

```sh
vesk term --cwd ~/project --cmd "npm test" --split down   # a new terminal running a command, below
vesk items                            # every item: ids, kinds, status, titles
vesk send <item-id> "npm test" --enter   # types into a terminal and presses return
vesk read <item-id> --lines 40        # the last 40 lines of a terminal
vesk focus <item-id>                  # brings an item to the front
vesk close <item-id>                  # closes an item
```

## Workspaces

```sh
vesk workspace list                   # every workspace and its folders
vesk workspace new api --folder ~/api --folder ~/shared   # a workspace of two folders
vesk workspace switch api             # shows the workspace api
vesk workspace add-folder ~/docs      # adds a folder to this workspace
vesk workspace import team.code-workspace   # a workspace from an editor's workspace file
vesk workspace close api              # out of the sidebar; its agents stop, and resume when it is reopened
vesk recent                           # closed workspaces and folders used lately in an editor or by an agent
vesk recent open api                  # reopens one, by number, name or path
vesk window new api                   # the workspace in a window of its own
vesk window list                      # each window, its workspace, and which is in front
```

## Show what changed

```sh
vesk changes                          # files changed since the last commit
vesk changes --branch                 # everything since the branch left its base, uncommitted work included
vesk log                              # recent commits
vesk changes --commit HEAD~1          # the files of one commit
vesk diff src/app.ts --commit HEAD~1  # one file in that commit
vesk diff src/app.ts --branch         # one file since the branch left its base
vesk turns                            # recent turns of all agents
vesk changes --turn latest            # the files of the latest turn
vesk diff src/app.ts --turn latest    # one file in that turn
vesk git                              # each repository's branch, and commits to pull and push
vesk remote connect gpu ~/project     # a workspace on a server: terminals, files, changes and search all work
vesk remote forward 3000              # reaches a server port from this Mac and prints the address
vesk notebook run report.ipynb        # runs every cell; --cell N for one, counting from 0
vesk notebook status report.ipynb     # how the run goes; results arrive in the file
vesk start list                       # the workspace's starts
vesk start web                        # starts web and prints its address
vesk activity                         # what every running agent is doing
vesk work                             # branches and worktrees besides this one
vesk conversations flaky login test   # past conversations of any agent, by what was said
vesk conversations read <session>     # prints a path to read; also open, reopen, hand
vesk web console --errors             # the page's errors; also network, shot, text, click, type, eval
vesk diff src/app.ts                  # floats one file's changes
vesk diff src/app.ts --tab            # the same, as a tab
```

After a commit, `vesk changes` is empty: use `--branch` or `--commit` and float the file that matters most. A merge
shows what it brought in compared with its first parent.

## Check your work

`vesk diagnostics` asks the language servers on this Mac. Without paths it checks the files changed since the last
commit and waits for an answer. It prints what compilers print, so the user can command-click it. `vesk languages`
says which servers Vesk can find, and `vesk languages add <id>` installs the addable ones into Vesk's own folder.

```sh
vesk diagnostics                      # errors and warnings in the files changed since the last commit
vesk diagnostics src/app.ts           # errors and warnings in one file
```

## Notes

The user can leave notes on lines of a file or a diff, on an element of a page, or on a spot or region of a
picture or PDF, and send them all to an agent at once. They arrive in the agent's input as one numbered message.
A note on something pointed at says where it is and names a picture of it with the place marked. Sent notes stay
listed, marked sent.

```sh
vesk review                           # the notes waiting to go
vesk review add src/app.ts:12-20 "This doesn't handle an empty list."   # a note on lines 12 to 20
vesk review send --to <item-id>       # all notes into that session's input, unsent
```

## Appearance and settings

```sh
vesk theme dark                       # light, dark or system
vesk theme                            # the theme showing now and every colour
vesk theme list --available           # themes that Cursor, VS Code and Ghostty on this Mac already have
vesk theme import "Tokyo Night" --use   # one of those, by name, put on at once
vesk theme import ~/Downloads/Harbor.itermcolors   # from a Ghostty, .itermcolors or VS Code .json file
vesk theme set terminal.background '#1e1e2e' editor.comment '#7f848e'   # colours of the theme showing now
vesk theme set accent pink            # accents: mac, blue, purple, pink, red, orange, yellow, green, graphite
vesk theme use "Vesk Pink Light" --for light   # a built-in theme for the light look
vesk theme new "My Night" --for dark   # a theme of your own, starting as a copy of the dark one
vesk theme rename "My Night" "Late Night"   # renames one of your themes
vesk web-dark on [<item-id>]          # forces dark on a web preview, PDF or office file
```

Change settings with `vesk settings`, never by editing a file; changes apply at once.

```sh
vesk settings                         # every setting and its value
vesk settings explain [<key>]         # what a setting does, its value, default and what it accepts
vesk settings get <key>               # one setting's value
vesk settings set <key> <value>       # for example: vesk settings set code.wordWrap on
vesk settings reset <key>             # back to the default
vesk settings open [<what>]           # a pane (general, agents, terminal, editor, languages, files, keyboard), a setting, a command or words to search
```

The agents Vesk offers are one list:

```sh
vesk agents                           # the agents Vesk offers, everywhere it offers them
vesk agents off codex                 # no longer offered; running sessions carry on
vesk agents on grok                   # offered again
vesk agents add Aider "aider --yes"   # an agent of your own, with its command
vesk agents remove Aider              # removes it; one of Vesk's own is only turned off
```

Keyboard shortcuts:

```sh
vesk keys                             # every command and its shortcut
vesk keys set splitDown cmd+shift+d   # a shortcut; chords look like cmd+k cmd+s
vesk keys unset toggleSidebar         # no shortcut
vesk keys reset splitDown             # back to the default
```

When someone asks about settings or shortcuts: run these, describe them plainly and change what is asked.

## Plugins

When someone wants Vesk to show or do something it doesn't, write a plugin. Panels, file viewers, sidebar
sections, status bar items, buttons above files, settings and languages all come from a plugin in a folder; you
write it and the person turns it on. `vesk plugin api` is the whole reference, including how to port a VS Code
extension.

```sh
vesk plugin new my-thing              # a working start in Vesk's plugin folder
vesk plugin validate my-thing         # what it adds and runs, without running it
vesk plugin test my-thing             # runs its tests
vesk plugin enable my-thing           # asks the person; an agent can't turn one on itself
vesk plugin reload                    # after editing; any change needs the person's yes again
vesk plugin import some.veskplugin    # or a .zip, a folder or a VS Code .vsix
vesk plugin export my-thing           # writes my-thing-1.0.0.veskplugin
vesk run my-thing.hello name=value    # runs one of its commands
```

Skills, hooks and MCP servers belong in your own plugin system. A Vesk plugin is for what a terminal can't draw,
and it can carry a part for Claude Code that is loaded only in Vesk's terminals.

## Change Vesk

When Vesk itself should be different and a setting, key or plugin wouldn't do it, change Vesk's own source. It is
a normal way, not a last resort. The person tries the result with one click, keeps it or goes back, and it stays
through updates because each change is one commit carrying their sentence.

```sh
vesk change start "show how long each agent has been working" --surface "tab bar"   # begins one change
# That prints where the source is. Work there.
vesk change build                     # errors in about 5 seconds
vesk change check                     # runs checks/<id>.sh against an invisible copy
vesk change look "vesk open README.md"   # a picture of that copy's window, after the commands
vesk change ready                     # commits it and builds their copy, a minute or two
vesk change list                      # every change
vesk change show <id>                 # one change
vesk change revise                    # reopens the newest
vesk change off <id>                  # builds a copy without it; on brings it back
vesk change drop                      # gives up the one being made
vesk change share <id>                # one .veskchange file, to hand to someone
vesk change import a.veskchange       # someone's change; it arrives off
```

Updates carry changes. When one can't be carried, you may be asked to mend it in a tab of your own:

```sh
vesk update repair <id>               # shows the old change, conflicts marked, and its diff
vesk update repaired                  # builds it, runs its check, and carries on
vesk update retire <id>               # the new version does it already
vesk update leave-out <id>            # it can't be done now, and it's kept
vesk change revise <id>               # a shared change from another version: what fits of its diff, conflicts marked
```

Keep the person's words as the sentence. `CHANGING.md` in the source tells the layout and what is off limits.
Write a check for every change: a change without one is marked as needing a look at updates and can't be
repaired by itself. Look at any on-screen change with `vesk change look` before calling it ready, and before
editing too. Open each file you edit with `vesk open` so the person can watch. You can build a copy but not
switch to one: the person presses Try It on the card on your tab, and you keep running through the switch. Don't
ask the person to run anything.

## Anything else

```sh
vesk commands                         # every action the user can trigger
vesk run splitRight                   # runs one by id
vesk layout                           # the pane tree as JSON
```

## Protocol

The command line is a thin client. The socket at `VESK_SOCKET` speaks newline-delimited JSON, one request and
one answer per line:

```json
{"id":"1","cmd":"open","args":{"path":"/Users/me/project/report.md","split":"right"}}
{"id":"1","ok":true,"result":{"item":"i-4k9x2m"}}
```

Add `--json` to any command to see the raw response.)guide";
  // The string is a function-local static, built on the first call; the language makes that safe
  // when several threads call at once, and it is never written afterwards. Returning a reference
  // avoids copying the whole guide. The reference stays good until static objects are destroyed at
  // exit, so a caller may keep it while the program runs but must not use it from a destructor
  // that could run later than that.
  return text;
}

}  // namespace vesk::AgentGuide
