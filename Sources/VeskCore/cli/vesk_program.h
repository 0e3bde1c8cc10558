// The vesk program's start-up and flows: hand-over to a helper, the editor
// alias names, parsing, and carrying out the result (a text, a local tool, or
// one request to the app with its answer printed). One thread; one command
// per process. `run` returns what the process must print and its exit code,
// so the flows can be driven in-process as well as by the program.
// The plugin, change and update tools need network, archive and plist
// libraries that the other commands never load: `vesk` hands them to the
// tools program installed beside it (tools_program.h), which runs the same
// words with the tools in its own process.
#pragma once

#include <string>
#include <vector>

#include "VeskCore/cli/cli_parser.h"
#include "VeskCore/core/control_message.h"

namespace vesk::VeskProgram {

// Time limits in seconds; below one second means no limit.
struct Limits {
  double request = 10;   // most requests, and every request of the alias names
  double longWait = 300;  // "languages.add", and askpass, remote, conversations, work, start
};

// What the process prints and its exit code.
struct Exit {
  int code = 0;
  std::string out;
  std::string err;
  bool operator==(const Exit&) const = default;
};

// Carries out a plugin, change or update action: the Local, Change and Update
// cases of the parse of argv's words; parsed is null for words this program
// can't carry out at all (CLIParser::needsPluginCode).
using ToolRun = Exit (*)(const CLIParser::Parsed* parsed, const std::vector<std::string>& argv,
                         const CLIParser::Environment& environment);

// The tools program: "libexec/vesk/vesk-tools" in the folder above the one
// holding this process's own executable (the same in the build tree and in
// an install); empty when this program's own path is unknown.
std::string toolsProgram();

// Replaces this process with the tools program, given the same argv,
// environment and standard streams, so its output and exit code are the
// command's. Returns only when that failed: the error to print, exit code 127
// when the program is missing, else 126.
Exit handToTools(const CLIParser::Parsed* parsed, const std::vector<std::string>& argv,
                 const CLIParser::Environment& environment);

// When VESK_SERVER_HELPER names an executable file, replaces this process with
// it (same arguments after the first). Returns when there is no hand-over or it failed.
void handOver(char** argv);

// What parsing may consult, read from this process: its folder, VESK_ITEM_ID,
// VESK_WORKSPACE, CLAUDE_CODE_ENTRYPOINT, VESK_PLUGIN_NAME, ancestors, standard input.
CLIParser::Environment processEnvironment();

// Everything after the hand-over; argv holds the program path first.
Exit run(const std::vector<std::string>& argv, const CLIParser::Environment& environment, const Limits& limits = {},
         ToolRun tools = handToTools);

// Sends a parsed request and turns the answer into the exit; what it waits for
// and whether it keeps an agent's event is judged on the request alone.
Exit requestFlow(const ControlRequest& request, bool rawJSON, const Limits& limits);

// The failure of a waited tab, or nothing when the tab was closed (or the answer names no item).
std::optional<Exit> waitForClose(const ControlResponse& response);

// The program's main: hand-over, run, print, exit code.
int main(int argc, char** argv, ToolRun tools = handToTools);

}  // namespace vesk::VeskProgram
