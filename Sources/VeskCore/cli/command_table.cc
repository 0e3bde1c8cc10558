/*
 * Ties each command word to the function that builds its result. The parser looks a word up here,
 * gets back a plain function pointer and calls it with a CommandCall holding the remaining words,
 * the environment and the json flag. The rule then usually answers through the request helper,
 * which wraps a command name and arguments for the app. Several words share one rule, such as
 * focus and close, so the typed word travels along in the call. The table is constant, so lookups
 * from several threads need no lock.
 */
#include "VeskCore/cli/command_table.h"

#include <array>
#include <utility>

#include "VeskCore/core/uuid.h"

namespace vesk::CLIParser {

namespace {

// Counted by the compiler, so adding a row never needs a size changed by hand.
constexpr auto kCommands = std::to_array<std::pair<std::string_view, CommandRule>>({
    {"open", Commands::open},
    {"reveal", Commands::reveal},
    {"preview", Commands::preview},
    {"shot", Commands::shot},
    {"term", Commands::term},
    {"items", Commands::items},
    {"focus", Commands::focusOrClose},
    {"close", Commands::focusOrClose},
    {"send", Commands::send},
    {"read", Commands::read},
    {"select", Commands::select},
    {"follow", Commands::follow},
    {"search", Commands::search},
    {"notify", Commands::notify},
    {"hook", Commands::hook},
    {"hooks", Commands::hooks},
    {"agents", Commands::agents},
    {"activity", Commands::activity},
    {"conversations", Commands::conversations},
    {"askpass", Commands::askpass},
    {"remote", Commands::remote},
    {"ping", Commands::ping},
    // Workspaces, windows, recent places, editor import and starts.
    {"workspace", Commands::workspace},
    {"window", Commands::window},
    {"recent", Commands::recent},
    {"import", Commands::importEditor},
    {"start", Commands::start},
    // Git, changes and review notes.
    {"changes", Commands::changes},
    {"diff", Commands::diff},
    {"log", Commands::log},
    {"git", Commands::git},
    {"work", Commands::work},
    {"worktree", Commands::worktree},
    {"turns", Commands::turns},
    {"review", Commands::review},
    // Settings, keybindings and themes.
    {"settings", Commands::settings},
    {"keys", Commands::keys},
    {"theme", Commands::theme},
    // Plugins, personal changes and updates.
    {"plugin", Commands::plugin},
    {"plugins", Commands::plugin},
    {"change", Commands::personalChange},
    {"update", Commands::updates},
    // Other app commands.
    {"quit", Commands::quit},
    {"layout", Commands::bareRequest},
    {"tree", Commands::tree},
    {"commands", Commands::bareRequest},
    {"perf", Commands::perf},
    {"run", Commands::run},
    {"report", Commands::report},
    {"diagnostics", Commands::diagnostics},
    {"languages", Commands::languages},
    {"notebook", Commands::notebook},
    {"web", Commands::web},
    {"web-dark", Commands::webDark},
    // Test hooks.
    {"dev-change", Commands::testHook},
    {"dev-your-vesk", Commands::testHook},
    {"dev-settings", Commands::testHook},
    {"dev-a11y", Commands::testHook},
    {"dev-note", Commands::testHook},
    {"dev-notification", Commands::testHook},
    {"dev-page", Commands::testHook},
    {"dev-plugin-answer", Commands::testHook},
    {"dev-plugin-question", Commands::testHook},
    {"dev-toast", Commands::testHook},
    {"dev-palette", Commands::testHook},
    {"dev-plugin-colors", Commands::testHook},
    {"dev-plugin-menu", Commands::testHook},
    {"dev-file-mark", Commands::testHook},
    {"dev-plugin-import", Commands::testHook},
    {"dev-plugin-export", Commands::testHook},
    {"dev-browser", Commands::testHook},
    {"dev-toolbar", Commands::testHook},
    {"dev-drag", Commands::testHook},
    {"dev-drop", Commands::testHook},
    {"dev-key", Commands::testHook},
    {"dev-blocked-link", Commands::testHook},
    {"dev-press", Commands::testHook},
    {"dev-compose", Commands::testHook},
    {"dev-editor", Commands::testHook},
    {"dev-hover", Commands::testHook},
    {"dev-click", Commands::testHook},
});

}  // namespace

// The new id makes two parses of the same words yield different requests. The json flag sits
// beside the request, not in its arguments: for "vesk agents --json" the parser has already taken
// the flag out, so the rule sees no words and the flag reaches the result only through here.
Parsed CommandCall::request(std::string cmd, JSONValue::Object args) const {
  return Parsed{Parsed::Request{ControlRequest{newUUID(), std::move(cmd), std::move(args)}, json}};
}

// A "source" already in args is replaced when there is a calling item; without one, args stays as
// it was, so the key may be missing.
void CommandCall::addSource(JSONValue::Object& args) const {
  if (environment.itemID) args.insert_or_assign("source", JSONValue(*environment.itemID));
}

// A linear scan in table order: the first match wins, so a second row for the same word would
// never be reached.
CommandRule findCommand(std::string_view word) {
  for (const auto& [name, rule] : kCommands) {
    if (name == word) return rule;
  }
  // The caller must test for null before calling; parseWords turns it into the "Unknown command"
  // usage error.
  return nullptr;
}

}  // namespace vesk::CLIParser
