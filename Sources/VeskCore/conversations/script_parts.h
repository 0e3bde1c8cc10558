// The pieces the conversation scripts are made of: where each agent's
// transcripts lie as a find search, the shell functions that find them and
// the awk programs that pick the newest and print their opening lines.
// Internal to the conversations library; pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "VeskCore/agents/agent_catalog.h"

namespace vesk::ScriptParts {

// An agent's transcript glob as a find search: the folder to start from (one
// shell word: the agent's folder, quoted, then the glob's literal folders),
// how many levels below it the files are, and their name pattern (quoted).
struct TranscriptPlace {
  std::string start;
  int depth = 0;
  std::string name;
};

// Agent ids are written into the scripts unquoted: letters, digits, "_" and "-" only.
bool isPlainId(std::string_view id);

// The place of an agent's transcripts; nothing for an agent without them, an
// id that is not plain, or a glob other than literal folders, levels of "*"
// and a name pattern.
std::optional<TranscriptPlace> place(const AgentProfile& profile);

std::string decimal(std::int64_t value);

// Sets LC_ALL=C, so that paths and lines are bytes to every tool.
inline constexpr std::string_view kBytes = "LC_ALL=C; export LC_ALL\n";

// Defines vesk_times START DEPTH NAME: lines of "seconds path" for the
// transcripts, written to descriptor 3.
std::string timesFunction();

// Defines vesk_newest START DEPTH NAME AGENT PATTERN: vesk_times into the awk
// program in $vesk_program, which sees the agent and pattern in vesk_agent
// and vesk_pattern, and vesk_limit and vesk_max from the environment.
std::string newestFunction();

// Defines vesk_search START DEPTH NAME GREP-ARGUMENTS...: the transcripts
// that grep finds.
std::string searchFunction();

// The awk program that reads one agent's "seconds path" lines in any order,
// keeps the newest vesk_limit and prints them, newest first, as that agent's
// part of the discovery output: the header, then one line per file.
std::string newestProgram();

// The same, printing each kept file's header and opening lines as the
// starts script does.
std::string newestHeadsProgram();

// The awk program of the starts script: arguments in threes of agent
// number, seconds and path.
std::string headsProgram();

}  // namespace vesk::ScriptParts
