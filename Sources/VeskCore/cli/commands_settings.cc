// Commands for settings, keybindings and themes.
#include <sys/stat.h>

#include "VeskCore/cli/cli_arguments.h"
#include "VeskCore/cli/cli_options.h"
#include "VeskCore/cli/command_table.h"
#include "VeskCore/settings/theme_mode.h"

namespace vesk::CLIParser::Commands {

namespace {

// Builds the requests for settings, key bindings and themes. The first word picks a subcommand,
// which in many cases becomes the end of the request name; no words at all asks for a listing or
// the current state. Settings and keys are read by position, while most theme subcommands use an
// Options object on the words after the first. Theme import also looks at the local disk to tell a
// file from a theme name.
constexpr const char* kSettingsUsage =
    "usage: vesk settings [explain [<key>] | get <key> | set <key> <value> | reset <key> | open [<pane, setting, "
    "command or words>]]";
constexpr const char* kKeysUsage =
    "usage: vesk keys [set <command> <key> | unset <command> | reset <command>]   (keys look like cmd+shift+p, or "
    "cmd+k cmd+s)";
constexpr const char* kThemeUsage =
    "usage: vesk theme                      (the theme showing now, and its colors)\n"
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

// A file on this machine's own disk (theme import reads it here, also for relayed commands).
bool existsOnDisk(const std::string& path) {
  struct stat st;
  // True for anything stat can reach, directories included. Any failure counts as not there, also
  // when a folder on the way may not be searched.
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

Parsed settings(const CommandCall& call) {
  const auto& w = call.words;
  if (w.empty()) return call.request("settings.list");
  const std::string& sub = w[0];
  if (sub == "explain") {
    if (w.size() > 2) refuse(kSettingsUsage);
    JSONValue::Object args;
    // Without a key the request goes out with no arguments.
    if (w.size() == 2) args.emplace("key", w[1]);
    return call.request("settings.explain", std::move(args));
  }
  if (sub == "get" || sub == "reset") {
    if (w.size() != 2) refuse(kSettingsUsage);
    return call.request("settings." + sub, {{"key", JSONValue(w[1])}});
  }
  if (sub == "set") {
    if (w.size() < 3) refuse(kSettingsUsage);
    // The value is the rest of the words joined, so one with spaces needs no quotes.
    return call.request("settings.set", {{"key", JSONValue(w[1])}, {"value", JSONValue(joined(w, 2))}});
  }
  if (sub == "open") {
    JSONValue::Object args;
    if (w.size() >= 2) args.emplace("what", joined(w, 1));
    return call.request("settings.open", std::move(args));
  }
  refuse(kSettingsUsage);
}

Parsed keys(const CommandCall& call) {
  const auto& w = call.words;
  // The bare word asks for "commands", not for a request starting with "keys.".
  if (w.empty()) return call.request("commands");
  const std::string& sub = w[0];
  if (sub == "set") {
    if (w.size() < 3) refuse(kKeysUsage);
    // Joining the rest allows a two-step key such as cmd+k cmd+s to be typed as two words.
    return call.request("keys.set", {{"command", JSONValue(w[1])}, {"key", JSONValue(joined(w, 2))}});
  }
  if (sub == "unset" || sub == "reset") {
    if (w.size() != 2) refuse(kKeysUsage);
    return call.request("keys." + sub, {{"command", JSONValue(w[1])}});
  }
  refuse(kKeysUsage);
}

Parsed theme(const CommandCall& call) {
  const auto& w = call.words;
  if (w.empty()) return call.request("theme.show");
  // A mode counts only when it stands alone; with more words, the first one is treated as a
  // subcommand.
  if (w.size() == 1 && themeMode(w[0])) return call.request("theme", {{"mode", JSONValue(w[0])}});
  const std::string& sub = w[0];
  std::vector<std::string> rest(w.begin() + 1, w.end());
  if (sub == "set") {
    // Colors come in name and value pairs, so the count must be even and at least 2. Three words
    // would leave a name without a value, and the loop below would read past the end.
    if (rest.size() < 2 || rest.size() % 2 != 0) refuse(kThemeUsage);
    JSONValue::Object colors;
    // A color named twice keeps the last value.
    for (std::size_t i = 0; i < rest.size(); i += 2) colors.insert_or_assign(rest[i], JSONValue(rest[i + 1]));
    return call.request("theme.set", {{"colors", JSONValue(std::move(colors))}});
  }
  // This empties rest, so the set branch, which reads the words as plain pairs, has to come before
  // it.
  Options options(std::move(rest));
  auto required = [&] {
    auto word = options.positional();
    if (!word) refuse(kThemeUsage);
    return *word;
  };
  JSONValue::Object args;
  if (sub == "show") {
    options.finish();
  } else if (sub == "list") {
    bool available = options.flag("--available");
    options.finish();
    args.emplace("available", available);
  } else if (sub == "use") {
    auto look = options.value("--for");
    args.emplace("name", required());
    options.finish();
    // The look is passed on as typed; the names in the usage text are not checked here.
    if (look) args.emplace("for", *look);
  } else if (sub == "import") {
    bool use = options.flag("--use");
    auto word = required();
    options.finish();
    auto path = absolute(word, call.environment);
    // A file on disk wins over a theme of the same name. If there is none, the word is sent as
    // typed, not the absolute path made from it.
    if (existsOnDisk(path)) {
      args.emplace("path", path);
    } else {
      args.emplace("name", word);
    }
    args.emplace("use", use);
  } else if (sub == "new") {
    auto from = options.value("--from");
    auto look = options.value("--for");
    args.emplace("name", required());
    options.finish();
    if (from) args.emplace("from", *from);
    if (look) args.emplace("for", *look);
  } else if (sub == "rename") {
    // The old name is the first positional and the new one the second, so the order of these two
    // calls matters.
    auto name = required();
    auto to = required();
    options.finish();
    args.emplace("name", name);
    args.emplace("to", to);
  } else if (sub == "delete") {
    args.emplace("name", required());
    options.finish();
  } else {
    refuse(kThemeUsage);
  }
  // Unknown subcommands were refused above, so the request name is built only from the ones
  // listed.
  return call.request("theme." + sub, std::move(args));
}

}  // namespace vesk::CLIParser::Commands
