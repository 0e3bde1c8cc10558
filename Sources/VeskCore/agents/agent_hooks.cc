/*
 * Turns the text of an agent's configuration file into the same text with Vesk's hooks put in or
 * taken out, and tells whether they are there already. Each call looks the agent up in the
 * catalog, and the profile's install form picks the path: a JSON edit by ClaudeSettingsHooks, a
 * TOML edit by CodexConfigHooks, or a whole file that is built and recognised here. An agent
 * without an install form gets its text back unchanged. The only state is the Claude event list
 * and the Codex section, both built on first use and constant afterwards.
 */
#include "VeskCore/agents/agent_hooks.h"

#include <algorithm>

#include "VeskCore/agents/claude_settings_hooks.h"
#include "VeskCore/agents/codex_config_hooks.h"
#include "VeskCore/core/l10n.h"
#include "VeskCore/core/text_rules.h"

namespace vesk::AgentHooks {

namespace {

using Form = AgentProfile::HookInstall::Form;

// Null both for an id the catalog doesn't know and for a profile without an install form, so after
// this one check callers can read hookInstall directly.
const AgentProfile* hookedProfile(const AgentIdentity& agent) {
  const AgentProfile* profile = AgentCatalog::profile(agent.rawValue);
  return profile && profile->hookInstall ? profile : nullptr;
}

std::string joined(const std::vector<std::string>& words, std::string_view separator) {
  std::string out;
  for (const auto& word : words) {
    // The separator goes in only once something has been written, so "a" and "b" with ", " give
    // "a, b", and an empty list gives the empty text.
    if (!out.empty()) out += separator;
    out += word;
  }
  return out;
}

std::string buildCodexBlock() {
  std::string block(codexStart);
  for (std::string_view name : CodexConfigHooks::events) {
    const std::string event(name);
    // The leading line feed ends the start marker's line for the first event and leaves a blank
    // line before each later one.
    block += "\n[[hooks." + event + "]]\n[[hooks." + event + ".hooks]]\n";
    // The command goes between the TOML quotes as it stands, so it must hold no double quote or
    // backslash.
    block += "type = \"command\"\ncommand = \"" + std::string(CodexConfigHooks::command) + "\"\n";
  }
  block += codexEnd;
  return block;
}

}  // namespace

std::string Failure::description() const {
  // There is no default case, so a compiler that warns about unhandled enumerators can point out a
  // new Kind. The return after the switch serves a value outside the enumeration.
  switch (kind) {
    case Kind::unreadable: return readerMessage;
    case Kind::notAnObject: return L10n::display("The file isn't a JSON object, so Vesk left it alone.");
    case Kind::notTOML: return L10n::display("The file isn't valid TOML, so Vesk left it alone.");
    case Kind::hooksElsewhere:
      return L10n::display("The file already sets hooks in a form Vesk can't add to, so Vesk left it alone.");
    case Kind::notReadBack:
      return L10n::display("With Vesk's hooks the file wouldn't read as it should, so Vesk left it alone.");
    case Kind::tooDeep:
      return L10n::display("The file nests its settings deeper than Vesk reads, so Vesk left it alone.");
    case Kind::tooLarge: return L10n::display("The file is larger than Vesk reads, so Vesk left it alone.");
    case Kind::notRemovable:
      return L10n::display("Without Vesk's hooks the file wouldn't read as it should, so Vesk left it alone.");
    case Kind::partlyInstalled:
      return L10n::display(
          "Vesk's hooks are in the file already, with some of their events taken out, so Vesk left it alone. "
          "Turn them off to take them all out, then on again.");
  }
  return readerMessage;
}

const std::vector<std::string>& claudeEvents() {
  static const std::vector<std::string> events = [] {
    // The lambda runs once, so the list keeps what the catalog held at the first call.
    const AgentProfile* claude = AgentCatalog::profile("claude");
    return claude ? claude->hookEvents : std::vector<std::string>{};
  }();
  return events;
}

const std::string& codexBlock() {
  static const std::string block = buildCodexBlock();
  return block;
}

std::filesystem::path configURL(const AgentIdentity& agent, const Environment& environment,
                                const std::filesystem::path& home) {
  const AgentProfile* profile = hookedProfile(agent);
  // This is a folder and not a settings file, so a caller must not read or write it as one.
  if (!profile) return home;
  std::filesystem::path folder = home / profile->configDirectory;
  if (profile->configDirectoryVariable) {
    // A variable set to nothing counts as unset, as the agents themselves take it.
    auto value = environment.find(*profile->configDirectoryVariable);
    // The value takes the place of the whole folder, home included: with home /home/a and the
    // value /x, the file is looked for directly in /x.
    if (value != environment.end() && !value->second.empty()) folder = value->second;
  }
  return folder / profile->hookInstall->file;
}

bool isInstalled(const AgentIdentity& agent, std::string_view text) {
  const AgentProfile* profile = hookedProfile(agent);
  if (!profile) return false;
  // Read from the settings as the agent reads them: a section commented
  // out, or a command only mentioned in a string, runs nothing.
  switch (profile->hookInstall->form) {
    case Form::tomlSection: return CodexConfigHooks::isInstalled(text);
    // This form takes its events and command from Claude, whichever agent was passed in, while the
    // own-file form below uses the agent's own profile.
    case Form::jsonSettings: return ClaudeSettingsHooks::holdsHooks(text, claudeEvents(), claudeCommand);
    case Form::ownFile: return ClaudeSettingsHooks::holdsHooks(text, profile->hookEvents, profile->hookCommand());
  }
  return false;
}

tl::expected<std::string, Failure> installing(const AgentIdentity& agent, std::string_view text) {
  const AgentProfile* profile = hookedProfile(agent);
  if (!profile) return std::string(text);
  switch (profile->hookInstall->form) {
    case Form::jsonSettings: return ClaudeSettingsHooks::installing(text);
    case Form::tomlSection: return CodexConfigHooks::installing(text);
    // The text passed in plays no part here, so isOwnFile has to tell a caller beforehand whether
    // what stands at the path may be replaced.
    case Form::ownFile: return ownFile(agent);
  }
  return std::string(text);
}

tl::expected<std::string, Failure> removing(const AgentIdentity& agent, std::string_view text) {
  const AgentProfile* profile = hookedProfile(agent);
  if (!profile) return std::string(text);
  switch (profile->hookInstall->form) {
    case Form::jsonSettings: return ClaudeSettingsHooks::removing(text);
    case Form::tomlSection: return CodexConfigHooks::removing(text);
    // Empty whatever the text holds, so here too isOwnFile has to be asked first.
    case Form::ownFile: return std::string();
  }
  return std::string(text);
}

bool isOwnFile(const AgentIdentity& agent, std::string_view text) {
  const AgentProfile* profile = hookedProfile(agent);
  if (!profile || profile->hookInstall->form != Form::ownFile) return false;
  // An absent file arrives as the empty text, so a blank one has to count as Vesk's, or a free
  // path would look taken.
  if (TextRules::trimmed(text).empty()) return true;
  auto root = JSONValue::decode(text);
  // A second key beside "hooks" means the file holds something Vesk didn't write.
  if (!root || root->kind() != JSONValue::Kind::object || root->objectValue().size() != 1) return false;
  const JSONValue* hooks = (*root)["hooks"];
  if (!hooks || hooks->kind() != JSONValue::Kind::object) return false;
  const std::string command = profile->hookCommand();
  // Every member of every level is one Vesk writes, and every handler runs Vesk's command.
  const auto only = [](const JSONValue& value, std::initializer_list<std::string_view> keys) {
    // This only rules out foreign keys. A missing key passes, and so does an empty object, which
    // is why the loop below also tests for the members it needs.
    if (value.kind() != JSONValue::Kind::object) return false;
    return std::all_of(value.objectValue().begin(), value.objectValue().end(), [&](const auto& member) {
      return std::find(keys.begin(), keys.end(), member.first) != keys.end();
    });
  };
  // Event names aren't compared with the profile's, so a file written for another set of events is
  // still recognised. An empty "hooks" object passes as well.
  for (const auto& [event, list] : hooks->objectValue()) {
    if (!list.arrayValue()) return false;
    for (const JSONValue& group : *list.arrayValue()) {
      const JSONValue* handlers = only(group, {"hooks"}) ? group["hooks"] : nullptr;
      if (!handlers || !handlers->arrayValue()) return false;
      for (const JSONValue& handler : *handlers->arrayValue()) {
        const JSONValue* type = handler["type"];
        const JSONValue* run = handler["command"];
        // "command" is required and must match to the letter; "type" may be absent but must be
        // "command" when present. One handler that differs makes the whole file the person's.
        if (!only(handler, {"type", "command"}) || !run || run->stringValue() == nullptr ||
            *run->stringValue() != command || (type && (!type->stringValue() || *type->stringValue() != "command"))) {
          return false;
        }
      }
    }
  }
  return true;
}

std::string ownFile(const AgentIdentity& agent) {
  // The install form isn't checked here, so an agent without one still gets a text, and an unknown
  // id gets a "hooks" object with no events.
  const AgentProfile* profile = AgentCatalog::profile(agent.rawValue);
  // isInstalled and isOwnFile compare with the profile's hookCommand(), so this must stay equal to
  // it, or a file just written would not be recognised. The shell ending drops error output and
  // makes the command succeed even when vesk fails or can't be found.
  std::string command = "vesk hook " + agent.rawValue + " 2>/dev/null || true";
  JSONValue::Object events;
  for (const auto& event : profile ? profile->hookEvents : std::vector<std::string>{}) {
    JSONValue::Object handler{{"type", "command"}, {"command", command}};
    JSONValue::Object group{{"hooks", JSONValue(JSONValue::Array{JSONValue(std::move(handler))})}};
    // An event E becomes "E": [{"hooks": [{"type": "command", "command": ...}]}], the nesting
    // isOwnFile walks. An event listed twice ends up as one member.
    events.insert_or_assign(event, JSONValue(JSONValue::Array{JSONValue(std::move(group))}));
  }
  // Values made here always write.
  return ClaudeSettingsHooks::render(JSONValue(JSONValue::Object{{"hooks", JSONValue(std::move(events))}})).value_or("");
}

std::string summary(const AgentIdentity& agent) {
  const AgentProfile* profile = hookedProfile(agent);
  if (!profile) return {};
  switch (profile->hookInstall->form) {
    case Form::tomlSection: return codexBlock();
    case Form::jsonSettings:
      // The two placeholders are filled in order, the events first and then the command.
      return L10n::display("Adds this to each of %@:\n\n%@\n\nYour other hooks and settings stay.",
                           {joined(claudeEvents(), ", "), std::string(claudeCommand)});
    case Form::ownFile:
      return L10n::display("A file of Vesk's own, which runs this on each of %@:\n\n%@\n\nNone of your files change.",
                           {joined(profile->hookEvents, ", "), profile->hookCommand()});
  }
  return {};
}

}  // namespace vesk::AgentHooks
