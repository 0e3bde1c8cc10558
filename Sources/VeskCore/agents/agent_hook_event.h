// AgentHookEvent: what one hook call of a coding agent reports, read from the
// agent's own payload (Claude Code, Codex, Grok), and the sentence and file
// list made from a finished tool use. Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VeskCore/core/json_value.h"

namespace vesk {

struct AgentHookEvent {
  // Whether a prompt starts a turn or the turn is over.
  enum class Turn { start, end };

  std::optional<std::string> state;      // "idle", "working", "needs-input" or "done"
  std::optional<std::string> message;    // one short line: what the agent said, asked or failed with
  std::optional<std::string> sessionID;  // the agent's own session id
  std::optional<Turn> turn;
  std::optional<std::string> prompt;     // the user's prompt that starts a turn
  std::optional<std::string> activity;   // a sentence on a tool use that just finished
  std::vector<std::string> files;        // paths that tool use touched

  bool operator==(const AgentHookEvent&) const = default;

  // "start" or "end": the text sent to the app.
  static std::string_view rawValue(Turn turn);
  // The turn of a raw value; nothing for any other text.
  static std::optional<Turn> turnFromRawValue(std::string_view text);

  // The event of one payload, or nothing for a payload that is not a JSON
  // object or names nothing this reader knows. Text that is not UTF-8, and
  // a surrogate escape without its other half, read as U+FFFD.
  static std::optional<AgentHookEvent> parseClaude(std::string_view payload);
  static std::optional<AgentHookEvent> parseCodex(std::string_view payload);
  static std::optional<AgentHookEvent> parseGrok(std::string_view payload);

  // Whether the payload is a JSON object once its broken text is repaired:
  // the readers may find an event in it.
  static bool isReadable(std::string_view payload);

  // True when Claude Code's entry point says its SDK started the run ("sdk…").
  static bool isOneShotClaude(const std::optional<std::string>& entrypoint);

  // What a finished tool use did: a sentence (absent without a tool name) and
  // the paths it touched, as the tool wrote them.
  struct Activity {
    std::optional<std::string> sentence;
    std::vector<std::string> files;
    bool operator==(const Activity&) const = default;
  };
  static Activity describe(const std::optional<std::string>& tool, const JSONValue::Object* input);

  // The paths a patch text adds, updates, deletes or moves to, first appearance first, no repeats.
  static std::vector<std::string> patchFiles(std::string_view patch);

  // One display line of a text: its first non-empty line, trimmed, at most 140
  // characters (a longer one ends in "…"); nothing when nothing is left.
  static std::optional<std::string> promptLine(const std::optional<std::string>& text);
  static std::optional<std::string> snippet(const std::optional<std::string>& text) { return promptLine(text); }
};

}  // namespace vesk
