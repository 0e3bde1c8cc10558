// Each command family: words to the exact request (id aside), local action or refusal.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include "VeskCore/cli/agent_guide.h"
#include "VeskCore/cli/cli_parser.h"
#include "parse_outcome.h"
#include "VeskCore/plugins/plugin_guide.h"
#include "support/temp_dir.h"
#include "support/expected_error.h"

namespace vesk::CLIParser {
namespace command_families_test {
namespace {

using namespace cases;



// Reads the HOME of the process that runs the tests, for the row that expands ~. A missing
// variable gives an empty string, because a std::string can't be built from a null pointer. That
// row holds as long as plainEnvironment uses the same folder for ~.
std::string home() {
  const char* h = std::getenv("HOME");
  return h ? h : "";
}

// The environment stands for a call from item i-1 with /w as its working folder. The id goes out
// as source with add-folder, remove-folder and start, while the other requests in this table leave
// it out, so an added or a dropped source breaks a row. Folder and file words are resolved against
// /w, docs to /w/docs and ../x to /x; names of workspaces are passed on as typed.
TEST(CommandFamilies, WorkspacesWindowsRecentImportAndStarts) {
  // Refusals come in two sizes. A missing or unknown word after workspace prints this text for the
  // whole family, while a known one that lacks its argument, such as switch, prints a line of its
  // own. A word too many is named instead: rename takes a new name and an optional workspace, so
  // in rename a b c it is c that is unexpected. close works without a name, delete doesn't.
  const std::string workspaceUsage =
      "refused: usage: vesk workspace list | switch <name> | new <name> [--folder DIR ...] | add-folder <DIR> | "
      "remove-folder <DIR> | import <file.code-workspace> | rename <new-name> [<workspace>] | delete <name> | "
      "close [<name>]";
  // window has no default, unlike recent, which lists when given nothing more. new may name a
  // workspace or not, and sends empty args without one. focus and close send their word as window
  // whether it looks like a window id (w-2) or a workspace name (api), so telling the two apart is
  // left to the receiver of the request.
  const std::string windowUsage =
      "refused: usage: vesk window list | new [<workspace>] | focus <window-or-workspace> | close "
      "<window-or-workspace>";
  // A place goes through as typed unless it is written as a path: 2 and api stay as they are, ./x
  // becomes /w/x and .. becomes /. The number is sent as a string, not as an integer. open and
  // remove need exactly one word and otherwise answer with this text, whereas list and clear
  // ignore whatever follows them.
  const std::string recentUsage = "refused: usage: vesk recent [list] | open <n|name|path> | remove <n|name|path> | clear";
  const std::string startUsage =
      "refused: usage: vesk start [<name>] | list | status [<name>] | stop [<name>] | restart [<name>] | logs "
      "[<name>] [--lines N] | add <name> \"<command>\" [--folder DIR] | remove <name> | guesses   (the "
      "workspace's dev servers and scripts, each in a terminal of its own)";
  // Goes into the expected JSON of the row with two folders. That row also fixes an order:
  // --folder ~/api --folder=~/shared sends shared first, because words written with = are
  // collected ahead of the two-word form, not in the order typed.
  const std::string h = home();
  // import sends dryRun in every request, false when the option is missing, and editor just when
  // one is named. The option may stand on either side of the editor and be repeated. emacs isn't
  // among the editors in the usage text and is still passed on: the name isn't checked here, but a
  // second one is refused.
  expectCases(
      {
          {{"workspace"}, workspaceUsage},
          {{"workspace", "bogus"}, workspaceUsage},
          {{"workspace", "list"}, R"({"args":{},"cmd":"workspace.list"})"},
          {{"workspace", "list", "extra"}, "refused: Unexpected argument: extra"},
          {{"workspace", "switch", "api"}, R"({"args":{"name":"api"},"cmd":"workspace.switch"})"},
          {{"workspace", "switch"}, "refused: usage: vesk workspace switch <name>"},
          {{"workspace", "new", "api", "--folder", "~/api", "--folder=~/shared"},
           R"({"args":{"folders":[")" + h + R"(/shared",")" + h + R"(/api"],"name":"api"},"cmd":"workspace.new"})"},
          {{"workspace", "new", "api"}, R"({"args":{"folders":[],"name":"api"},"cmd":"workspace.new"})"},
          {{"workspace", "new", "--folder"}, "refused: --folder needs a value"},
          {{"workspace", "new", "--folder", "x"}, "refused: usage: vesk workspace new <name> [--folder DIR ...]"},
          {{"workspace", "add-folder", "docs"},
           R"({"args":{"folder":"/w/docs","source":"i-1"},"cmd":"workspace.add-folder"})"},
          {{"workspace", "remove-folder", "../x"},
           R"({"args":{"folder":"/x","source":"i-1"},"cmd":"workspace.remove-folder"})"},
          {{"workspace", "remove-folder"}, "refused: usage: vesk workspace remove-folder <DIR>"},
          {{"workspace", "import", "team.code-workspace"},
           R"({"args":{"file":"/w/team.code-workspace"},"cmd":"workspace.import"})"},
          {{"workspace", "import"}, "refused: usage: vesk workspace import <file.code-workspace>"},
          {{"workspace", "rename", "Api"}, R"({"args":{"name":"Api"},"cmd":"workspace.rename"})"},
          {{"workspace", "rename", "Api", "old"}, R"({"args":{"name":"Api","workspace":"old"},"cmd":"workspace.rename"})"},
          {{"workspace", "rename"}, "refused: usage: vesk workspace rename <new-name> [<workspace>]"},
          {{"workspace", "rename", "a", "b", "c"}, "refused: Unexpected argument: c"},
          {{"workspace", "delete", "api"}, R"({"args":{"name":"api"},"cmd":"workspace.delete"})"},
          {{"workspace", "delete"}, "refused: usage: vesk workspace delete <name>"},
          {{"workspace", "close"}, R"({"args":{},"cmd":"workspace.close"})"},
          {{"workspace", "close", "api"}, R"({"args":{"name":"api"},"cmd":"workspace.close"})"},

          {{"window"}, windowUsage},
          {{"window", "open"}, windowUsage},
          {{"window", "list"}, R"({"args":{},"cmd":"window.list"})"},
          {{"window", "new"}, R"({"args":{},"cmd":"window.new"})"},
          {{"window", "new", "api"}, R"({"args":{"workspace":"api"},"cmd":"window.new"})"},
          {{"window", "focus", "w-2"}, R"({"args":{"window":"w-2"},"cmd":"window.focus"})"},
          {{"window", "close", "api"}, R"({"args":{"window":"api"},"cmd":"window.close"})"},
          {{"window", "focus"}, "refused: usage: vesk window focus <window-or-workspace>"},
          {{"window", "close"}, "refused: usage: vesk window close <window-or-workspace>"},

          {{"recent"}, R"({"args":{},"cmd":"recent.list"})"},
          {{"recent", "list", "--all"}, R"({"args":{},"cmd":"recent.list"})"},
          {{"recent", "open", "2"}, R"({"args":{"place":"2"},"cmd":"recent.open"})"},
          {{"recent", "open", "api"}, R"({"args":{"place":"api"},"cmd":"recent.open"})"},
          {{"recent", "open", "./x"}, R"({"args":{"place":"/w/x"},"cmd":"recent.open"})"},
          {{"recent", "remove", ".."}, R"({"args":{"place":"/"},"cmd":"recent.remove"})"},
          {{"recent", "open", "a", "b"}, recentUsage},
          {{"recent", "remove"}, recentUsage},
          {{"recent", "clear", "now"}, R"({"args":{},"cmd":"recent.clear"})"},
          {{"recent", "forget"}, recentUsage},

          {{"import"}, R"({"args":{"dryRun":false},"cmd":"import.editor"})"},
          {{"import", "--dry-run"}, R"({"args":{"dryRun":true},"cmd":"import.editor"})"},
          {{"import", "--dry-run", "cursor", "--dry-run"}, R"({"args":{"dryRun":true,"editor":"cursor"},"cmd":"import.editor"})"},
          {{"import", "emacs"}, R"({"args":{"dryRun":false,"editor":"emacs"},"cmd":"import.editor"})"},
          {{"import", "cursor", "code"}, "refused: usage: vesk import [cursor | code | windsurf] [--dry-run]"},

          {{"start"}, R"({"args":{"folder":"/w","source":"i-1"},"cmd":"start"})"},
          {{"start", "web"}, R"({"args":{"folder":"/w","name":"web","source":"i-1"},"cmd":"start"})"},
          {{"start", "list"}, R"({"args":{"action":"list","folder":"/w","source":"i-1"},"cmd":"start"})"},
          {{"start", "logs", "web", "--lines", "100"},
           R"({"args":{"action":"logs","folder":"/w","lines":100,"name":"web","source":"i-1"},"cmd":"start"})"},
          {{"start", "add", "web", "pnpm dev", "--folder", "apps/web"},
           R"({"args":{"action":"add","command":"pnpm dev","folder":"/w/apps/web","name":"web","source":"i-1"},"cmd":"start"})"},
          {{"start", "remove", "web"}, R"({"args":{"action":"remove","folder":"/w","name":"web","source":"i-1"},"cmd":"start"})"},
          {{"start", "add", "web"}, startUsage},
          {{"start", "remove"}, startUsage},
          {{"start", "logs", "web", "--lines", "0"}, startUsage},
          {{"start", "logs", "--lines", "x"}, startUsage},
          {{"start", "web", "extra", "--lines", "0"}, "refused: Unexpected argument: extra"},
          {{"start", "web", "--folder"}, "refused: --folder needs a value"},
      },
      plainEnvironment("i-1"));
}

// The first table runs as item i-1 and the last one with no item, so review.add carries a source
// in the first and none in the second. The families differ in how they treat a word too many:
// changes, diff, log and review send name it, while git, work, turns, worktree and review clear
// answer with their usage text.
TEST(CommandFamilies, GitChangesAndReview) {
  // --branch and --commit turn the request into changes.branch and changes.commit, while --turn
  // stays with changes as an argument. Two choices at once are refused with this text, unless
  // there is also a surplus word. That is reported first, so changes --branch --turn latest x
  // names x.
  const std::string changesUsage = "refused: usage: vesk changes [--branch | --commit <rev> | --turn <id|latest>]";
  // diff sends one command for every choice and puts the choice in args: branch as true, commit
  // and turn with their values. Options may come before the path, so --tab src/a.ts works and sets
  // mode to tab. As with changes, the surplus word b in diff a b --branch --turn t is reported
  // ahead of the clash between the two options.
  const std::string diffUsage =
      "refused: usage: vesk diff <path> [--tab] [--branch | --commit <rev> | --turn <id|latest>]";
  const std::string reviewUsage =
      "refused: usage: vesk review [add <path>[:line[-line]] <text> | remove <id> | clear | send [--to <item-id>]]";
  // log checks --limit before it looks for surplus words: --limit=0 x complains about the limit,
  // the reverse of the order in changes and diff. ten and 0 get the same message, as neither is a
  // number above 0. worktree sends the command worktree.add with the branch and the source, and
  // review without a word is review.list.
  expectCases(
      {
          {{"changes"}, R"({"args":{},"cmd":"changes"})"},
          {{"changes", "--turn", "latest"}, R"({"args":{"turn":"latest"},"cmd":"changes"})"},
          {{"changes", "--branch"}, R"({"args":{},"cmd":"changes.branch"})"},
          {{"changes", "--commit=HEAD~1"}, R"({"args":{"commit":"HEAD~1"},"cmd":"changes.commit"})"},
          {{"changes", "--branch", "--commit", "HEAD"}, changesUsage},
          {{"changes", "--branch", "--turn", "latest", "x"}, "refused: Unexpected argument: x"},
          {{"diff", "--tab", "src/a.ts"}, R"({"args":{"mode":"tab","path":"/w/src/a.ts"},"cmd":"diff"})"},
          {{"diff", "a.ts", "--branch"}, R"({"args":{"branch":true,"path":"/w/a.ts"},"cmd":"diff"})"},
          {{"diff", "a.ts", "--turn", "t1"}, R"({"args":{"path":"/w/a.ts","turn":"t1"},"cmd":"diff"})"},
          {{"diff", "a.ts", "--commit", "HEAD~1"}, R"({"args":{"commit":"HEAD~1","path":"/w/a.ts"},"cmd":"diff"})"},
          {{"diff"}, diffUsage},
          {{"diff", "--tab"}, diffUsage},
          {{"diff", "a", "--branch", "--turn", "t"}, diffUsage},
          {{"diff", "a", "b", "--branch", "--turn", "t"}, "refused: Unexpected argument: b"},
          {{"log"}, R"({"args":{},"cmd":"log"})"},
          {{"log", "--limit", "5"}, R"({"args":{"limit":5},"cmd":"log"})"},
          {{"log", "--limit", "0"}, "refused: --limit must be a positive number"},
          {{"log", "--limit=ten"}, "refused: --limit must be a positive number"},
          {{"log", "--limit=0", "x"}, "refused: --limit must be a positive number"},
          {{"log", "x"}, "refused: Unexpected argument: x"},
          {{"git"}, R"({"args":{},"cmd":"git"})"},
          {{"git", "x"}, "refused: usage: vesk git"},
          {{"work"}, R"({"args":{},"cmd":"work"})"},
          {{"work", "x"}, "refused: usage: vesk work   (branches and worktrees besides this one, in plain terms)"},
          {{"turns"}, R"({"args":{},"cmd":"turns"})"},
          {{"turns", "x"}, "refused: usage: vesk turns"},
          {{"worktree", "feat"}, R"({"args":{"branch":"feat","source":"i-1"},"cmd":"worktree.add"})"},
          {{"worktree", "a", "b"},
           "refused: usage: vesk worktree <branch>   (a second checkout, as a workspace, for another agent)"},
          {{"worktree"}, "refused: usage: vesk worktree <branch>   (a second checkout, as a workspace, for another agent)"},
          {{"review"}, R"({"args":{},"cmd":"review.list"})"},
          {{"review", "add", "src/app.ts:12-20", "This", "doesn't", "handle", "an", "empty", "list"},
           R"({"args":{"lastLine":20,"line":12,"path":"/w/src/app.ts","source":"i-1","text":"This doesn't handle an empty list"},"cmd":"review.add"})"},
          {{"review", "add", "src/app.ts:12", "note"},
           R"({"args":{"line":12,"path":"/w/src/app.ts","source":"i-1","text":"note"},"cmd":"review.add"})"},
          {{"review", "add", "a:b:3-4", "x"},
           R"({"args":{"lastLine":4,"line":3,"path":"/w/a:b","source":"i-1","text":"x"},"cmd":"review.add"})"},
          {{"review", "add", "a.ts:1-99999999999999999999", "x"},
           R"({"args":{"lastLine":1,"line":1,"path":"/w/a.ts","source":"i-1","text":"x"},"cmd":"review.add"})"},
          {{"review", "add", "notes.md", "look", "here"},
           R"({"args":{"path":"/w/notes.md","source":"i-1","text":"look here"},"cmd":"review.add"})"},
          {{"review", "add", "src/app.ts"}, reviewUsage},
          {{"review", "remove", "c-1"}, R"({"args":{"id":"c-1"},"cmd":"review.remove"})"},
          {{"review", "remove"}, reviewUsage},
          {{"review", "clear"}, R"({"args":{},"cmd":"review.clear"})"},
          {{"review", "clear", "now"}, reviewUsage},
          {{"review", "send"}, R"({"args":{},"cmd":"review.send"})"},
          {{"review", "send", "--to", "i-1"}, R"({"args":{"item":"i-1"},"cmd":"review.send"})"},
          {{"review", "send", "x"}, "refused: Unexpected argument: x"},
          {{"review", "edit"}, reviewUsage},
      },
      plainEnvironment("i-1"));
  // A file whose exact name holds the range is that file, with no lines.
  expectCases({{{"review", "add", "app.ts:12-20", "x"},
                R"({"args":{"path":"/w/app.ts:12-20","text":"x"},"cmd":"review.add"})"}},
              plainEnvironment(std::nullopt, {"/w/app.ts:12-20"}));
}

TEST(CommandFamilies, SettingsKeysAndThemes) {
  // explain works with or without a key, but get needs one and reset exactly one. set takes the
  // key and joins what follows with spaces, so set a b c sends "b c" as the value and a value with
  // spaces can go unquoted. open joins its words the same way under what, and leaves what out when
  // there are none.
  const std::string settingsUsage =
      "refused: usage: vesk settings [explain [<key>] | get <key> | set <key> <value> | reset <key> | open [<pane, "
      "setting, command or words>]]";
  // keys alone sends commands, the same request as vesk commands, and keys list is refused. set
  // joins the words after the command into one key, which is how a shortcut of two strokes is
  // given: cmd+k cmd+s becomes a single string with a space. unset and reset name a command, not a
  // key.
  const std::string keysUsage =
      "refused: usage: vesk keys [set <command> <key> | unset <command> | reset <command>]   (keys look like "
      "cmd+shift+p, or cmd+k cmd+s)";
  // The mode words are matched by case, so dark works and Dark is refused. They send the command
  // theme with a mode, while theme alone and theme show both send theme.show. After a mode a
  // further word brings this text, but after show it is named as unexpected. for and from are sent
  // when given and left out otherwise; available in list and use in import go out either way, as
  // false when the option is missing.
  const std::string themeUsage =
      "refused: usage: vesk theme                      (the theme showing now, and its colors)\n"
      "       vesk theme light|dark|system\n"
      "       vesk theme list [--available]   (yours and Vesk's, or ones this Mac's other apps have)\n"
      "       vesk theme use <name> [--for dark|light|high-contrast-dark|high-contrast-light]\n"
      "       vesk theme import <file or available name> [--use]\n"
      "       vesk theme set <color> <#hex> [<color> <#hex> ...]   (on the theme showing now; accent takes a Mac "
      "accent name)\n"
      "       vesk theme new <name> [--from <theme>] [--for dark|light|high-contrast-dark|high-contrast-light]\n"
      "                                       (a theme of your own, starting as a copy, put on at once)\n"
      "       vesk theme rename <name> <new name>\n"
      "       vesk theme delete <name>";
  // theme set reads its words in pairs and doesn't treat them as options, so --x y sets a color
  // named --x. The pairs end up in one object keyed by color, and a repeated color keeps its last
  // value: accent pink accent red sends just red. No words at all, or one without a partner, is
  // refused with the usage text. In theme list a second --available counts as unexpected, where
  // import accepts a repeated --dry-run.
  expectCases(
      {
          {{"settings"}, R"({"args":{},"cmd":"settings.list"})"},
          {{"settings", "explain"}, R"({"args":{},"cmd":"settings.explain"})"},
          {{"settings", "explain", "code.wordWrap"}, R"({"args":{"key":"code.wordWrap"},"cmd":"settings.explain"})"},
          {{"settings", "explain", "a", "b"}, settingsUsage},
          {{"settings", "get", "a"}, R"({"args":{"key":"a"},"cmd":"settings.get"})"},
          {{"settings", "get"}, settingsUsage},
          {{"settings", "set", "code.wordWrap", "on"}, R"({"args":{"key":"code.wordWrap","value":"on"},"cmd":"settings.set"})"},
          {{"settings", "set", "a", "b", "c"}, R"({"args":{"key":"a","value":"b c"},"cmd":"settings.set"})"},
          {{"settings", "set", "a"}, settingsUsage},
          {{"settings", "reset", "a"}, R"({"args":{"key":"a"},"cmd":"settings.reset"})"},
          {{"settings", "reset", "a", "b"}, settingsUsage},
          {{"settings", "open"}, R"({"args":{},"cmd":"settings.open"})"},
          {{"settings", "open", "general", "keyboard"}, R"({"args":{"what":"general keyboard"},"cmd":"settings.open"})"},
          {{"settings", "show"}, settingsUsage},

          {{"keys"}, R"({"args":{},"cmd":"commands"})"},
          {{"keys", "set", "splitDown", "cmd+k", "cmd+s"},
           R"({"args":{"command":"splitDown","key":"cmd+k cmd+s"},"cmd":"keys.set"})"},
          {{"keys", "set", "splitDown"}, keysUsage},
          {{"keys", "unset", "toggleSidebar"}, R"({"args":{"command":"toggleSidebar"},"cmd":"keys.unset"})"},
          {{"keys", "unset"}, keysUsage},
          {{"keys", "reset", "a"}, R"({"args":{"command":"a"},"cmd":"keys.reset"})"},
          {{"keys", "reset", "a", "b"}, keysUsage},
          {{"keys", "list"}, keysUsage},

          {{"theme"}, R"({"args":{},"cmd":"theme.show"})"},
          {{"theme", "dark"}, R"({"args":{"mode":"dark"},"cmd":"theme"})"},
          {{"theme", "system"}, R"({"args":{"mode":"system"},"cmd":"theme"})"},
          {{"theme", "dark", "now"}, themeUsage},
          {{"theme", "Dark"}, themeUsage},
          {{"theme", "show"}, R"({"args":{},"cmd":"theme.show"})"},
          {{"theme", "show", "x"}, "refused: Unexpected argument: x"},
          {{"theme", "list"}, R"({"args":{"available":false},"cmd":"theme.list"})"},
          {{"theme", "list", "--available"}, R"({"args":{"available":true},"cmd":"theme.list"})"},
          {{"theme", "list", "--available", "--available"}, "refused: Unexpected argument: --available"},
          {{"theme", "use", "Vesk Pink Light", "--for", "light"},
           R"({"args":{"for":"light","name":"Vesk Pink Light"},"cmd":"theme.use"})"},
          {{"theme", "use"}, themeUsage},
          {{"theme", "use", "x", "--for"}, "refused: --for needs a value"},
          {{"theme", "import", "Monokai"}, R"({"args":{"name":"Monokai","use":false},"cmd":"theme.import"})"},
          {{"theme", "import"}, themeUsage},
          {{"theme", "set", "accent", "pink", "editor.comment", "#7f848e"},
           R"({"args":{"colors":{"accent":"pink","editor.comment":"#7f848e"}},"cmd":"theme.set"})"},
          {{"theme", "set", "accent", "pink", "accent", "red"}, R"({"args":{"colors":{"accent":"red"}},"cmd":"theme.set"})"},
          {{"theme", "set", "--x", "y"}, R"({"args":{"colors":{"--x":"y"}},"cmd":"theme.set"})"},
          {{"theme", "set", "accent"}, themeUsage},
          {{"theme", "set"}, themeUsage},
          {{"theme", "new", "Mine", "--from", "Dark", "--for=dark"},
           R"({"args":{"for":"dark","from":"Dark","name":"Mine"},"cmd":"theme.new"})"},
          {{"theme", "new"}, themeUsage},
          {{"theme", "rename", "a", "b"}, R"({"args":{"name":"a","to":"b"},"cmd":"theme.rename"})"},
          {{"theme", "rename", "a"}, themeUsage},
          {{"theme", "delete", "a"}, R"({"args":{"name":"a"},"cmd":"theme.delete"})"},
          {{"theme", "delete", "a", "b"}, "refused: Unexpected argument: b"},
          {{"theme", "paint"}, themeUsage},
      },
      plainEnvironment());
}

// import sends a path when the word names a file on disk, and otherwise a name exactly as typed,
// with no folder added. Both rows have the .itermcolors ending, so it is the file's presence and
// not its ending that decides.
TEST(CommandFamilies, ThemeImportLooksAtThisMachinesDisk) {
  test::TempDir dir;
  std::string file = dir.path().string() + "/Harbor.itermcolors";
  // The unnamed stream is closed at the end of this statement, so the file is complete on disk
  // before the parser looks.
  std::ofstream(file) << "<plist/>";
  Environment env = plainEnvironment();
  env.cwd = dir.path().string();
  // The environment's own file test is not what decides: only the disk is.
  env.fileExists = [](const std::string&) { return false; };
  expectCases(
      {
          {{"theme", "import", "./Harbor.itermcolors", "--use"},
           R"({"args":{"path":")" + file + R"(","use":true},"cmd":"theme.import"})"},
          {{"theme", "import", "Missing.itermcolors"}, R"({"args":{"name":"Missing.itermcolors","use":false},"cmd":"theme.import"})"},
      },
      env);
}

// Three kinds of outcome meet here. JSON is a request for the app; text such as plugin new
// my-thing '~/p' is a local action; print and refused carry text. In the action form an optional
// value stands in quotes when given and as - when missing, so plugin verify ends in - and plugin
// verify p --tests has 'p'. The usage texts lack the refused prefix used in the other tests
// because change and update also print theirs as help.
TEST(CommandFamilies, PluginsChangesAndUpdates) {
  // Paths and folders for the plugin actions stay as typed here (~/p, ./p, dist), whereas change
  // and update make theirs absolute. plugins is taken as plugin, and install as import. The word
  // after plugin has to be the subcommand: with --dir x in front of new the whole is refused. A
  // missing argument brings this text, a surplus word after list or new is named, and enable lets
  // the unneeded --to x pass.
  const std::string pluginUsage =
      "usage: vesk plugin                     (what's installed, and what's on)\n"
      "       vesk plugin new <name> [--dir DIR]\n"
      "       vesk plugin validate <folder|name>   (what it adds and runs, without running it)\n"
      "       vesk plugin test <folder|name>\n"
      "       vesk plugin import <file> [--dir DIR]   (a .veskplugin, a .zip, a folder or a .vsix: it arrives off)\n"
      "       vesk plugin export <name> [--to FILE|DIR]   (one .veskplugin file, to hand to someone)\n"
      "       vesk plugin enable <name>      (asks the person using Vesk)\n"
      "       vesk plugin disable <name> | remove <name>\n"
      "       vesk plugin reload [<name>]    (reads the folder again, with no restart)\n"
      "       vesk plugin verify [<name>] [--tests]   (every plugin against this build)\n"
      "       vesk plugin logs <name>        (what its programs printed to stderr)\n"
      "       vesk plugin update <name> sidebar|status|marks <id> <json>   (what a section, item or file marks show)\n"
      "       vesk plugin post <name>[.<panel>] <event> [<json>]   (tells its open panels)\n"
      "       vesk plugin api                (the manifest and panel API, for writing one)";
  // Options are tied to their command: --json goes with list, --no-build with off, --surface with
  // start. In the rows that use them elsewhere they bring this text, as does --surface without a
  // value, while a plain word too many is named. off without the option is a build. share gets /w,
  // the working folder, when no file is given, and otherwise the absolute path. No word, --help or
  // -h prints the text; an unknown word refuses with it.
  const std::string changeUsage =
      "usage: vesk change start \"<sentence>\" [--surface NAME]   (begins one change, in the person's words)\n"
      "       vesk change build                  (after each edit: errors, in about 5 seconds)\n"
      "       vesk change check                  (runs checks/<id>.sh against an invisible copy)\n"
      "       vesk change look [\"<commands>\"]    (a picture of that invisible copy's window, after your commands)\n"
      "       vesk change ready                  (commits it and builds the copy they'll try)\n"
      "       vesk change revise [<id>]          (reopens the newest change, or one that's off)\n"
      "       vesk change drop                   (gives up the one being made)\n"
      "       vesk change list | status | show <id>\n"
      "       vesk change off <id> | on <id>     (builds a copy without it, or with it)\n"
      "       vesk change share <id> [<file>]    (one .veskchange file, to hand to someone)\n"
      "       vesk change import <file>          (someone's .veskchange: it arrives off)\n"
      "Only the person can switch to a copy, with a click in the app. See `vesk --skill`.";
  // An option that belongs to another update command brings this text, as with status --feed, but
  // an unknown one is named: status --bogus. That differs from change, where list --bogus gets the
  // usage text. prepare without a file shows two spaces before the -, since the empty path is
  // printed between them. A file is made absolute, Vesk.zip to /w/Vesk.zip, while the feed address
  // is kept as typed.
  const std::string updateUsage =
      "usage: vesk update                     (where an update stands)\n"
      "       vesk update check [--feed URL]  (asks for a new release, and gets it ready if there is one)\n"
      "       vesk update prepare [<Vesk.app|Vesk.zip>] [--notes TEXT]   (gets a new release ready, from a file;\n"
      "                                       without one, the update that waits or was stopped)\n"
      "       vesk update repair <id>         (the old change in these files, conflicts marked, and its diff)\n"
      "       vesk update repaired            (builds it, runs its check, and carries on)\n"
      "       vesk update retire <id>         (the new version does this already)\n"
      "       vesk update leave-out <id>      (it can't be done now, and it's kept)\n"
      "Installing is one click in the app, once everything's ready. Nothing here switches anything.";
  // The last word of plugin update and plugin post is decoded before sending, so it travels as
  // JSON and not as a string: {"text":"ok"} goes out as an object and [1,2] as a list. Text that
  // doesn't decode is quoted back in the refusal. post can do without data, update can't do
  // without a value. The surface word is checked as well: panel is refused even when the id and
  // the value are there.
  expectCases(
      {
          {{"plugin"}, R"({"args":{},"cmd":"plugin.list"})"},
          {{"plugins"}, R"({"args":{},"cmd":"plugin.list"})"},
          {{"plugin", "list", "extra"}, "refused: Unexpected argument: extra"},
          {{"plugin", "api"}, "print: " + PluginGuide::markdown()},
          {{"plugin", "new", "my-thing", "--dir", "~/p"}, "plugin new my-thing '~/p'"},
          {{"plugin", "new"}, "refused: " + pluginUsage},
          {{"plugin", "new", "a", "b"}, "refused: Unexpected argument: b"},
          {{"plugin", "validate", "my-thing"}, "plugin validate my-thing"},
          {{"plugin", "test", "./p"}, "plugin test ./p"},
          {{"plugin", "install", "a.veskplugin"}, "plugin import a.veskplugin -"},
          {{"plugin", "import", "x.vsix", "--dir=out"}, "plugin import x.vsix 'out'"},
          {{"plugin", "export", "my-thing", "--to", "dist"}, "plugin export my-thing 'dist'"},
          {{"plugin", "verify"}, "plugin verify -"},
          {{"plugin", "verify", "p", "--tests"}, "plugin verify 'p' tests"},
          {{"plugin", "enable", "my-thing", "--to", "x"}, R"({"args":{"name":"my-thing"},"cmd":"plugin.enable"})"},
          {{"plugin", "disable", "p"}, R"({"args":{"name":"p"},"cmd":"plugin.disable"})"},
          {{"plugin", "remove", "p"}, R"({"args":{"name":"p"},"cmd":"plugin.remove"})"},
          {{"plugin", "logs", "p"}, R"({"args":{"name":"p"},"cmd":"plugin.logs"})"},
          {{"plugin", "logs"}, "refused: " + pluginUsage},
          {{"plugin", "reload"}, R"({"args":{},"cmd":"plugin.reload"})"},
          {{"plugin", "reload", "p"}, R"({"args":{"name":"p"},"cmd":"plugin.reload"})"},
          {{"plugin", "update", "p", "status", "s1", R"({"text":"ok"})"},
           R"({"args":{"id":"s1","name":"p","surface":"status","value":{"text":"ok"}},"cmd":"plugin.update"})"},
          {{"plugin", "update", "p", "panel", "s1", "{}"}, "refused: " + pluginUsage},
          {{"plugin", "update", "p", "panel"}, "refused: " + pluginUsage},
          {{"plugin", "update", "p", "marks", "m"}, "refused: " + pluginUsage},
          {{"plugin", "update", "p", "status", "s1", "nope"}, "refused: That isn't JSON: nope"},
          {{"plugin", "post", "p.panel", "refresh"}, R"({"args":{"event":"refresh","name":"p.panel"},"cmd":"plugin.post"})"},
          {{"plugin", "post", "p", "e", "[1,2]"}, R"({"args":{"data":[1,2],"event":"e","name":"p"},"cmd":"plugin.post"})"},
          {{"plugin", "post", "p", "e", "{"}, "refused: That isn't JSON: {"},
          {{"plugin", "post", "p"}, "refused: " + pluginUsage},
          {{"plugin", "--dir", "x", "new", "p"}, "refused: " + pluginUsage},
          {{"plugin", "share"}, "refused: " + pluginUsage},

          {{"change"}, "print: " + changeUsage},
          {{"change", "--help"}, "print: " + changeUsage},
          {{"change", "list", "-h"}, "print: " + changeUsage},
          {{"change", "bogus"}, "refused: " + changeUsage},
          {{"change", "start", "show how long each agent has been working", "--surface", "tab bar"},
           "change start 'show how long each agent has been working' 'tab bar'"},
          {{"change", "start"}, "refused: " + changeUsage},
          {{"change", "build"}, "change build"},
          // A missing word or an option a command does not take: the usage text; a word too many is named.
          {{"change", "build", "now"}, "refused: Unexpected argument: now"},
          {{"change", "status", "--json"}, "refused: " + changeUsage},
          {{"change", "show", "c1", "--json"}, "refused: " + changeUsage},
          {{"change", "drop", "--no-build"}, "refused: " + changeUsage},
          {{"change", "on", "c1", "--no-build"}, "refused: " + changeUsage},
          {{"change", "list", "--bogus"}, "refused: " + changeUsage},
          {{"change", "check", "--surface", "tab bar"}, "refused: " + changeUsage},
          {{"change", "start", "a sentence", "--surface"}, "refused: " + changeUsage},
          {{"change", "start", "a sentence", "another"}, "refused: Unexpected argument: another"},
          {{"change", "look", "ls", "pwd"}, "refused: Unexpected argument: pwd"},
          {{"change", "revise", "c1", "c2"}, "refused: Unexpected argument: c2"},
          {{"change", "share", "c1", "a", "b"}, "refused: Unexpected argument: b"},
          {{"change", "show", "c1", "c2"}, "refused: Unexpected argument: c2"},
          {{"change", "import", "a.veskchange", "--no-build"}, "refused: " + changeUsage},
          {{"change", "off", "--no-build"}, "refused: " + changeUsage},
          {{"change", "check"}, "change check"},
          {{"change", "ready"}, "change ready"},
          {{"change", "status"}, "change status"},
          {{"change", "drop"}, "change drop"},
          {{"change", "look"}, "change look -"},
          {{"change", "look", "vesk open a"}, "change look 'vesk open a'"},
          {{"change", "list"}, "change list"},
          {{"change", "list", "--json"}, "change list json"},
          {{"change", "show", "c1"}, "change show c1"},
          {{"change", "show"}, "refused: " + changeUsage},
          {{"change", "on", "c1"}, "change on c1"},
          {{"change", "off", "c1"}, "change off c1 build"},
          {{"change", "off", "c1", "--no-build"}, "change off c1 no-build"},
          {{"change", "revise"}, "change revise -"},
          {{"change", "revise", "c1"}, "change revise 'c1'"},
          {{"change", "share", "c1"}, "change share c1 /w"},
          {{"change", "share", "c1", "out/c1.veskchange"}, "change share c1 /w/out/c1.veskchange"},
          {{"change", "share"}, "refused: " + changeUsage},
          {{"change", "import", "a.veskchange"}, "change import /w/a.veskchange"},
          {{"change", "import"}, "refused: " + changeUsage},

          {{"update"}, "update status"},
          {{"update", "status"}, "update status"},
          {{"update", "status", "extra", "words"}, "refused: Unexpected argument: extra"},
          {{"update", "status", "--bogus"}, "refused: Unexpected argument: --bogus"},
          {{"update", "status", "--feed", "https://example.org/feed.json"}, "refused: " + updateUsage},
          {{"update", "check", "--notes", "Faster"}, "refused: " + updateUsage},
          {{"update", "retire", "c1", "--feed=x"}, "refused: " + updateUsage},
          {{"update", "-h"}, "print: " + updateUsage},
          {{"update", "check", "--help"}, "print: " + updateUsage},
          {{"update", "check"}, "update check -"},
          {{"update", "check", "--feed=https://example.org/feed.json"}, "update check 'https://example.org/feed.json'"},
          {{"update", "check", "x"}, "refused: Unexpected argument: x"},
          {{"update", "prepare", "Vesk.zip", "--notes", "Faster"}, "update prepare /w/Vesk.zip 'Faster'"},
          {{"update", "prepare"}, "update prepare  -"},
          {{"update", "prepare", "a.zip", "b.zip"}, "refused: Unexpected argument: b.zip"},
          {{"update", "repair", "c1"}, "update repair c1"},
          {{"update", "retire", "c1"}, "update retire c1"},
          {{"update", "leave-out", "c1"}, "update leave-out c1"},
          {{"update", "leave-out"}, "refused: " + updateUsage},
          {{"update", "repaired"}, "update repaired"},
          {{"update", "repaired", "x"}, "refused: Unexpected argument: x"},
          {{"update", "install"}, "refused: " + updateUsage},
      },
      plainEnvironment());
}

// Tolerance for extra words differs by command and is pinned row by row. ping, layout, commands,
// perf and report ignore them; quit, languages add and web-dark refuse with their usage;
// diagnostics takes each as another path. tree looks for --on-screen right after the command, so
// tree x --on-screen sends empty args.
TEST(CommandFamilies, OtherAppCommands) {
  // Each argument after the command id is split at its first =, so a=b=c gives a the value b=c,
  // and e= gives an empty value. A repeated name keeps the last value, which is "again" in the row
  // here. A word without = or with nothing before it is refused with this text. With no pairs the
  // inner args object is left out altogether.
  const std::string runUsage = "refused: usage: vesk run <command-id> [name=value ...]   (see vesk commands)";
  // With status, --cell brings this text; it goes with run. Cells count from 0, so 0 is valid and
  // -1 is not, unlike the --lines and --limit counts that start at 1. When a surplus word and a
  // bad cell meet, as in run report.ipynb x --cell -1, the word is reported. Without --cell the
  // request has no cell field, and input needs its text.
  const std::string notebookUsage =
      "refused: usage: vesk notebook status|interrupt|restart|stop <path> | run <path> [--cell N] | input <path> "
      "<text>   (cells count from 0; results go in the file)";
  // The target comes from --item and not from the environment: that holds i-1, yet web shot sends
  // empty args. errors, failed and lines are sent when given and otherwise left out. click needs a
  // selector, and type a selector and a text; a missing word, an unknown one or a --lines of 0
  // brings this text, while a surplus word after shot is named.
  const std::string webUsage =
      "refused: usage: vesk web console [--errors] [--lines N] | network [--failed] [--lines N] | shot | text | "
      "click <selector> | type <selector> <text> | eval <script>   (all take --item <id>)";
  // Some options are sent either way and some just when given. report has open as false without
  // --open, but title is absent without --title. web-dark turns on and off into true and false and
  // adds an item when one follows, taken from the words and not from the environment. diagnostics
  // makes each path absolute and leaves paths out when there are none.
  expectCases(
      {
          {{"ping", "now"}, R"({"args":{},"cmd":"ping"})"},
          {{"quit"}, R"({"args":{},"cmd":"quit"})"},
          {{"quit", "now"}, "refused: usage: vesk quit"},
          {{"layout", "x"}, R"({"args":{},"cmd":"layout"})"},
          {{"commands", "--all"}, R"({"args":{},"cmd":"commands"})"},
          {{"tree"}, R"({"args":{},"cmd":"tree"})"},
          {{"tree", "--on-screen"}, R"({"args":{"onScreen":true},"cmd":"tree"})"},
          {{"tree", "x", "--on-screen"}, R"({"args":{},"cmd":"tree"})"},
          {{"perf"}, R"({"args":{},"cmd":"perf"})"},
          {{"perf", "open-file", "x"}, R"({"args":{"measure":"open-file"},"cmd":"perf"})"},
          {{"run", "splitRight"}, R"({"args":{"command":"splitRight","source":"i-1"},"cmd":"run"})"},
          {{"run", "my-thing.hello", "name=value", "a=b=c", "e=", "name=again"},
           R"({"args":{"args":{"a":"b=c","e":"","name":"again"},"command":"my-thing.hello","source":"i-1"},"cmd":"run"})"},
          {{"run"}, runUsage},
          {{"run", "x", "=y"}, runUsage},
          {{"run", "x", "y"}, runUsage},
          {{"report"}, R"({"args":{"open":false},"cmd":"report"})"},
          {{"report", "--title", "Crash", "extra"}, R"({"args":{"open":false,"title":"Crash"},"cmd":"report"})"},
          {{"report", "--open"}, R"({"args":{"open":true},"cmd":"report"})"},
          {{"diagnostics"}, R"({"args":{},"cmd":"diagnostics"})"},
          {{"diagnostics", "a.ts", "b.ts"}, R"({"args":{"paths":["/w/a.ts","/w/b.ts"]},"cmd":"diagnostics"})"},
          {{"diagnostics", "--all"}, "refused: Unexpected argument: --all"},
          {{"languages"}, R"({"args":{},"cmd":"languages"})"},
          {{"languages", "add", "rust"}, R"({"args":{"id":"rust"},"cmd":"languages.add"})"},
          {{"languages", "add"}, "refused: usage: vesk languages add <id>"},
          {{"languages", "add", "a", "b"}, "refused: usage: vesk languages add <id>"},
          {{"languages", "list"}, "refused: usage: vesk languages [add <id>]"},
          {{"notebook", "run", "report.ipynb", "--cell", "0"},
           R"({"args":{"cell":0,"path":"/w/report.ipynb"},"cmd":"notebook.run"})"},
          {{"notebook", "run", "report.ipynb"}, R"({"args":{"path":"/w/report.ipynb"},"cmd":"notebook.run"})"},
          {{"notebook", "stop", "n.ipynb"}, R"({"args":{"path":"/w/n.ipynb"},"cmd":"notebook.stop"})"},
          {{"notebook", "input", "n.ipynb", "42"}, R"({"args":{"path":"/w/n.ipynb","text":"42"},"cmd":"notebook.input"})"},
          {{"notebook", "status", "report.ipynb", "--cell", "1"}, notebookUsage},
          {{"notebook", "run", "report.ipynb", "--cell", "-1"}, notebookUsage},
          {{"notebook", "run", "report.ipynb", "x", "--cell", "-1"}, "refused: Unexpected argument: x"},
          {{"notebook", "input", "report.ipynb"}, notebookUsage},
          {{"notebook", "open", "report.ipynb"}, notebookUsage},
          {{"notebook", "run"}, notebookUsage},
          {{"web", "console", "--errors", "--lines", "40"}, R"({"args":{"errors":true,"lines":40},"cmd":"web.console"})"},
          {{"web", "network", "--failed", "--item", "i-3"}, R"({"args":{"failed":true,"item":"i-3"},"cmd":"web.network"})"},
          {{"web", "shot"}, R"({"args":{},"cmd":"web.shot"})"},
          {{"web", "text", "--item=i-2"}, R"({"args":{"item":"i-2"},"cmd":"web.text"})"},
          {{"web", "click", "#go"}, R"({"args":{"selector":"#go"},"cmd":"web.click"})"},
          {{"web", "type", "input", "hello"}, R"({"args":{"selector":"input","text":"hello"},"cmd":"web.type"})"},
          {{"web", "eval", "1+1"}, R"({"args":{"script":"1+1"},"cmd":"web.eval"})"},
          {{"web", "click"}, webUsage},
          {{"web", "type", "input"}, webUsage},
          {{"web"}, webUsage},
          {{"web", "scroll"}, webUsage},
          {{"web", "console", "--lines", "0"}, webUsage},
          {{"web", "scroll", "--lines", "x"}, webUsage},
          {{"web", "shot", "x"}, "refused: Unexpected argument: x"},
          {{"web-dark", "on"}, R"({"args":{"on":true},"cmd":"web-dark"})"},
          {{"web-dark", "off", "i-1"}, R"({"args":{"item":"i-1","on":false},"cmd":"web-dark"})"},
          {{"web-dark", "maybe"}, "refused: usage: vesk web-dark on|off [<item-id>]"},
          {{"web-dark", "on", "a", "b"}, "refused: usage: vesk web-dark on|off [<item-id>]"},
          {{"web-dark"}, "refused: usage: vesk web-dark on|off [<item-id>]"},
      },
      plainEnvironment("i-1"));
}

// The request names don't follow one rule. Many of these words change their first dash to a dot,
// dev-plugin-answer to dev.plugin-answer, but blocked-link, press, compose, editor, hover and
// click keep dev- as typed, so the exact form matters in each row. Several hooks join the words
// after the action with spaces, and dev-settings sends the joined text three times, as command,
// key and value.
TEST(CommandFamilies, TestHooks) {
  auto usage = [](const std::string& word, const std::string& shape) {
    return "refused: usage: vesk " + word + " " + shape + "   (test copies only)";
  };
  // dev-drag cuts its word at the commas and drops pieces that are empty or no number:
  // 10,,20,x,-3,.5 leaves 10, 20, -3 and 0.5, the first two for from and the others for to. Three
  // numbers are refused. In dev-compose the last word is the text, and --commit on its own serves
  // as both the option and the text. A wrong number is dropped where it is optional, as in
  // dev-palette --choose two, and refused where it is required, as in dev-plugin-colors.
  expectCases(
      {
          {{"dev-change", "3", "undo"}, R"({"args":{"action":"undo","row":3},"cmd":"dev.change"})"},
          {{"dev-change", "x"}, usage("dev-change", "<row> [undo|ask]")},
          {{"dev-change"}, usage("dev-change", "<row> [undo|ask]")},
          {{"dev-your-vesk", "open"}, R"({"args":{"action":"open"},"cmd":"dev.your-vesk"})"},
          {{"dev-your-vesk", "say", "a", "b"}, R"({"args":{"action":"say","value":"a b"},"cmd":"dev.your-vesk"})"},
          {{"dev-your-vesk"}, usage("dev-your-vesk", "<action> [<value>]")},
          {{"dev-settings", "set", "font", "size", "14"},
           R"({"args":{"action":"set","command":"font size 14","key":"font size 14","value":"font size 14"},"cmd":"dev.settings"})"},
          {{"dev-settings", "show"}, R"({"args":{"action":"show"},"cmd":"dev.settings"})"},
          {{"dev-settings"}, usage("dev-settings", "<action> [<value>]")},
          {{"dev-a11y"}, R"({"args":{},"cmd":"dev.a11y"})"},
          {{"dev-a11y", "none"}, R"({"args":{"pretend":""},"cmd":"dev.a11y"})"},
          {{"dev-a11y", "voiceover", "x"}, R"({"args":{"pretend":"voiceover"},"cmd":"dev.a11y"})"},
          {{"dev-a11y", "toast", "Saved", "all"}, R"({"args":{"toast":"Saved all"},"cmd":"dev.a11y"})"},
          {{"dev-note", "hover", "1", "2"}, R"({"args":{"action":"hover","values":["1","2"]},"cmd":"dev.note"})"},
          {{"dev-note", "esc"}, R"({"args":{"action":"esc","values":[]},"cmd":"dev.note"})"},
          {{"dev-note"}, usage("dev-note", "hover|lines|point|hoverat|latch|type|add|send|esc|edit|state [values…]")},
          {{"dev-notification", "i-1"}, R"({"args":{"item":"i-1"},"cmd":"dev.notification"})"},
          {{"dev-notification"}, usage("dev-notification", "<item>")},
          {{"dev-page", "document.title"}, R"({"args":{"script":"document.title"},"cmd":"dev.page"})"},
          {{"dev-page", "a", "b"}, usage("dev-page", "<script>")},
          {{"dev-plugin-answer", "yes"}, R"({"args":{"yes":true},"cmd":"dev.plugin-answer"})"},
          {{"dev-plugin-answer", "no"}, R"({"args":{"yes":false},"cmd":"dev.plugin-answer"})"},
          {{"dev-plugin-answer", "maybe"}, usage("dev-plugin-answer", "yes|no")},
          {{"dev-plugin-question", "x"}, R"({"args":{},"cmd":"dev.plugin-question"})"},
          {{"dev-toast"}, R"({"args":{},"cmd":"dev.toast"})"},
          {{"dev-toast", "press", "Undo", "it"}, R"({"args":{"press":"Undo it"},"cmd":"dev.toast"})"},
          {{"dev-toast", "close"}, R"({"args":{},"cmd":"dev.toast"})"},
          {{"dev-palette", "--query", "split", "--choose", "2", "--cancel", "--text=x"},
           R"({"args":{"cancel":true,"choose":2,"query":"split","text":"x"},"cmd":"dev.palette"})"},
          {{"dev-palette", "--choose", "two"}, R"({"args":{},"cmd":"dev.palette"})"},
          {{"dev-palette", "extra"}, "refused: Unexpected argument: extra"},
          {{"dev-plugin-colors", "a.py", "3"}, R"({"args":{"line":3,"path":"/w/a.py"},"cmd":"dev.plugin-colors"})"},
          {{"dev-plugin-colors", "a.py", "x"}, usage("dev-plugin-colors", "<file> <line>")},
          {{"dev-plugin-menu", "p/s", "2", "1"}, R"({"args":{"entry":1,"row":2,"section":"p/s"},"cmd":"dev.plugin-menu"})"},
          {{"dev-plugin-menu", "p/s", "2", "x"}, R"({"args":{"row":2,"section":"p/s"},"cmd":"dev.plugin-menu"})"},
          {{"dev-plugin-menu", "p/s"}, usage("dev-plugin-menu", "<plugin/section> <row> [<entry>]")},
          {{"dev-file-mark", "a.py"}, R"({"args":{"path":"/w/a.py"},"cmd":"dev.file-mark"})"},
          {{"dev-file-mark"}, usage("dev-file-mark", "<file>")},
          {{"dev-plugin-import", "./p"}, R"({"args":{"path":"./p"},"cmd":"dev.plugin-import"})"},
          {{"dev-plugin-import"}, usage("dev-plugin-import", "<path>")},
          {{"dev-plugin-export", "p", "out.veskplugin"}, R"({"args":{"name":"p","path":"out.veskplugin"},"cmd":"dev.plugin-export"})"},
          {{"dev-plugin-export", "p"}, usage("dev-plugin-export", "<name> <file>")},
          {{"dev-browser", "x", "y"}, R"({"args":{},"cmd":"dev.browser"})"},
          {{"dev-toolbar", "icons"}, R"({"args":{"mode":"icons"},"cmd":"dev.toolbar"})"},
          {{"dev-toolbar", "text"}, usage("dev-toolbar", "icons|both")},
          {{"dev-drag", "10,20,30.5,40"}, R"({"args":{"from":[10,20],"to":[30.5,40]},"cmd":"dev.drag"})"},
          {{"dev-drag", "10,,20,x,-3,.5"}, R"({"args":{"from":[10,20],"to":[-3,0.5]},"cmd":"dev.drag"})"},
          {{"dev-drag", "10,20,30"}, usage("dev-drag", "x1,y1,x2,y2")},
          {{"dev-drag", "1,2", "3,4"}, usage("dev-drag", "x1,y1,x2,y2")},
          {{"dev-drop"}, R"({"args":{},"cmd":"dev.drop"})"},
          {{"dev-drop", "f.txt"}, R"({"args":{"path":"/w/f.txt"},"cmd":"dev.drop"})"},
          {{"dev-drop", "a", "b"}, usage("dev-drop", "[<path>]")},
          {{"dev-key", "36"}, R"({"args":{"code":36},"cmd":"dev.key"})"},
          {{"dev-key", "0", "cmd,shift", "a"}, R"({"args":{"characters":"a","code":0,"modifiers":"cmd,shift"},"cmd":"dev.key"})"},
          {{"dev-key", "a"}, usage("dev-key", "<key code> [cmd,shift,option,control] [character]")},
          {{"dev-key", "1", "a", "b", "c"}, usage("dev-key", "<key code> [cmd,shift,option,control] [character]")},
          {{"dev-blocked-link", "i-1", "https://x.org", "policy"},
           R"({"args":{"item":"i-1","reason":"policy","target":"https://x.org"},"cmd":"dev-blocked-link"})"},
          {{"dev-blocked-link", "i-1"}, usage("dev-blocked-link", "<item-id> <target> [<reason>]")},
          {{"dev-press", "Try", "It"}, R"({"args":{"name":"Try It"},"cmd":"dev-press"})"},
          {{"dev-press"}, usage("dev-press", "<name>")},
          {{"dev-compose", "--commit", "hello"}, R"({"args":{"commit":true,"text":"hello"},"cmd":"dev-compose"})"},
          {{"dev-compose", "--commit"}, R"({"args":{"commit":true,"text":"--commit"},"cmd":"dev-compose"})"},
          {{"dev-compose", "a", "b"}, R"({"args":{"commit":false,"text":"b"},"cmd":"dev-compose"})"},
          {{"dev-compose"}, usage("dev-compose", "[--commit] <text>")},
          {{"dev-editor"}, R"({"args":{},"cmd":"dev-editor"})"},
          {{"dev-editor", "rename", "New", "title"}, R"({"args":{"action":"rename","title":"New title"},"cmd":"dev-editor"})"},
          {{"dev-hover", "i-1", "4", "5", "--show"},
           R"({"args":{"clear":false,"col":5,"item":"i-1","row":4,"show":true},"cmd":"dev-hover"})"},
          {{"dev-hover", "--clear", "i-1", "4", "5"},
           R"({"args":{"clear":true,"col":5,"item":"i-1","row":4,"show":false},"cmd":"dev-hover"})"},
          {{"dev-hover", "i-1", "4"}, usage("dev-hover", "<item-id> <row> <col> [--show | --clear]")},
          {{"dev-click", "at", "10", "20"}, R"({"args":{"command":false,"target":"at","x":10,"y":20},"cmd":"dev-click"})"},
          {{"dev-click", "i-1", "--cell", "2", "3", "--cmd"},
           R"({"args":{"col":3,"command":true,"row":2,"target":"i-1"},"cmd":"dev-click"})"},
          {{"dev-click", "peek"}, R"({"args":{"command":false,"target":"peek"},"cmd":"dev-click"})"},
          {{"dev-click", "-x"}, usage("dev-click", "<item-id> [--cell <row> <col>] [--cmd] | at <x> <y> | peek | responder")},
          {{"dev-click", "i-1", "--cell", "2"}, usage("dev-click", "<item-id> [--cell <row> <col>] [--cmd] | at <x> <y> | peek | responder")},
          {{"dev-click", "at", "10"}, usage("dev-click", "<item-id> [--cell <row> <col>] [--cmd] | at <x> <y> | peek | responder")},
          {{"dev-click"}, usage("dev-click", "<item-id> [--cell <row> <col>] [--cmd] | at <x> <y> | peek | responder")},
      },
      plainEnvironment());
}

// Every word of the command table is served: none is answered as an unknown command.
TEST(CommandFamilies, EveryCommandWordIsKnown) {
  // The list is written by hand and not taken from the command table, so a new command is covered
  // once its word is added here.
  const Words words = {
      "open", "reveal", "preview", "shot", "term", "items", "focus", "close", "send", "read", "select", "follow",
      "search", "workspace", "window", "recent", "import", "start", "changes", "diff", "log", "git", "work",
      "worktree", "turns", "review", "settings", "keys", "theme", "plugin", "plugins", "change", "update", "ping",
      "quit", "layout", "tree", "commands", "perf", "run", "report", "diagnostics", "languages", "notebook", "web",
      "web-dark", "dev-change", "dev-your-vesk", "dev-settings", "dev-a11y", "dev-note", "dev-notification",
      "dev-page", "dev-plugin-answer", "dev-plugin-question", "dev-toast", "dev-palette", "dev-plugin-colors",
      "dev-plugin-menu", "dev-file-mark", "dev-plugin-import", "dev-plugin-export", "dev-browser", "dev-toolbar",
      "dev-drag", "dev-drop", "dev-key", "dev-blocked-link", "dev-press", "dev-compose", "dev-editor", "dev-hover",
      "dev-click"};
  for (const auto& word : words) {
    // The word is parsed alone, and many of them need more, so a refusal is fine here as long as
    // it isn't the one for an unknown command. window, for one, answers with its usage and passes.
    auto parsed = parse({word}, plainEnvironment());
    if (!parsed) {
      EXPECT_THAT(test::errorOf(parsed).description(), ::testing::Not(::testing::StartsWith("Unknown command"))) << word;
    }
  }
}

// Returns the bytes of a fixture as they are, with binary mode keeping line ends untouched. A file
// that can't be opened gives an empty string and no error, so callers have to check for that.
std::string fixture(const std::string& name) {
  std::ifstream in(std::string(VESK_TEST_FIXTURES) + "/cli/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(HelpTexts, UsageIsExactlyTheSixtyOneLines) {
  std::string expected = fixture("usage.txt");
  // An empty text means the fixture wasn't found or has nothing in it; stopping here gives a
  // clearer failure than the comparisons below.
  ASSERT_FALSE(expected.empty());
  // Compared byte for byte. usage() ends without a newline, so a final newline added to usage.txt
  // makes this fail.
  EXPECT_EQ(usage(), expected);
  // No words at all and each way of asking for help lead to the same text, and a word after help
  // is ignored. The whole text is compared here, while the tables in cli_parser_test.cc look at
  // the first 20 bytes.
  for (const Words& words : {Words{}, Words{"--help"}, Words{"-h"}, Words{"help"}, Words{"help", "anything"}}) {
    EXPECT_EQ(parse(words, plainEnvironment()), Parsed{Parsed::PrintText{expected}}) << ::testing::PrintToString(words);
  }
}

TEST(HelpTexts, SkillPrintsTheGuideWithThePluginSkillsExceptWhenRelayed) {
  Environment here = plainEnvironment();
  Environment relayed = plainEnvironment();
  // Paths come back unchanged, so the missing plugin section below is due to translate being set
  // and to nothing it does.
  relayed.translate = [](const std::string& p) { return p; };
  // The word after --skill is ignored. skillsSection is called again to build the expected text,
  // so the test doesn't depend on what it returns, provided both calls give the same.
  EXPECT_EQ(parse({"--skill", "extra"}, here),
            Parsed{Parsed::PrintText{AgentGuide::markdown() + PluginTools::skillsSection()}});
  EXPECT_EQ(parse({"--skill"}, relayed), Parsed{Parsed::PrintText{AgentGuide::markdown()}});
}

// The guide's shape and the facts agents lean on: its sections in order, shell
// blocks whose commands carry comments, and the exact words of the protocol.
TEST(HelpTexts, AgentGuideSections) {
  const std::string& guide = AgentGuide::markdown();
  EXPECT_TRUE(guide.starts_with("# Vesk, for agents\n"));
  EXPECT_FALSE(guide.ends_with("\n"));
  // Marks where the next search starts. Because it moves forward with each heading found, a
  // heading that exists but stands too early is reported as missing, which is how the order is
  // checked.
  std::size_t at = 0;
  for (const char* heading :
       {"## Am I inside Vesk?", "## Show the user your work", "## Dev servers", "## Report status", "## Terminals",
        "## Workspaces", "## Show what changed", "## Check your work", "## Notes", "## Appearance and settings",
        "## Plugins", "## Change Vesk", "## Anything else", "## Protocol"}) {
    auto found = guide.find(std::string("\n") + heading + "\n", at);
    // Has to stop the test: npos plus 1 wraps to 0, and the next search would start over from the
    // top.
    ASSERT_NE(found, std::string::npos) << heading;
    // found is the newline before the heading. Going one further keeps the newline after the
    // heading in reach, which the next heading needs if it follows directly.
    at = found + 1;
  }
  // Inside shell blocks every command line is followed by its comment.
  std::istringstream lines(guide);
  std::string line;
  // True from a line that opens a sh block to the next bare fence. A block opened with another
  // language doesn't set it, so its lines go unchecked, and its closing fence just sets false
  // again.
  bool inShell = false;
  int commands = 0;
  while (std::getline(lines, line)) {
    if (line == "```sh") {
      inShell = true;
    } else if (line == "```") {
      inShell = false;
    } else if (inShell) {
      ++commands;
      // A line passes as a comment of its own or with at least two spaces before the #, so a
      // command with one space there fails. An empty line inside a shell block fails as well.
      EXPECT_TRUE(line.starts_with("# ") || line.find("   # ") != std::string::npos || line.find("  # ") != std::string::npos)
          << line;
    }
  }
  // Guards the loop itself: if no shell block were recognized, not one line would be checked and
  // the test would pass without this.
  EXPECT_GT(commands, 100);
  // Each of these may stand anywhere in the guide, but is matched character for character, so a
  // changed space or quote counts as a loss. The request and the reply are cut off before their
  // values, which leaves the guide free to pick the path and the item.
  for (const char* fact : {"VESK_SOCKET", "VESK_WORKSPACE", "VESK_ITEM_ID", "EDITOR=vesk-edit", "\n# That prints where the source is. Work there.\n",
                           "vesk start add web \"pnpm dev\" --folder apps/web", "vesk review add src/app.ts:12-20",
                           "vesk theme set accent pink", "vesk keys set splitDown cmd+shift+d", "vesk run splitRight",
                           R"({"id":"1","cmd":"open","args":{"path":)", R"({"id":"1","ok":true,"result":{"item":)",
                           "--json"}) {
    EXPECT_NE(guide.find(fact), std::string::npos) << fact;
  }
}

}  // namespace
}  // namespace command_families_test
}  // namespace vesk::CLIParser
