/*
 * Builds shell scripts by joining functions and programs from ScriptParts with generated settings
 * and calls, and parses what the discovery script prints. Discovery, listing and search start from
 * a catalog and take the agents that ScriptParts::place can locate; the starts script starts from
 * found files and looks each agent up by id. Start patterns, search words and file paths go
 * through ShellQuote before they enter a script. Every script ends in `exit 0`, so a failed find
 * or search does not become its exit status.
 */
#include "VeskCore/conversations/conversation_scripts.h"

#include <algorithm>
#include <charconv>
#include <optional>

#include "VeskCore/conversations/script_parts.h"
#include "VeskCore/core/shell_quote.h"
#include "VeskCore/core/utf8_text.h"

namespace vesk::Conversations {

namespace {

using ScriptParts::decimal;

// The agents whose transcripts can be found, in catalog order.
struct Findable {
  std::vector<const AgentProfile*> profiles;
  std::vector<ScriptParts::TranscriptPlace> places;
};

// Index k means the same agent in both vectors. The profiles point into `catalog`, which has to
// stay alive and unchanged while the result is used.
Findable findable(const std::vector<AgentProfile>& catalog) {
  Findable agents;
  for (const auto& profile : catalog) {
    auto where = ScriptParts::place(profile);
    if (!where) continue;
    agents.profiles.push_back(&profile);
    agents.places.push_back(std::move(*where));
  }
  return agents;
}

// Each agent's newest transcripts through `program`, the agents' finds
// running side by side: agent m's pipeline feeds a group that first runs
// agents 1 to m-1 and then copies m's output, so the output keeps catalog
// order while every find works at once.
std::string newestFiles(const Findable& agents, std::int64_t limit, std::int64_t maximumBytes, bool heads,
                        const std::string& program) {
  std::string chain;
  for (std::size_t k = 0; k < agents.places.size(); ++k) {
    const auto& profile = *agents.profiles[k];
    if (heads && !profile.conversationStart) continue;
    const auto& where = agents.places[k];
    std::string one = "vesk_newest " + where.start + " " + decimal(where.depth) + " " + where.name + " " + profile.id +
                      " " + ShellQuote::quote(heads ? *profile.conversationStart : std::string());
    // For agents A, B and C the chain grows from A to `B | { A; cat; }` and then `C | { B | { A;
    // cat; }; cat; }`. The commands in a group inherit its pipe as standard input, so vesk_newest
    // must not read it, or it would swallow the output that cat is there to copy.
    chain = chain.empty() ? one : one + " | { " + chain + "; cat; }";
  }
  if (chain.empty()) return "exit 0\n";
  std::string settings = "vesk_limit=" + decimal(limit) + "; export vesk_limit\n";
  if (heads) settings += "vesk_max=" + decimal(maximumBytes < 0 ? 0 : maximumBytes) + "; export vesk_max\n";
  // `program` stands between single quotes as it is, so it must not hold one. The functions come
  // before the chain because a shell has to read a definition before the call.
  return std::string(ScriptParts::kBytes) + settings +
         ScriptParts::timesFunction() + ScriptParts::newestFunction() + "vesk_program='" + program + "'\n" + chain +
         "\nexit 0\n";
}

// Files per awk run, so that the command line stays far below the system's limit.
constexpr std::size_t kFilesPerRun = 200;

std::string searchLines(const std::string& patterns, std::int64_t limit, const std::vector<AgentProfile>& catalog) {
  std::string lines;
  for (const auto& profile : catalog) {
    auto where = ScriptParts::place(profile);
    if (!where || limit <= 0) continue;
    // `head` caps each agent's matches and sed puts the id and a tab before each path. The id
    // stands inside a sed replacement, where a slash, `&` or backslash would have a meaning of its
    // own.
    lines += "vesk_search " + where->start + " " + decimal(where->depth) + " " + where->name + " " + patterns +
             " 2>/dev/null | head -n " + decimal(limit) + " | sed 's/^/" + profile.id + "\t/'\n";
  }
  if (lines.empty()) return "exit 0\n";
  return ScriptParts::searchFunction() + lines + "exit 0\n";
}

}  // namespace

std::string discoveryScript(std::int64_t limit) { return discoveryScript(limit, AgentCatalog::all()); }

std::string discoveryScript(std::int64_t limit, const std::vector<AgentProfile>& catalog) {
  auto agents = findable(catalog);
  if (agents.profiles.empty()) return "exit 0\n";
  if (limit <= 0) {
    std::string script;
    // The shell receives `\036`, which printf turns into the byte 0x1E that parseDiscovery takes
    // as a header; a limit of zero or less thus prints headers without files.
    for (const auto* profile : agents.profiles) script += "printf '\\036" + profile->id + "\\n'\n";
    return script + "exit 0\n";
  }
  return newestFiles(agents, limit, 0, false, ScriptParts::newestProgram());
}

std::string listingScript(std::int64_t limit, std::int64_t maximumBytes) {
  auto agents = findable(AgentCatalog::all());
  if (agents.profiles.empty() || limit <= 0) return "exit 0\n";
  return newestFiles(agents, limit, maximumBytes, true, ScriptParts::newestHeadsProgram());
}

std::vector<Found> parseDiscovery(std::string_view output) {
  std::vector<Found> found;
  std::optional<std::string> agent;
  std::string text = utf8::repaired(output);
  std::string_view rest(text);
  while (!rest.empty()) {
    auto newline = rest.find('\n');
    auto line = rest.substr(0, newline);
    rest = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
    if (line.empty()) continue;
    if (line[0] == '\x1e') {
      agent = std::string(line.substr(1));
      continue;
    }
    if (!agent) continue;
    // The first space ends the number and later ones belong to the path: `1700 /a b` gives 1700
    // and `/a b`.
    auto space = line.find(' ');
    if (space == std::string_view::npos || space == 0) continue;
    auto number = line.substr(0, space);
    // An optional sign, then digits only.
    std::string_view digits = number;
    if (digits[0] == '+' || digits[0] == '-') digits.remove_prefix(1);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) continue;
    std::int64_t seconds = 0;
    // from_chars reads a minus but no plus, so the plus is stepped over. A number too large for 64
    // bits comes back as an error and drops the line.
    auto from = number[0] == '+' ? number.data() + 1 : number.data();
    auto [end, error] = std::from_chars(from, number.data() + number.size(), seconds);
    if (error != std::errc() || end != number.data() + number.size()) continue;
    found.push_back({*agent, std::string(line.substr(space + 1)), seconds});
  }
  return found;
}

