// Commands for plugins, personal changes and updates: mostly local actions run
// by this program, plus the plugin requests that concern the running app.
#include <algorithm>
#include <string_view>

#include "VeskCore/cli/cli_arguments.h"
#include "VeskCore/cli/cli_options.h"
#include "VeskCore/cli/command_table.h"
#include "VeskCore/plugins/plugin_guide.h"

namespace vesk::CLIParser::Commands {

namespace {

// Turns the words after `plugin`, `change` and `update` into one Parsed value; nothing is carried
// out here. Each command function splits off the subcommand, gives the other words to an Options
// object and draws named options and positionals out of it. The result is an action wrapped for
// the program's own process, a request built by call.request, or a text to print. Input that fits
// no form ends in refuse, which doesn't return, so no branch needs a return after it.
constexpr const char* kPluginUsage =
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

constexpr const char* kChangeUsage =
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

constexpr const char* kUpdateUsage =
    "usage: vesk update                     (where an update stands)\n"
    "       vesk update check [--feed URL]  (asks for a new release, and gets it ready if there is one)\n"
    "       vesk update prepare [<Vesk.app|Vesk.zip>] [--notes TEXT]   (gets a new release ready, from a file;\n"
    "                                       without one, the update that waits or was stopped)\n"
    "       vesk update repair <id>         (the old change in these files, conflicts marked, and its diff)\n"
    "       vesk update repaired            (builds it, runs its check, and carries on)\n"
    "       vesk update retire <id>         (the new version does this already)\n"
    "       vesk update leave-out <id>      (it can't be done now, and it's kept)\n"
    "Installing is one click in the app, once everything's ready. Nothing here switches anything.";

// The refusal quotes the text it was given, so someone whose shell ate the quotes sees what really
// arrived. Past the check the value is present and can be moved out.
JSONValue decodedJSON(const std::string& text) {
  auto value = JSONValue::decode(text);
  if (!value) refuse("That isn't JSON: " + text);
  return std::move(*value);
}

// Looks at each word and matches it whole, so `start "x" --help` asks for help, while a quoted
// sentence that merely contains --help doesn't.
bool asksForHelp(const std::vector<std::string>& words) {
  return std::any_of(words.begin(), words.end(), [](const std::string& w) { return w == "--help" || w == "-h"; });
}

// These three wrappers differ only in the Parsed alternative they fill, and that alternative is
// what tells the action types apart later on.
Parsed local(PluginTools::Action action) { return Parsed{Parsed::Local{std::move(action)}}; }
Parsed change(ChangeTools::Action action) { return Parsed{Parsed::Change{std::move(action)}}; }
Parsed update(UpdateTools::Action action) { return Parsed{Parsed::Update{std::move(action)}}; }

// The refusal of a word left over that is no option ("Unexpected argument: now").
bool isStrayWord(const UsageError& error) {
  // This prefix has to match the wording of the leftover-word refusal exactly. If the two drift
  // apart, personalChange answers a stray word with the whole usage text instead of naming it.
  static constexpr std::string_view kStray = "Unexpected argument: ";
  std::string_view message = error.message;
  // "Unexpected argument: now" leaves "now", a stray word; "Unexpected argument: --json" leaves
  // "--json", which is an option and gives false.
  return message.starts_with(kStray) && !message.substr(kStray.size()).starts_with("-");
}

}  // namespace

// Dispatches on the first word, with `list` standing in when there is none. Work on plugin folders
// and files becomes a local action; whatever touches plugins in the app becomes a "plugin.*"
// request.
Parsed plugin(const CommandCall& call) {
  using Action = PluginTools::Action;
  const auto& w = call.words;
  std::string sub = w.empty() ? "list" : w.front();
  // An empty word list needs its own case, because begin() + 1 would step past the end.
  Options options(w.empty() ? std::vector<std::string>{} : std::vector<std::string>(w.begin() + 1, w.end()));
  // Named options come out before any positional is read, so in `new clock --dir d` the word d
  // belongs to --dir and isn't taken for a name.
  auto dir = options.value("--dir");
  auto to = options.value("--to");
  bool tests = options.flag("--tests");
  // Runs only in the branch that calls it, after the options above are out. The branches that use
  // it make no finish call of their own.
  auto required = [&] { return options.requiredPositional(kPluginUsage); };
  if (sub == "list") {
    options.finish();
    return call.request("plugin.list");
  }
  if (sub == "api") {
    options.finish();
    // The guide is text the program holds itself, so printing it takes no request.
    return Parsed{Parsed::PrintText{PluginGuide::markdown()}};
  }
  if (sub == "new") return local(Action{Action::New{required(), dir}});
  if (sub == "validate") return local(Action{Action::Validate{required()}});
  if (sub == "test") return local(Action{Action::Test{required()}});
  // `install` is a second spelling of `import` and builds the same action.
  if (sub == "install" || sub == "import") return local(Action{Action::ImportFile{required(), dir}});
  if (sub == "export") return local(Action{Action::Export{required(), to}});
  if (sub == "verify") {
    // The name may be missing here, so it is read with positional, and finish then refuses
    // whatever is left.
    auto name = options.positional();
    options.finish();
    return local(Action{Action::Verify{name, tests}});
  }
  if (sub == "enable" || sub == "disable" || sub == "remove" || sub == "logs") {
    // The subcommand doubles as the method name: `enable clock` becomes "plugin.enable" with name
    // "clock". A subcommand added to this condition therefore needs a method of the same name on
    // the other side.
    return call.request("plugin." + sub, {{"name", JSONValue(required())}});
  }
  if (sub == "reload") {
    JSONValue::Object args;
    // Without a name the key is left out altogether, rather than sent as an empty string.
    if (auto name = options.positional()) args.emplace("name", *name);
    options.finish();
    return call.request("plugin.reload", std::move(args));
  }
  if (sub == "update") {
    auto name = options.positional();
    auto surface = options.positional();
    // Both words must be known to exist before the next line dereferences surface.
    if (!name || !surface) refuse(kPluginUsage);
    // The surface is compared with the three known ones here, so a misspelling gets the usage text
    // and no request is made.
    if (*surface != "sidebar" && *surface != "status" && *surface != "marks") refuse(kPluginUsage);
    auto id = options.positional();
    auto json = options.positional();
    if (!id || !json) refuse(kPluginUsage);
    // Leftover words are refused before the JSON is decoded. An unquoted value that the shell
    // split into several words is thus reported as a word too many, not as broken JSON.
    options.finish();
    return call.request("plugin.update", {{"name", JSONValue(*name)},
                                          {"surface", JSONValue(*surface)},
                                          {"id", JSONValue(*id)},
                                          {"value", decodedJSON(*json)}});
  }
  if (sub == "post") {
    auto name = options.positional();
    auto event = options.positional();
    if (!name || !event) refuse(kPluginUsage);
    auto json = options.positional();
    options.finish();
    JSONValue::Object args{{"name", JSONValue(*name)}, {"event", JSONValue(*event)}};
    // The data key exists only when a payload was given. `post clock tick` sends name and event
    // alone; `post clock tick 5` adds data 5.
    if (json) args.emplace("data", decodedJSON(*json));
    return call.request("plugin.post", std::move(args));
  }
  refuse(kPluginUsage);
}

namespace {

// One change command from the words after its name; a missing word, a word
// too many or an option the command doesn't take is refused.
ChangeTools::Action changeAction(const std::string& sub, Options& options, const CommandCall& call) {
  using Action = ChangeTools::Action;
  // "--json" is taken from anywhere on the line; only list uses it.
  if (call.json && sub != "list") refuse(kChangeUsage);
  auto required = [&] { return options.requiredPositional(kChangeUsage); };
  if (sub == "start") {
    // Taken before the sentence is read, so the surface's name can't be mistaken for it. The
    // sentence itself has to arrive as one quoted word.
    auto surface = options.value("--surface");
    return Action{Action::Start{required(), surface}};
  }
  if (sub == "off") {
    // The option is negative but the action's field is positive: `off c1` gives Off{"c1", true},
    // and `off c1 --no-build` gives Off{"c1", false}.
    bool noBuild = options.flag("--no-build");
    return Action{Action::Off{required(), !noBuild}};
  }
  if (sub == "show") return Action{Action::Show{required()}};
  if (sub == "on") return Action{Action::On{required()}};
  // The path is made absolute while the caller's environment is at hand, so the action carries no
  // relative path.
  if (sub == "import") return Action{Action::ImportShared{absolute(required(), call.environment)}};
  if (sub == "look" || sub == "revise" || sub == "share") {
    auto first = options.positional();
    // Only share asks for a second word. For look and revise it stays in the options, and the
    // finish below refuses it.
    auto second = sub == "share" ? options.positional() : std::nullopt;
    options.finish();
    if (sub == "look") return Action{Action::Look{first}};
    if (sub == "revise") return Action{Action::Revise{first}};
    if (!first) refuse(kChangeUsage);
    // Without a file the target is ".", so `share c1` passes on the caller's current directory as
    // an absolute path.
    return Action{Action::Share{*first, absolute(second.value_or("."), call.environment)}};
  }
  // The subcommands that take no further words.
  options.finish();
  // The leftover check has already run, so an unknown subcommand followed by a word, as in `foo
  // bar`, is refused for "bar"; `foo` alone falls through to the usage text at the end.
  if (sub == "build") return Action{Action::Build{}};
  if (sub == "check") return Action{Action::Check{}};
  if (sub == "ready") return Action{Action::Ready{}};
  if (sub == "status") return Action{Action::Status{}};
  if (sub == "drop") return Action{Action::Drop{}};
  if (sub == "list") return Action{Action::List{call.json}};
  refuse(kChangeUsage);
}

}  // namespace

// A bare `vesk change` prints the usage as a normal result, not a refusal. The early return also
// guarantees that front() and begin() + 1 below have a word to work on.
Parsed personalChange(const CommandCall& call) {
  const auto& w = call.words;
  if (w.empty() || asksForHelp(w)) return Parsed{Parsed::PrintText{kChangeUsage}};
  Options options(std::vector<std::string>(w.begin() + 1, w.end()));
  try {
    // changeAction is called inside the try because each of its refusals has to pass through the
    // handler that picks the message.
    return change(changeAction(w.front(), options, call));
  } catch (const UsageError& error) {
    // A word too many is named; an option a command doesn't take, or a
    // missing word, gets the commands as they are.
    if (isStrayWord(error)) throw;
    // Replaces the caught message with the usage text, whereas the bare throw above keeps the
    // original error as it was.
    refuse(kChangeUsage);
  }
}

// All results are local update actions, apart from the help text. A bare `vesk update` means
// status, unlike a bare `vesk change`, which prints its usage.
Parsed updates(const CommandCall& call) {
  using Action = UpdateTools::Action;
  const auto& w = call.words;
  if (asksForHelp(w)) return Parsed{Parsed::PrintText{kUpdateUsage}};
  Options options(w.empty() ? std::vector<std::string>{} : std::vector<std::string>(w.begin() + 1, w.end()));
  // Both options are read before the subcommand is looked at, so that one given to the wrong
  // subcommand can be refused in a single place.
  auto feed = options.value("--feed");
  auto notes = options.value("--notes");
  std::string sub = w.empty() ? "status" : w.front();
  auto required = [&] { return options.requiredPositional(kUpdateUsage); };
  // An option only one command takes, given to another.
  if ((feed && sub != "check") || (notes && sub != "prepare")) refuse(kUpdateUsage);
  if (sub == "status") {
    options.finish();
    return update(Action{Action::Status{}});
  }
  if (sub == "check") {
    options.finish();
    return update(Action{Action::Check{feed}});
  }
  if (sub == "prepare") {
    // Without a file: the update recorded as waiting or stopped, as it waits.
    auto path = options.positional();
    options.finish();
    // An empty string stands for "no file named". Only a path that was given goes through
    // absolute, since resolving an empty one could turn it into a real directory.
    return update(Action{Action::Prepare{path ? absolute(*path, call.environment) : std::string(), notes}});
  }
  if (sub == "repair") return update(Action{Action::Repair{required()}});
  if (sub == "retire") return update(Action{Action::Retire{required()}});
  if (sub == "leave-out") return update(Action{Action::LeaveOut{required()}});
  // Takes no id, unlike its neighbours: `repaired c1` is refused by finish.
  if (sub == "repaired") {
    options.finish();
    return update(Action{Action::Repaired{}});
  }
  refuse(kUpdateUsage);
}

}  // namespace vesk::CLIParser::Commands
