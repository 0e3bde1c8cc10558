// Other app commands.
#include <algorithm>
#include <array>

#include "VeskCore/cli/cli_arguments.h"
#include "VeskCore/cli/cli_options.h"
#include "VeskCore/cli/command_table.h"

namespace vesk::CLIParser::Commands {

namespace {

constexpr const char* kRunUsage = "usage: vesk run <command-id> [name=value ...]   (see vesk commands)";
constexpr const char* kNotebookUsage =
    "usage: vesk notebook status|interrupt|restart|stop <path> | run <path> [--cell N] | input <path> <text>   "
    "(cells count from 0; results go in the file)";
constexpr const char* kWebUsage =
    "usage: vesk web console [--errors] [--lines N] | network [--failed] [--lines N] | shot | text | click "
    "<selector> | type <selector> <text> | eval <script>   (all take --item <id>)";

}  // namespace

// Whether the app runs; further words are ignored.
Parsed ping(const CommandCall& call) { return call.request("ping"); }

Parsed quit(const CommandCall& call) {
  if (!call.words.empty()) refuse("usage: vesk quit");
  return call.request("quit");
}

// layout and commands ignore further words.
Parsed bareRequest(const CommandCall& call) { return call.request(std::string(call.word)); }

Parsed tree(const CommandCall& call) {
  JSONValue::Object args;
  // Only the first word is looked at, so --on-screen has an effect just in that place.
  if (!call.words.empty() && call.words.front() == "--on-screen") args.emplace("onScreen", true);
  return call.request("tree", std::move(args));
}

Parsed perf(const CommandCall& call) {
  JSONValue::Object args;
  // The first word is passed on unchecked as the thing to measure; without one the key is left
  // out.
  if (!call.words.empty()) args.emplace("measure", call.words.front());
  return call.request("perf", std::move(args));
}

Parsed run(const CommandCall& call) {
  const auto& w = call.words;
  if (w.empty()) refuse(kRunUsage);
  JSONValue::Object args{{"command", JSONValue(w.front())}};
  JSONValue::Object pairs;
  for (std::size_t i = 1; i < w.size(); ++i) {
    // The split is at the first equals sign, so a=b=c gives the name a and the value b=c. A word
    // such as =x has no name and is refused, while a= is accepted with an empty value.
    auto equals = w[i].find('=');
    if (equals == std::string::npos || equals == 0) refuse(kRunUsage);
    // A name given twice keeps its last value: a=1 a=2 sends a=2.
    pairs.insert_or_assign(w[i].substr(0, equals), JSONValue(w[i].substr(equals + 1)));
  }
  if (!pairs.empty()) args.emplace("args", std::move(pairs));
  // This changes args in place, so it has to run before args is moved into the request.
  call.addSource(args);
  return call.request("run", std::move(args));
}

Parsed report(const CommandCall& call) {
  Options options(call.words);
  bool open = options.flag("--open");
  auto title = options.value("--title");
  // Further words are ignored.
  JSONValue::Object args{{"open", JSONValue(open)}};
  if (title) args.emplace("title", *title);
  return call.request("report", std::move(args));
}

Parsed diagnostics(const CommandCall& call) {
  Options options(call.words);
  std::vector<std::string> paths;
  while (auto word = options.positional()) paths.push_back(std::move(*word));
  // Comes after the loop has taken the positionals; called earlier, it would still find the paths
  // unread.
  options.finish();
  JSONValue::Object args;
  // With no paths the key is left out instead of being sent as an empty list.
  if (!paths.empty()) args.emplace("paths", absolutePathList(paths, call.environment));
  return call.request("diagnostics", std::move(args));
}

Parsed languages(const CommandCall& call) {
  const auto& w = call.words;
  if (w.empty()) return call.request("languages");
  if (w.front() != "add") refuse("usage: vesk languages [add <id>]");
  // Exactly one id is taken: both "add" alone and "add a b" are refused.
  if (w.size() != 2) refuse("usage: vesk languages add <id>");
  return call.request("languages.add", {{"id", JSONValue(w[1])}});
}

Parsed notebook(const CommandCall& call) {
  // The accepted action also becomes the end of the request name, so a new action must be listed
  // here before it can be sent.
  static constexpr std::array<std::string_view, 6> actions = {"status", "run", "interrupt", "restart", "stop", "input"};
  Options options(call.words);
  auto cellWord = options.value("--cell");
  auto action = options.positional();
  if (!action || std::find(actions.begin(), actions.end(), *action) == actions.end()) refuse(kNotebookUsage);
  auto path = options.positional();
  if (!path) refuse(kNotebookUsage);
  JSONValue::Object args{{"path", JSONValue(absolute(*path, call.environment))}};
  // Only input takes a second positional, the text, and it must be read before finish.
  if (*action == "input") {
    auto text = options.positional();
    if (!text) refuse(kNotebookUsage);
    args.emplace("text", *text);
  }
  options.finish();
  if (cellWord) {
    auto cell = integerWord(*cellWord);
    // Cells count from 0, so 0 is valid and -1 is not. A cell given with an action other than run
    // is refused, even if the number is good.
    if (*action != "run" || !cell || *cell < 0) refuse(kNotebookUsage);
    args.emplace("cell", *cell);
  }
  return call.request("notebook." + *action, std::move(args));
}

Parsed web(const CommandCall& call) {
  const auto& w = call.words;
  // The subcommand has to be the first word. In "web --item 3 shot" it would be "--item", which
  // matches no branch below and is refused.
  std::string sub = w.empty() ? std::string() : w.front();
  // The empty case is split off because begin() + 1 is not valid on an empty list.
  Options options(w.empty() ? std::vector<std::string>{} : std::vector<std::string>(w.begin() + 1, w.end()));
  auto item = options.value("--item");
  auto linesWord = options.value("--lines");
  bool errors = options.flag("--errors");
  bool failed = options.flag("--failed");
  JSONValue::Object args;
  if (item) args.emplace("item", *item);
  if (linesWord) {
    auto lines = integerWord(*linesWord);
    // Unlike a notebook cell, this is a count, so the lowest accepted value is 1.
    if (!lines || *lines < 1) refuse(kWebUsage);
    args.emplace("lines", *lines);
  }
  if (errors) args.emplace("errors", true);
  if (failed) args.emplace("failed", true);
  // Takes the next positional or refuses. Each call uses up one word, so the order of calls sets
  // the meaning: for type, the selector comes first and then the text.
  auto required = [&] {
    auto word = options.positional();
    if (!word) refuse(kWebUsage);
    return *word;
  };
  if (sub == "console" || sub == "network" || sub == "shot" || sub == "text") {
    options.finish();
  } else if (sub == "click") {
    args.emplace("selector", required());
    options.finish();
  } else if (sub == "type") {
    args.emplace("selector", required());
    args.emplace("text", required());
    options.finish();
  } else if (sub == "eval") {
    args.emplace("script", required());
    options.finish();
  } else {
    refuse(kWebUsage);
  }
  // Only the names matched above get this far, so sub can be joined into the request name.
  return call.request("web." + sub, std::move(args));
}

Parsed webDark(const CommandCall& call) {
  const auto& w = call.words;
  // The empty test must stay first, since front() on an empty list is undefined.
  if (w.empty() || (w.front() != "on" && w.front() != "off") || w.size() > 2) {
    refuse("usage: vesk web-dark on|off [<item-id>]");
  }
  JSONValue::Object args{{"on", JSONValue(w.front() == "on")}};
  if (w.size() == 2) args.emplace("item", w[1]);
  return call.request("web-dark", std::move(args));
}

}  // namespace vesk::CLIParser::Commands
