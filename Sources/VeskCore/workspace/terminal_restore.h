// What a restored terminal does when the app reopens a workspace: resume the
// agent conversation it held, run its agent again, offer its old command at
// the prompt, or start a plain shell. Only words of plain characters from the
// saved command ever reach a command that runs; anything else is offered,
// never run. Pure; any thread.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace vesk::TerminalRestore {

struct Plan {
  enum class Kind {
    run,      // start the terminal running `commandLine`
    prefill,  // start a shell with `commandLine` typed at its prompt
    shell,    // start a plain shell
  };
  Kind kind = Kind::shell;
  std::string commandLine{};

  static Plan run(std::string line) { return {Kind::run, std::move(line)}; }
  static Plan prefill(std::string line) { return {Kind::prefill, std::move(line)}; }
  static Plan shell() { return {Kind::shell, {}}; }
  bool operator==(const Plan&) const = default;
};

// The plan for a terminal saved with `command` and the agent conversation
// `sessionID`, given the person's map of program names to the command that
// continues their latest conversation, and whether resuming is on. No command
// gives a shell; a program without an entry in the map, a one-shot run, or a
// line whose words would carry anything but plain characters into the command
// gives a prefill; otherwise the agent's resume command with the session id,
// the line itself when it already resumes, or the map's command, each followed
// by the line's own flags when they are flags and single values only.
Plan plan(const std::optional<std::string>& command, const std::optional<std::string>& sessionID,
          const std::map<std::string, std::string>& resume, bool enabled);

}  // namespace vesk::TerminalRestore
