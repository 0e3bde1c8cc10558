// Commands for workspaces, windows, recent places, editor import and starts.
#include <algorithm>
#include <array>

#include "VeskCore/cli/cli_arguments.h"
#include "VeskCore/cli/cli_options.h"
#include "VeskCore/cli/command_table.h"

namespace vesk::CLIParser::Commands {

namespace {

// Turns the words of the workspace, window, recent, import and start commands into requests; none
// of them acts locally. Each function checks the shape of its words, collects the arguments in a
// JSON object and ends in call.request with a method name. Relative paths are resolved against the
// caller's environment first, because whoever answers the request may have another current
// directory. Optional words that weren't given are mostly left out of the object, so a missing key
// means "not said".
constexpr const char* kWorkspaceUsage =
    "usage: vesk workspace list | switch <name> | new <name> [--folder DIR ...] | add-folder <DIR> | "
    "remove-folder <DIR> | import <file.code-workspace> | rename <new-name> [<workspace>] | delete <name> | "
    "close [<name>]";
constexpr const char* kWindowUsage =
    "usage: vesk window list | new [<workspace>] | focus <window-or-workspace> | close <window-or-workspace>";
constexpr const char* kRecentUsage = "usage: vesk recent [list] | open <n|name|path> | remove <n|name|path> | clear";
constexpr const char* kImportUsage = "usage: vesk import [cursor | code | windsurf] [--dry-run]";
constexpr const char* kStartUsage =
    "usage: vesk start [<name>] | list | status [<name>] | stop [<name>] | restart [<name>] | logs [<name>] "
    "[--lines N] | add <name> \"<command>\" [--folder DIR] | remove <name> | guesses   (the workspace's dev "
    "servers and scripts, each in a terminal of its own)";

}  // namespace

Parsed workspace(const CommandCall& call) {
  // There is no default subcommand here, and the check also protects front() and begin() + 1
  // below.
  if (call.words.empty()) refuse(kWorkspaceUsage);
  // A reference into call.words; Options gets a copy of the other words, so reading from it leaves
  // sub untouched.
  const std::string& sub = call.words.front();
  Options options(std::vector<std::string>(call.words.begin() + 1, call.words.end()));
  const Environment& env = call.environment;
  JSONValue::Object args;
  if (sub == "list") {
    options.finish();
  } else if (sub == "switch" || sub == "delete") {
    args.emplace("name", options.requiredPositional("usage: vesk workspace " + sub + " <name>"));
  } else if (sub == "new") {
    // Folders are drawn out before the name, so `new api --folder a` doesn't confuse a with the
    // name. The folders key is sent even when no --folder was given.
    auto folders = absolutePathList(options.values("--folder"), env);
    args.emplace("name", options.requiredPositional("usage: vesk workspace new <name> [--folder DIR ...]"));
    args.emplace("folders", std::move(folders));
  } else if (sub == "add-folder" || sub == "remove-folder") {
    auto folder = options.requiredPositional("usage: vesk workspace " + sub + " <DIR>");
    args.emplace("folder", absolute(folder, env));
    call.addSource(args);
  } else if (sub == "import") {
    auto file = options.requiredPositional("usage: vesk workspace import <file.code-workspace>");
    args.emplace("file", absolute(file, env));
  } else if (sub == "rename") {
    // The new name comes first and the workspace second: `rename api old` sends name "api" and
    // workspace "old". With one word the workspace key is left out.
    auto name = options.positional();
    if (!name) refuse("usage: vesk workspace rename <new-name> [<workspace>]");
    args.emplace("name", *name);
    if (auto which = options.positional()) args.emplace("workspace", *which);
    options.finish();
  } else if (sub == "close") {
    if (auto name = options.positional()) args.emplace("name", *name);
    options.finish();
  } else {
    refuse(kWorkspaceUsage);
  }
  // Unknown subcommands were refused above, so only names from the chain reach this concatenation,
  // for example "workspace.add-folder".
  return call.request("workspace." + sub, std::move(args));
}

Parsed window(const CommandCall& call) {
  if (call.words.empty()) refuse(kWindowUsage);
  const std::string& sub = call.words.front();
  Options options(std::vector<std::string>(call.words.begin() + 1, call.words.end()));
  JSONValue::Object args;
  if (sub == "list") {
    options.finish();
  } else if (sub == "new") {
    // The workspace is optional; without it the request has no arguments.
    if (auto which = options.positional()) args.emplace("workspace", *which);
    options.finish();
  } else if (sub == "focus" || sub == "close") {
    // One key carries either kind of target, a window or a workspace, and telling them apart is
    // left to the receiver.
    args.emplace("window", options.requiredPositional("usage: vesk window " + sub + " <window-or-workspace>"));
  } else {
    refuse(kWindowUsage);
  }
  return call.request("window." + sub, std::move(args));
}

Parsed recent(const CommandCall& call) {
  const auto& w = call.words;
  if (w.empty() || w[0] == "list") return call.request("recent.list");
  if (w[0] == "clear") return call.request("recent.clear");
  if (w[0] != "open" && w[0] != "remove") refuse(kRecentUsage);
  // Exactly one place is allowed, so a name with spaces must be quoted. The check also makes w[1]
  // valid below.
  if (w.size() != 2) refuse(kRecentUsage);
  // A bare name or number is a place in the list, not a file here.
  const std::string& place = w[1];
  // A slash anywhere, "." or ".." marks a path: `open ./api` is made absolute, while `open api`
  // and `open 2` are sent as typed.
  bool pathLike = place.find('/') != std::string::npos || place == "." || place == "..";
  return call.request("recent." + w[0], {{"place", JSONValue(pathLike ? absolute(place, call.environment) : place)}});
}

Parsed importEditor(const CommandCall& call) {
  // The flag may stand before or after the editor. `import code --dry-run` gives dryRun true and
  // leaves "code" as the only other word.
  bool dryRun = std::find(call.words.begin(), call.words.end(), "--dry-run") != call.words.end();
  auto rest = dropDryRun(call.words);
  if (rest.size() > 1) refuse(kImportUsage);
  JSONValue::Object args{{"dryRun", JSONValue(dryRun)}};
  // The editor's name is passed on unchecked; without one the key is absent.
  if (!rest.empty()) args.emplace("editor", rest.front());
  return call.request("import.editor", std::move(args));
}

Parsed start(const CommandCall& call) {
  // A first word found here is read as an action, so `start logs` asks for logs and doesn't start
  // an entry called "logs". Adding a word to this list takes that name away from the plain form.
  static constexpr std::array<std::string_view, 8> actions = {"list", "status", "stop", "restart",
                                                              "logs", "add",    "remove", "guesses"};
  Options options(call.words);
  auto folder = options.value("--folder");
  auto linesWord = options.value("--lines");
  // The folder is always sent, with the caller's current directory standing in when --folder is
  // missing.
  JSONValue::Object args{{"folder", JSONValue(absolute(folder.value_or(call.environment.cwd), call.environment))}};
  call.addSource(args);
  std::optional<std::string> action;
  std::optional<std::string> name;
  if (auto word = options.positional()) {
    // `start web` sets only the name, while `start stop web` sets action "stop" and name "web".
    if (std::find(actions.begin(), actions.end(), *word) != actions.end()) {
      action = std::move(word);
      name = options.positional();
    } else {
      name = std::move(word);
    }
  }
  // An empty optional equals no string, so the plain form without an action passes both
  // comparisons by.
  if (action == "add") {
    auto command = options.positional();
    if (!name || !command) refuse(kStartUsage);
    args.emplace("command", *command);
  } else if (action == "remove" && !name) {
    refuse(kStartUsage);
  }
  options.finish();
  if (linesWord) {
    // Text that is no number and counts below 1 are refused here, so "0" and "ten" both get the
    // usage text.
    auto lines = integerWord(*linesWord);
    if (!lines || *lines < 1) refuse(kStartUsage);
    args.emplace("lines", *lines);
  }
  // No action key is sent for the plain form; its absence is what says "start".
  if (action) args.emplace("action", *action);
  if (name) args.emplace("name", *name);
  return call.request("start", std::move(args));
}

}  // namespace vesk::CLIParser::Commands
