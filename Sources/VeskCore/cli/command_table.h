// The command table: each command word and the rule that turns its words
// into a Parsed value. A rule refuses by throwing CLIParser::UsageError (see
// cli_options.h). To add a command word: write its rule in the family's
// commands_*.cc, declare it below, and add one row to kCommands in
// command_table.cc. Any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "VeskCore/cli/cli_parser.h"
#include "VeskCore/core/json_value.h"

namespace vesk::CLIParser {

// One command word with the words typed after it.
struct CommandCall {
  std::string_view word;
  std::vector<std::string> words;
  const Environment& environment;
  bool json = false;

  // A request with a new upper-case UUID, this parse's json flag, cmd and args.
  Parsed request(std::string cmd, JSONValue::Object args = {}) const;
  // Adds "source" (the calling item) when the environment has one.
  void addSource(JSONValue::Object& args) const;
};

using CommandRule = Parsed (*)(const CommandCall& call);

// The rule of a command word (compared exactly); nullptr for a word found nowhere.
CommandRule findCommand(std::string_view word);

// A command relayed from a server never runs a plugin, change or update tool
// on this machine: throws a usage error for such a result.
void refuseLocalToolWhenRelayed(std::string_view word, const Parsed& parsed, const Environment& environment);

namespace Commands {
// Files, items and terminals.
Parsed open(const CommandCall&);
Parsed reveal(const CommandCall&);
Parsed preview(const CommandCall&);
Parsed shot(const CommandCall&);
Parsed term(const CommandCall&);
Parsed items(const CommandCall&);
Parsed focusOrClose(const CommandCall&);
Parsed send(const CommandCall&);
Parsed read(const CommandCall&);
Parsed select(const CommandCall&);
Parsed follow(const CommandCall&);
Parsed search(const CommandCall&);
// Agents, hooks, notifications, conversations and servers.
Parsed notify(const CommandCall&);
Parsed hook(const CommandCall&);
Parsed hooks(const CommandCall&);
Parsed agents(const CommandCall&);
Parsed activity(const CommandCall&);
Parsed conversations(const CommandCall&);
Parsed askpass(const CommandCall&);
Parsed remote(const CommandCall&);
// Other app commands.
Parsed ping(const CommandCall&);
// Workspaces, windows, recent places, editor import and starts.
Parsed workspace(const CommandCall&);
Parsed window(const CommandCall&);
Parsed recent(const CommandCall&);
Parsed importEditor(const CommandCall&);
Parsed start(const CommandCall&);
// Git, changes and review notes.
Parsed changes(const CommandCall&);
Parsed diff(const CommandCall&);
Parsed log(const CommandCall&);
Parsed git(const CommandCall&);
Parsed work(const CommandCall&);
Parsed worktree(const CommandCall&);
Parsed turns(const CommandCall&);
Parsed review(const CommandCall&);
// Settings, keybindings and themes.
Parsed settings(const CommandCall&);
Parsed keys(const CommandCall&);
Parsed theme(const CommandCall&);
// Plugins, personal changes and updates.
Parsed plugin(const CommandCall&);
Parsed personalChange(const CommandCall&);
Parsed updates(const CommandCall&);
// Other app commands.
Parsed quit(const CommandCall&);
Parsed bareRequest(const CommandCall&);
Parsed tree(const CommandCall&);
Parsed perf(const CommandCall&);
Parsed run(const CommandCall&);
Parsed report(const CommandCall&);
Parsed diagnostics(const CommandCall&);
Parsed languages(const CommandCall&);
Parsed notebook(const CommandCall&);
Parsed web(const CommandCall&);
Parsed webDark(const CommandCall&);
// Test hooks: every "dev-" word.
Parsed testHook(const CommandCall&);
}  // namespace Commands

}  // namespace vesk::CLIParser
