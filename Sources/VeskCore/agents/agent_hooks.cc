#include "VeskCore/agents/agent_hooks.h"

#include "VeskCore/agents/claude_settings_hooks.h"
#include "VeskCore/core/l10n.h"

namespace vesk::AgentHooks {

namespace {

using Form = AgentProfile::HookInstall::Form;

const AgentProfile* hookedProfile(const AgentIdentity& agent) {
  const AgentProfile* profile = AgentCatalog::profile(agent.rawValue);
  return profile && profile->hookInstall ? profile : nullptr;
}

std::string joined(const std::vector<std::string>& words, std::string_view separator) {
  std::string out;
  for (const auto& word : words) {
    if (!out.empty()) out += separator;
    out += word;
  }
  return out;
}

// Whether a line of config.toml sets the top-level key notify (bare or
// quoted, or as the head of a dotted key). "notifications = true" does not.
bool setsNotify(std::string_view line) {
  auto first = line.find_first_not_of(" \t");
  if (first == std::string_view::npos) return false;
  line.remove_prefix(first);
  bool named = false;
  for (std::string_view key : {"notify", "\"notify\"", "'notify'"}) {
    if (line.starts_with(key)) {
      line.remove_prefix(key.size());
      named = true;
      break;
    }
  }
  if (!named) return false;
  auto next = line.find_first_not_of(" \t");
  return next != std::string_view::npos && (line[next] == '=' || line[next] == '.');
}

bool hasNotifyLine(std::string_view text) {
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start && setsNotify(text.substr(start, end - start))) return true;
    start = end + 1;
  }
  return false;
}

std::string codexInstalling(std::string_view text) {
  if (text.find(codexStart) != std::string_view::npos) return std::string(text);
  std::string out = hasNotifyLine(text) ? std::string(text) : std::string(codexNotify) + std::string(text);
  if (!out.empty() && out.back() != '\n') out += '\n';
  out += '\n';
  out += codexBlock();
  out += '\n';
  return out;
}

std::string codexRemoving(std::string_view text) {
  std::string out(text);
  std::size_t start = out.find(codexStart);
  std::size_t end = start == std::string::npos ? start : out.find(codexEnd, start + codexStart.size());
  if (end != std::string::npos) {
    end += codexEnd.size();
    if (end < out.size() && out[end] == '\n') ++end;
    // The empty line installing put before the section goes with it.
    if (start >= 1 && out[start - 1] == '\n' && (start == 1 || out[start - 2] == '\n')) --start;
    out.erase(start, end - start);
  }
  for (std::size_t at = out.find(codexNotify); at != std::string::npos; at = out.find(codexNotify, at)) {
    out.erase(at, codexNotify.size());
  }
  return out;
}

std::string buildCodexBlock() {
  std::string block(codexStart);
  const char* events[] = {"SessionStart", "UserPromptSubmit", "PostToolUse", "PermissionRequest"};
  for (std::size_t i = 0; i < std::size(events); ++i) {
    const std::string event = events[i];
    block += "\n[[hooks." + event + "]]\n[[hooks." + event + ".hooks]]\n";
    block += "type = \"command\"\ncommand = \"vesk hook codex 2>/dev/null || true\"\n";
  }
  block += codexEnd;
  return block;
}

}  // namespace

std::string Failure::description() const {
  if (kind == Kind::unreadable) return readerMessage;
  return L10n::display("The file isn't a JSON object, so Vesk left it alone.");
}

const std::vector<std::string>& claudeEvents() {
  static const std::vector<std::string> events = [] {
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
  if (!profile) return home;
  std::filesystem::path folder = home / profile->configDirectory;
  if (profile->configDirectoryVariable) {
    // A variable set to nothing counts as unset, as the agents themselves take it.
    auto value = environment.find(*profile->configDirectoryVariable);
    if (value != environment.end() && !value->second.empty()) folder = value->second;
  }
  return folder / profile->hookInstall->file;
}

bool isInstalled(const AgentIdentity& agent, std::string_view text) {
  const AgentProfile* profile = hookedProfile(agent);
  if (!profile) return false;
  if (profile->hookInstall->form == Form::tomlSection) return text.find(codexStart) != std::string_view::npos;
  return text.find("vesk hook " + profile->id) != std::string_view::npos;
}

tl::expected<std::string, Failure> installing(const AgentIdentity& agent, std::string_view text) {
  const AgentProfile* profile = hookedProfile(agent);
  if (!profile) return std::string(text);
  switch (profile->hookInstall->form) {
    case Form::jsonSettings: return ClaudeSettingsHooks::installing(text);
    case Form::tomlSection: return codexInstalling(text);
    case Form::ownFile: return ownFile(agent);
  }
  return std::string(text);
}

tl::expected<std::string, Failure> removing(const AgentIdentity& agent, std::string_view text) {
  const AgentProfile* profile = hookedProfile(agent);
  if (!profile) return std::string(text);
  switch (profile->hookInstall->form) {
    case Form::jsonSettings: return ClaudeSettingsHooks::removing(text);
    case Form::tomlSection: return codexRemoving(text);
    case Form::ownFile: return std::string();
  }
  return std::string(text);
}

std::string ownFile(const AgentIdentity& agent) {
  const AgentProfile* profile = AgentCatalog::profile(agent.rawValue);
  std::string command = "vesk hook " + agent.rawValue + " 2>/dev/null || true";
  JSONValue::Object events;
  for (const auto& event : profile ? profile->hookEvents : std::vector<std::string>{}) {
    JSONValue::Object handler{{"type", "command"}, {"command", command}};
    JSONValue::Object group{{"hooks", JSONValue(JSONValue::Array{JSONValue(std::move(handler))})}};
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
      return L10n::display("Adds this to each of %@:\n\n%@\n\nYour other hooks and settings stay.",
                           {joined(claudeEvents(), ", "), std::string(claudeCommand)});
    case Form::ownFile:
      return L10n::display("A file of Vesk's own, which runs this on each of %@:\n\n%@\n\nNone of your files change.",
                           {joined(profile->hookEvents, ", "), profile->hookCommand()});
  }
  return {};
}

}  // namespace vesk::AgentHooks
