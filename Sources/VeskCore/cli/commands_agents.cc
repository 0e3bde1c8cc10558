// Commands for agents, hooks, notifications, conversations and servers.
#include <cstdlib>

#include "VeskCore/agents/agent_catalog.h"
#include "VeskCore/agents/agent_hook_event.h"
#include "VeskCore/cli/cli_arguments.h"
#include "VeskCore/cli/cli_options.h"
#include "VeskCore/cli/command_table.h"

namespace vesk::CLIParser {

// Lists, in catalog order, the ids of the agents that have a hook parser, for use in usage texts.
// With parsers for a and c but not b, the result is "a|c".
std::string hookAgents() {
  std::string ids;
  for (const auto& profile : AgentCatalog::all()) {
    if (!profile.parseHook) continue;
    // Tests the text built so far, not the position in the catalog, because skipped profiles must
    // not leave a leading separator.
    if (!ids.empty()) ids += "|";
    ids += profile.id;
  }
  return ids;
}

namespace {

Parsed quietSuccess() { return Parsed{Parsed::QuietSuccess{}}; }

JSONValue::Array stringArray(const std::vector<std::string>& texts) {
  JSONValue::Array array;
  for (const auto& text : texts) array.emplace_back(text);
  return array;
}

}  // namespace

namespace Commands {

// The state is checked before the item, so a misspelled state is a usage error even outside the
// app's terminals, where a valid one quietly succeeds.
Parsed notify(const CommandCall& call) {
  Options options(call.words);
  auto message = options.value("--message");
  auto itemWord = options.value("--item");
  auto state = options.requiredPositional("usage: vesk notify <working|needs-input|done> [--message TEXT]");
  if (state != "working" && state != "needs-input" && state != "done") {
    refuse("notify state must be working, needs-input or done");
  }
  // An explicit --item wins over the calling terminal's item, and it also lets the command work
  // where there is no calling item.
  auto item = itemWord ? itemWord : call.environment.itemID;
  // Outside the app's terminals notify does nothing and succeeds.
  if (!item) return quietSuccess();
  JSONValue::Object args{{"state", JSONValue(state)}, {"item", JSONValue(*item)}};
  if (message) args.emplace("message", JSONValue(*message));
  return call.request("notify", std::move(args));
}

// The order of the checks matters: a wrong agent name is always a usage error, but once the name
// is accepted every later dead end exits quietly, with a note only for an unreadable payload.
Parsed hook(const CommandCall& call) {
  const auto& words = call.words;
  const auto& environment = call.environment;
  std::string usageText = "usage: vesk hook " + hookAgents() + " [payload]   (reads the payload from stdin)";
  if (words.empty()) refuse(usageText);
  const AgentProfile* named = AgentCatalog::profile(words[0]);
  if (!named || !named->parseHook) refuse(usageText);
  // Outside the app's terminals a hook is ignored, before its input is read.
  if (!environment.itemID) return quietSuccess();
  // A payload given as a word wins and leaves standard input unread; words after it are ignored.
  // Without a reader the payload is empty.
  std::string payload = words.size() > 1 ? words[1] : (environment.readStdin ? environment.readStdin() : std::string());
  // The payload can name another owner than the typed agent. From here on the owner picks the
  // parser and the reported tool, which is why its profile is checked again below.
  AgentIdentity owner = AgentCatalog::owner(payload, AgentIdentity{named->id});
  // Runs that Claude Code's SDK started, and one-shot runs of any agent, are not reported.
  if (owner == AgentIdentity::claude() && AgentHookEvent::isOneShotClaude(environment.claudeEntrypoint)) {
    return quietSuccess();
  }
  // Needs the list of parent processes; when the environment offers none, this check is skipped
  // and the event goes on.
  if (environment.ancestors && AgentCatalog::isOneShotRun(environment.ancestors())) return quietSuccess();
  const AgentProfile* profile = owner.profile();
  if (!profile || !profile->parseHook) return quietSuccess();
  auto event = profile->parseHook(payload);
  if (!event) {
    // A payload read that names nothing to report is quiet; one that can't be read is a lost event.
    if (AgentHookEvent::isReadable(payload)) return quietSuccess();
    return Parsed{Parsed::QuietSuccess{"The agent's event was lost: its payload isn't a JSON object vesk can read.", true}};
  }
  JSONValue::Object args{{"item", JSONValue(*environment.itemID)}, {"tool", JSONValue(owner.rawValue)}};
  // An absent value leaves its key out of the request instead of sending a null.
  auto add = [&](const char* key, const std::optional<std::string>& value) {
    if (value) args.emplace(key, JSONValue(*value));
  };
  add("state", event->state);
  add("message", event->message);
  add("session", event->sessionID);
  if (event->turn) args.emplace("turn", JSONValue(AgentHookEvent::rawValue(*event->turn)));
  add("prompt", event->prompt);
  add("activity", event->activity);
  if (!event->files.empty()) args.emplace("files", JSONValue(stringArray(event->files)));
  // Marks the request as coming from a hook, since a typed notify sends the same command name.
  args.emplace("hook", JSONValue(true));
  return call.request("notify", std::move(args));
}

// Both forms fall through to the one refusal at the end when the agent is unknown or lacks what
// the form needs: hookInstall for install and remove, hookExample for printing.
Parsed hooks(const CommandCall& call) {
  const auto& words = call.words;
  if (words.size() == 2 && (words[0] == "install" || words[0] == "remove")) {
    const AgentProfile* profile = AgentCatalog::profile(words[1]);
    if (profile && profile->hookInstall) {
      // The outer condition admits just two words here, so the command is either "hooks.install"
      // or "hooks.remove".
      return call.request("hooks." + words[0], {{"tool", JSONValue(words[1])}});
    }
  } else if (words.size() == 1) {
    const AgentProfile* profile = AgentCatalog::profile(words[0]);
    if (profile && profile->hookExample) return Parsed{Parsed::PrintText{*profile->hookExample}};
  }
  refuse("usage: vesk hooks install|remove " + hookAgents() + "   (Vesk asks you first)\n       vesk hooks " +
         hookAgents() + "   (prints the config)");
}

// Only the subcommand and the word count are checked here; agent names go to the app as typed.
Parsed agents(const CommandCall& call) {
  const auto& words = call.words;
  const char* usageText = "usage: vesk agents [on <agent> | off <agent> | add <name> <command> | remove <agent>]";
  if (words.empty()) return call.request("agents.list");
  const std::string& sub = words[0];
  if (sub == "on" || sub == "off") {
    if (words.size() != 2) refuse(usageText);
    // Both words share one command and differ in the boolean: "on" sends true, "off" sends false.
    return call.request("agents.set", {{"agent", JSONValue(words[1])}, {"on", JSONValue(sub == "on")}});
  }
  if (sub == "add") {
    if (words.size() < 3) refuse(usageText);
    // The command is everything from the third word on, so it may contain several words: "add foo
    // bar baz" names the agent foo and builds its command from bar and baz.
    return call.request("agents.add", {{"name", JSONValue(words[1])}, {"command", JSONValue(joined(words, 2))}});
  }
  if (sub == "remove") {
    if (words.size() != 2) refuse(usageText);
    return call.request("agents.remove", {{"agent", JSONValue(words[1])}});
  }
  refuse(usageText);
}

Parsed activity(const CommandCall& call) {
  if (!call.words.empty()) refuse("usage: vesk activity   (what every running agent is doing)");
  return call.request("activity");
}

// Subcommand words take precedence over searching: "open" with no session is refused, not searched
// for, while "login bug" matches no subcommand and becomes a query.
Parsed conversations(const CommandCall& call) {
  const auto& words = call.words;
  const char* usageText =
      "usage: vesk conversations [words] | read <session> | open <session> | reopen <session> | hand <session> <agent>";
  if (words.empty()) return call.request("conversations");
  const std::string& sub = words[0];
  if (sub == "open" || sub == "reopen" || sub == "read") {
    if (words.size() != 2) refuse(usageText);
    // The subcommand itself becomes the argument key, so "read s1" sends read = s1 under the same
    // command name that listing and searching use.
    return call.request("conversations", {{sub, JSONValue(words[1])}});
  }
  if (sub == "hand") {
    if (words.size() != 3) refuse(usageText);
    return call.request("conversations", {{"hand", JSONValue(words[1])}, {"to", JSONValue(words[2])}});
  }
  return call.request("conversations", {{"query", JSONValue(joined(words))}});
}

Parsed askpass(const CommandCall& call) {
  // The host comes from this process, also for relayed commands.
  const char* host = std::getenv("VESK_ASKPASS_HOST");
  // getenv gives null for an unset variable, so the pointer is tested before it becomes a value;
  // the host key is sent either way.
  return call.request("askpass", {{"prompt", JSONValue(joined(call.words))}, {"host", JSONValue(host ? host : "")}});
}

// Each form is matched together with its word count, so a known subcommand with too few or too
// many words reaches the usage error at the end.
Parsed remote(const CommandCall& call) {
  const auto& words = call.words;
  const char* usageText = "usage: vesk remote [connect <host> [<folder>] | disconnect <host> | ports | forward <port>]";
  if (words.empty()) return call.request("remote.list");
  const std::string& sub = words[0];
  if (sub == "connect" && (words.size() == 2 || words.size() == 3)) {
    JSONValue::Object args{{"host", JSONValue(words[1])}};
    // A folder on the server, sent as typed.
    if (words.size() == 3) args.emplace("folder", JSONValue(words[2]));
    return call.request("remote.connect", std::move(args));
  }
  if (sub == "disconnect" && words.size() == 2) return call.request("remote.disconnect", {{"host", JSONValue(words[1])}});
  if (sub == "ports" && words.size() == 1) return call.request("remote.ports");
  if (sub == "forward" && words.size() == 2) {
    // The port is sent as a number, not as text; a word that is no integer, such as "abc", falls
    // through to the usage error.
    if (auto port = integerWord(words[1])) return call.request("remote.forward", {{"port", JSONValue(*port)}});
  }
  refuse(usageText);
}

}  // namespace Commands

}  // namespace vesk::CLIParser