std::string startsScript(const std::vector<Found>& found, std::int64_t maximumBytes) {
  // The agents by number, each with its start pattern.
  std::string settings = std::string(ScriptParts::kBytes) + "vesk_max=" + decimal(maximumBytes < 0 ? 0 : maximumBytes) + "\n";
  std::string ids;
  std::vector<const AgentProfile*> agents;
  std::string runs;
  std::size_t runFiles = 0;
  for (const auto& file : found) {
    const auto* profile = AgentCatalog::profile(file.agent);
    if (!profile || !profile->conversationStart || !ScriptParts::isPlainId(profile->id)) continue;
    if (file.file.find_first_of("\n\x1e") != std::string::npos) continue;
    auto at = std::find(agents.begin(), agents.end(), profile);
    if (at == agents.end()) {
      agents.push_back(profile);
      at = agents.end() - 1;
      ids += (ids.empty() ? "" : " ") + profile->id;
      settings += "vesk_pattern_" + decimal(static_cast<std::int64_t>(agents.size())) + "=" +
                  ShellQuote::quote(*profile->conversationStart) + "\n";
    }
    // 450 files give three awk commands with 200, 200 and 50 files.
    if (runFiles == kFilesPerRun) {
      runs += "\n";
      runFiles = 0;
    }
    if (runFiles == 0) runs += "awk -- \"$vesk_heads\"";
    runs += ' ';
    // Agents count from 1 in order of first use, matching the suffix of their vesk_pattern_
    // variable.
    runs += decimal(at - agents.begin() + 1);
    runs += ' ';
    runs += decimal(file.seconds);
    runs += ' ';
    runs += ShellQuote::quote(file.file);
    ++runFiles;
  }
  // Zero here means that no file was taken at all: after a reset at the limit the next file is
  // added at once.
  if (runFiles == 0) return "exit 0\n";
  settings += "vesk_agents='" + ids + "'\nexport vesk_max vesk_agents";
  // Two agents give `export vesk_max vesk_agents vesk_pattern_1 vesk_pattern_2`, through which awk
  // can read them from its environment.
  for (std::size_t k = 1; k <= agents.size(); ++k) settings += " vesk_pattern_" + decimal(static_cast<std::int64_t>(k));
  return settings + "\nvesk_heads='" + ScriptParts::headsProgram() + "'\n" + runs + "\nexit 0\n";
}

std::string searchScript(std::string_view words, std::int64_t limit) {
  return searchScript(words, limit, AgentCatalog::all());
}

std::string searchScript(std::string_view words, std::int64_t limit, const std::vector<AgentProfile>& catalog) {
  return searchLines("-e " + ShellQuote::quote(words), limit, catalog);
}

std::string searchAnyScript(const std::vector<std::string>& anyOf, std::int64_t limit) {
  return searchAnyScript(anyOf, limit, AgentCatalog::all());
}

std::string searchAnyScript(const std::vector<std::string>& anyOf, std::int64_t limit,
                            const std::vector<AgentProfile>& catalog) {
  if (anyOf.empty()) return "exit 0\n";
  std::string patterns;
  for (const auto& word : anyOf) {
    if (!patterns.empty()) patterns += ' ';
    patterns += "-e " + ShellQuote::quote(word);
  }
  return searchLines(patterns, limit, catalog);
}

}  // namespace vesk::Conversations
