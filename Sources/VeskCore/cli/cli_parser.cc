#include "VeskCore/cli/cli_parser.h"

#include <algorithm>

#include "VeskCore/cli/agent_guide.h"
#include "VeskCore/cli/command_table.h"
#include "VeskCore/core/version.h"
#include "VeskCore/plugins/plugin_tools.h"

namespace vesk::CLIParser {

namespace {

Parsed parseWords(std::vector<std::string> words, const Environment& environment) {
  bool json = false;
  if (auto it = std::find(words.begin(), words.end(), "--json"); it != words.end()) {
    words.erase(it);
    json = true;
  }
  if (words.empty()) return Parsed{Parsed::PrintText{usage()}};
  std::string word = std::move(words.front());
  words.erase(words.begin());
  if (word == "--help" || word == "-h" || word == "help") return Parsed{Parsed::PrintText{usage()}};
  if (word == "--version" || word == "-v") return Parsed{Parsed::PrintText{versionLine()}};
  if (word == "--skill") {
    // A relayed command gets the guide alone: the plugins that are on here mean nothing on the server.
    if (environment.isRelayed()) return Parsed{Parsed::PrintText{AgentGuide::markdown()}};
    return Parsed{Parsed::PrintText{AgentGuide::markdown() + PluginTools::skillsSection()}};
  }
  CommandRule rule = findCommand(word);
  if (!rule) throw UsageError{"Unknown command \"" + word + "\". Run vesk --help."};
  Parsed parsed = rule(CommandCall{word, std::move(words), environment, json});
  refuseLocalToolWhenRelayed(word, parsed, environment);
  return parsed;
}

}  // namespace

void refuseLocalToolWhenRelayed(std::string_view word, const Parsed& parsed, const Environment& environment) {
  bool localTool = std::holds_alternative<Parsed::Local>(parsed.value) ||
                   std::holds_alternative<Parsed::Change>(parsed.value) ||
                   std::holds_alternative<Parsed::Update>(parsed.value);
  if (environment.isRelayed() && localTool) {
    throw UsageError{"usage: vesk " + std::string(word) + " runs only on this computer, not from a server"};
  }
}

tl::expected<Parsed, UsageError> parse(std::vector<std::string> words, const Environment& environment) {
  try {
    return parseWords(std::move(words), environment);
  } catch (UsageError& error) {
    return tl::unexpected(std::move(error));
  }
}

std::string versionLine() { return std::string("vesk ") + kVersion; }

}  // namespace vesk::CLIParser
