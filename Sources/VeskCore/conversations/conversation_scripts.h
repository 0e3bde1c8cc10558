// The POSIX shell scripts that find and search the agents' transcript files,
// here or on a server (run as `sh -s`), and the parse of the discovery
// script's output; docs/formats/conversation-scripts.md describes both. The
// scripts print one file per line, so files whose path holds a line feed or
// the header mark 0x1E are left out, as are names starting with a dot. Pure
// functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "VeskCore/agents/agent_catalog.h"

namespace vesk::Conversations {

// One transcript file the discovery script found.
struct Found {
  std::string agent;     // the catalog id printed above the file
  std::string file;      // the path as printed
  std::int64_t seconds;  // modification time, whole seconds since 1970
  bool operator==(const Found&) const = default;
};

// Lists each agent's newest `limit` transcripts: per agent a header line
// (0x1E and the id), then lines of seconds, one space and the path, newest
// first. Agents without transcript files are left out; with none left the
// script is "exit 0".
std::string discoveryScript(std::int64_t limit);
std::string discoveryScript(std::int64_t limit, const std::vector<AgentProfile>& catalog);

// The files of the discovery output, in output order; lines it cannot read are skipped.
std::vector<Found> parseDiscovery(std::string_view output);

// Prints for each found file a header (0x1E, agent, tab, seconds, tab,
// path, line feed), its first 30 lines that can open a conversation cut
// after `maximumBytes` bytes in all, and one more line feed. Files of agents
// without a start pattern, and paths holding a line feed or 0x1E, are left out.
std::string startsScript(const std::vector<Found>& found, std::int64_t maximumBytes);

// Discovery and starts in one run, for a listing in one round trip: the
// output of the starts script over what the discovery script would find.
std::string listingScript(std::int64_t limit, std::int64_t maximumBytes);

// Lists, per agent, at most `limit` transcripts that contain `words` as one
// fixed string, case-insensitively: lines of agent id, tab, path.
std::string searchScript(std::string_view words, std::int64_t limit);
std::string searchScript(std::string_view words, std::int64_t limit, const std::vector<AgentProfile>& catalog);

// The same for transcripts that contain any of the strings; "exit 0" for none.
std::string searchAnyScript(const std::vector<std::string>& anyOf, std::int64_t limit);
std::string searchAnyScript(const std::vector<std::string>& anyOf, std::int64_t limit,
                            const std::vector<AgentProfile>& catalog);

}  // namespace vesk::Conversations
