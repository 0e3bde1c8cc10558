// Commands for files, items and terminals.
#include "VeskCore/cli/cli_arguments.h"
#include "VeskCore/cli/cli_options.h"
#include "VeskCore/cli/command_table.h"

namespace vesk::CLIParser::Commands {

// Turns commands about files, items and terminals into requests, each made of a name and JSON
// arguments. Handlers read their options first and then the positionals, which must be taken in
// the order the usage text gives. Paths are resolved against call.environment before they are
// sent, so the receiver does not depend on the caller's directory. Bad input ends in refuse, which
// must not return, as the optionals are dereferenced right after it.
Parsed open(const CommandCall& call) {
  Options options(call.words);
  auto split = options.split();
  bool pin = options.flag("--pin");
  bool peek = options.flag("--peek");
  bool tab = options.flag("--tab");
  bool wait = options.flag("--wait");
  bool front = options.flag("--front");
  auto word = options.positional();
  if (!word) refuse("usage: vesk open <path>[:line] [--peek | --tab | --split right|down] [--pin] [--wait]");
  options.finish();
  // Splits a target such as a.cc:12 into a path and optional line and column; the numbers are sent
  // only if present.
  auto location = parseLocation(*word, call.environment);
  JSONValue::Object args{{"path", JSONValue(location.path)}};
  if (location.line) args.emplace("line", JSONValue(*location.line));
  if (location.col) args.emplace("col", JSONValue(*location.col));
  if (split) args.emplace("split", JSONValue(*split));
  if (pin) args.emplace("pin", JSONValue(true));
  if (peek) args.insert_or_assign("mode", JSONValue("peek"));
  // Both flags write the same key, and this one runs last, so --tab wins when --peek is given too.
  if (tab) args.insert_or_assign("mode", JSONValue("tab"));
  if (wait) args.emplace("wait", JSONValue(true));
  if (front) args.emplace("front", JSONValue(true));
  // Has to come before args is moved into the request below.
  call.addSource(args);
  // The key is sent only for calls made from a plugin; otherwise it is absent, not false.
  if (call.environment.plugin) args.emplace("plugin", JSONValue(true));
  return call.request("open", std::move(args));
}

Parsed reveal(const CommandCall& call) {
  Options options(call.words);
  auto word = options.requiredPositional("usage: vesk reveal <path>");
  return call.request("reveal", {{"path", JSONValue(absolute(word, call.environment))}});
}

Parsed preview(const CommandCall& call) {
  Options options(call.words);
  auto split = options.split();
  auto word = options.requiredPositional("usage: vesk preview <url-or-path> [--split right]");
  // The word may be a URL or a path, so it goes through normalizeWebTarget and not absolute, which
  // is meant for paths.
  JSONValue::Object args{{"target", JSONValue(normalizeWebTarget(word, call.environment))}};
  if (split) args.emplace("split", JSONValue(*split));
  call.addSource(args);
  return call.request("preview", std::move(args));
}

Parsed shot(const CommandCall& call) {
  Options options(call.words);
  auto word = options.positional();
  options.finish();
  // The path may be missing here, so the optional itself is handed on and not dereferenced.
  return call.request("shot", optionalPathArgument(word, call.environment));
}

Parsed term(const CommandCall& call) {
  Options options(call.words);
  auto split = options.split();
  auto cwd = options.value("--cwd");
  auto cmd = options.value("--cmd");
  options.finish();
  // cwd is sent in every case: the caller's own directory stands in when --cwd is missing, and a
  // relative --cwd is resolved.
  JSONValue::Object args{{"cwd", JSONValue(absolute(cwd.value_or(call.environment.cwd), call.environment))}};
  if (cmd) args.emplace("cmd", JSONValue(*cmd));
  if (split) args.emplace("split", JSONValue(*split));
  call.addSource(args);
  return call.request("term", std::move(args));
}

Parsed items(const CommandCall& call) { return call.request("items"); }

// Serves more than one command: the typed word is used both in the usage text and as the request
// name, so it must be a name the receiver knows.
Parsed focusOrClose(const CommandCall& call) {
  Options options(call.words);
  std::string word(call.word);
  auto item = options.requiredPositional("usage: vesk " + word + " <item-id>");
  return call.request(word, {{"item", JSONValue(item)}});
}

Parsed send(const CommandCall& call) {
  Options options(call.words);
  bool enter = options.flag("--enter");
  // The first positional is the item and the second the text, so these two lines must keep their
  // order.
  auto item = options.positional();
  auto text = options.positional();
  if (!item || !text) refuse("usage: vesk send <item-id> <text> [--enter]");
  options.finish();
  // Adds a carriage return, as the Enter key does in a terminal: "ls" is sent as "ls\r". Without
  // the flag the text goes out exactly as typed.
  if (enter) *text += '\r';
  return call.request("send", {{"item", JSONValue(*item)}, {"text", JSONValue(*text)}});
}

Parsed read(const CommandCall& call) {
  Options options(call.words);
  auto linesWord = options.value("--lines");
  std::optional<std::int64_t> lines;
  if (linesWord) {
    lines = integerWord(*linesWord);
    // A word that is not a number leaves lines empty, and 0 or less is refused as well. This runs
    // before the item is read, so a bad count is reported even if the item is missing too.
    if (!lines || *lines <= 0) refuse("--lines must be a positive number");
  }
  auto item = options.requiredPositional("usage: vesk read <item-id> [--lines N]");
  JSONValue::Object args{{"item", JSONValue(item)}};
  if (lines) args.emplace("lines", JSONValue(*lines));
  return call.request("read", std::move(args));
}

Parsed select(const CommandCall& call) {
  Options options(call.words);
  auto to = options.value("--to");
  auto item = options.positional();
  auto text = options.positional();
  if (!item || !text) {
    refuse("usage: vesk select <item-id> <text> [--to <text>]   (selects it in the file, diff or page)");
  }
  options.finish();
  JSONValue::Object args{{"item", JSONValue(*item)}, {"text", JSONValue(*text)}};
  // The end text is optional; without --to the key is left out and only text is sent.
  if (to) args.emplace("to", JSONValue(*to));
  return call.request("select", std::move(args));
}

// g++ 12 wrongly sees the variant inside JSONValue as maybe uninitialized here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
Parsed follow(const CommandCall& call) {
  const auto& w = call.words;
  // The count is checked before indexing. Exactly three words are needed, so an extra word is
  // refused just like a bad number.
  auto row = w.size() == 3 ? integerWord(w[1]) : std::nullopt;
  auto col = w.size() == 3 ? integerWord(w[2]) : std::nullopt;
  if (!row || !col) refuse("usage: vesk follow <item-id> <row> <col>   (what ⌘-click does; counts from 0)");
  return call.request("follow", {{"item", JSONValue(w[0])}, {"row", JSONValue(*row)}, {"col", JSONValue(*col)}});
}
#pragma GCC diagnostic pop

Parsed search(const CommandCall& call) {
  if (call.words.empty()) refuse("usage: vesk search <text>");
  // The words are joined into one query, so a search of several words needs no quotes.
  return call.request("search", {{"query", JSONValue(joined(call.words))}});
}

}  // namespace vesk::CLIParser::Commands
