#include "VeskCore/cli/cli_parser.h"

#include <algorithm>

#include "VeskCore/cli/agent_guide.h"
#include "VeskCore/cli/command_table.h"
#include "VeskCore/core/version.h"
#include "VeskCore/plugins/plugin_tools.h"

// Referenced weakly: a program that carries none of the plugin code (vesk,
// which hands `--skill` to the tools program) loads none of what listing the
// plugins needs.
namespace vesk::PluginTools {
std::string skillsSection() __attribute__((weak));
}

namespace vesk::CLIParser {

namespace {

// The words with the first "--json" taken out, and whether there was one.
bool takeJSONFlag(std::vector<std::string>& words) {
  auto it = std::find(words.begin(), words.end(), "--json");
  if (it == words.end()) return false;
  words.erase(it);
  return true;
}

Parsed parseWords(std::vector<std::string> words, const Environment& environment) {
  bool json = takeJSONFlag(words);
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

bool needsPluginCode(std::vector<std::string> words, const Environment& environment) {
  takeJSONFlag(words);
  return !words.empty() && words.front() == "--skill" && !environment.isRelayed() && !PluginTools::skillsSection;
}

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
