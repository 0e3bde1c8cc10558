/*
 * Gives the example hook settings for three agents, each running "vesk hook" with the agent's name
 * on a set of events. Two of the texts come from jsonHooks, which repeats one value under every
 * event; the third is TOML and is joined on its own. Each is built on the first call and then
 * returned by reference.
 */
#include "VeskCore/agents/hook_examples.h"

#include <initializer_list>

namespace vesk::AgentGuide {

namespace {

// value goes in unescaped, so it must already be JSON.
std::string jsonHooks(std::initializer_list<const char*> events, const std::string& value) {
  std::string text = "{\n  \"hooks\": {\n";
  std::size_t i = 0;
  for (const char* event : events) {
    text += "    \"";
    text += event;
    text += "\": " + value;
    // i counts the event just added: of seven, the first six get a comma, as JSON allows none
    // after the last.
    if (++i < events.size()) text += ",";
    text += "\n";
  }
  text += "  }\n}";
  return text;
}

}  // namespace

const std::string& claudeHooks() {
  static const std::string text =
      jsonHooks({"SessionStart", "UserPromptSubmit", "PermissionRequest", "PostToolUse", "Notification", "Stop",
                 "StopFailure"},
                "[{ \"hooks\": [{ \"type\": \"command\", \"async\": true, \"command\": \"vesk hook claude\" }] }]");
  return text;
}

const std::string& codexHooks() {
  static const std::string text = [] {
    std::string t =
        "# ~/.codex/config.toml\n"
        "notify = [\"vesk\", \"hook\", \"codex\"]\n"
        "\n"
        "# Codex asks you to trust these the first time it sees them.";
    bool first = true;
    for (const char* event : {"SessionStart", "UserPromptSubmit", "PostToolUse", "PermissionRequest"}) {
      // The events follow the comment directly and are separated by one empty line.
      t += first ? "\n[[hooks." : "\n\n[[hooks.";
      first = false;
      t += event;
      // The second header nests a handler in the event's table opened just above, so it has to
      // follow it.
      t += "]]\n[[hooks.";
      t += event;
      t += ".hooks]]\ntype = \"command\"\ncommand = \"vesk hook codex\"";
    }
    return t;
  }();
  return text;
}

const std::string& grokHooks() {
  static const std::string text =
      "# ~/.grok/hooks/vesk.json. Grok also runs the hooks in ~/.claude/settings.json by default.\n" +
      jsonHooks({"SessionStart", "UserPromptSubmit", "PostToolUse", "Notification", "Stop", "StopFailure",
                 "StopCancelled"},
                "[{ \"hooks\": [{ \"type\": \"command\", \"command\": \"vesk hook grok\" }] }]");
  return text;
}

}  // namespace vesk::AgentGuide
