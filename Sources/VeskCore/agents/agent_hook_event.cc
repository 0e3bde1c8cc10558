// Readers of the hook payloads of Claude Code, Codex and Grok.
#include "VeskCore/agents/agent_hook_event.h"

#include <initializer_list>

#include "VeskCore/core/utf8_text.h"

namespace vesk {

namespace {

using Object = JSONValue::Object;

// The kind of surrogate the escape of four hex digits at `at` names: 0
// none (or no such escape), 1 high, 2 low.
int surrogateEscapeAt(std::string_view text, std::size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return 0;
  unsigned value = 0;
  for (std::size_t i = at + 2; i < at + 6; ++i) {
    const char c = text[i];
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return 0;
    }
    value = value * 16 + digit;
  }
  if (value >= 0xD800 && value <= 0xDBFF) return 1;
  if (value >= 0xDC00 && value <= 0xDFFF) return 2;
  return 0;
}

// The text with every invalid UTF-8 sequence, and every surrogate escape
// that is not half of a pair inside a string, made U+FFFD: an agent may cut
// a string between the halves of a pair. Everything else stays as written.
std::string repairedText(std::string_view payload) {
  std::string text = utf8::repaired(payload);
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!inString) {
      inString = c == '"';
      continue;
    }
    if (c == '"') {
      inString = false;
    } else if (c == '\\') {
      const int kind = surrogateEscapeAt(text, i);
      if (kind == 1 && surrogateEscapeAt(text, i + 6) == 2) {
        i += 11;  // a whole pair
      } else if (kind != 0) {
        text.replace(i, 6, "\\uFFFD");
        i += 5;
      } else {
        ++i;  // the escaped character
      }
    }
  }
  return text;
}

// The payload's top-level object, its broken text repaired; nothing for
// anything else.
std::optional<Object> payloadObject(std::string_view payload) {
  auto value = JSONValue::decode(payload);
  if (!value) value = JSONValue::decode(repairedText(payload));
  if (!value || value->kind() != JSONValue::Kind::object) return std::nullopt;
  return value->objectValue();
}

// The member's text when it is a JSON string; numbers are never turned into text.
std::optional<std::string> text(const Object& payload, std::string_view key) {
  auto it = payload.find(key);
  if (it == payload.end() || !it->second.stringValue()) return std::nullopt;
  return *it->second.stringValue();
}

// The first of the members that is a string; members of other types are skipped.
std::optional<std::string> firstText(const Object& payload, std::initializer_list<std::string_view> keys) {
  for (auto key : keys) {
    if (auto value = text(payload, key)) return value;
  }
  return std::nullopt;
}

AgentHookEvent withSession(const std::optional<std::string>& session) {
  AgentHookEvent event;
  event.sessionID = session;
  return event;
}

// Nothing but the session id; no event at all without one.
std::optional<AgentHookEvent> sessionOnly(const std::optional<std::string>& session) {
  if (!session) return std::nullopt;
  return withSession(session);
}

AgentHookEvent stateEvent(const std::optional<std::string>& session, std::string state,
                          std::optional<std::string> message = std::nullopt) {
  AgentHookEvent event = withSession(session);
  event.state = std::move(state);
  event.message = std::move(message);
  return event;
}

AgentHookEvent turnStart(const Object& payload, const std::optional<std::string>& session) {
  AgentHookEvent event = stateEvent(session, "working");
  event.turn = AgentHookEvent::Turn::start;
  event.prompt = text(payload, "prompt");
  return event;
}

AgentHookEvent turnEnd(const std::optional<std::string>& session, std::optional<std::string> message) {
  AgentHookEvent event = stateEvent(session, "done", std::move(message));
  event.turn = AgentHookEvent::Turn::end;
  return event;
}

std::optional<std::string> wantsToUse(const Object& payload) {
  auto tool = text(payload, "tool_name");
  if (!tool) return std::nullopt;
  return "Wants to use " + *tool;
}

// A finished tool use: its sentence, and its files joined to the payload's folder.
AgentHookEvent toolEvent(const Object& payload, const std::optional<std::string>& session) {
  const Object* input = nullptr;
  if (auto it = payload.find("tool_input"); it != payload.end() && it->second.kind() == JSONValue::Kind::object) {
    input = &it->second.objectValue();
  }
  auto activity = AgentHookEvent::describe(text(payload, "tool_name"), input);
  // An empty folder name would turn relative paths into paths under "/".
  if (auto cwd = text(payload, "cwd"); cwd && !cwd->empty()) {
    for (auto& file : activity.files) {
      if (file.starts_with('/')) continue;
      file = (cwd->ends_with('/') ? *cwd : *cwd + "/") + file;
    }
  }
  AgentHookEvent event = stateEvent(session, "working");
  event.activity = std::move(activity.sentence);
  event.files = std::move(activity.files);
  return event;
}

// Codex's own runs that make a conversation's title: {"title": "…"} and nothing else.
bool isCodexTitleThread(const Object& payload) {
  auto message = text(payload, "last-assistant-message");
  if (!message || !message->starts_with('{')) return false;
  auto value = JSONValue::decode(*message);
  if (!value || value->kind() != JSONValue::Kind::object) return false;
  const auto& object = value->objectValue();
  return object.size() == 1 && object.begin()->first == "title" && object.begin()->second.stringValue();
}

// The last element of a list of texts with at least one element; nothing otherwise.
std::optional<std::string> lastInputMessage(const Object& payload) {
  auto it = payload.find("input-messages");
  if (it == payload.end() || !it->second.arrayValue() || it->second.arrayValue()->empty()) return std::nullopt;
  for (const auto& element : *it->second.arrayValue()) {
    if (!element.stringValue()) return std::nullopt;
  }
  return *it->second.arrayValue()->back().stringValue();
}

}  // namespace

std::string_view AgentHookEvent::rawValue(Turn turn) { return turn == Turn::start ? "start" : "end"; }

std::optional<AgentHookEvent::Turn> AgentHookEvent::turnFromRawValue(std::string_view text) {
  if (text == "start") return Turn::start;
  if (text == "end") return Turn::end;
  return std::nullopt;
}

bool AgentHookEvent::isReadable(std::string_view payload) { return payloadObject(payload).has_value(); }

bool AgentHookEvent::isOneShotClaude(const std::optional<std::string>& entrypoint) {
  return entrypoint && entrypoint->starts_with("sdk");
}

std::optional<AgentHookEvent> AgentHookEvent::parseClaude(std::string_view bytes) {
  auto payload = payloadObject(bytes);
  if (!payload) return std::nullopt;
  auto session = text(*payload, "session_id");
  auto name = text(*payload, "hook_event_name").value_or(std::string());
  if (name == "SessionStart") return stateEvent(session, "idle");
  if (name == "UserPromptSubmit") return turnStart(*payload, session);
  if (name == "PostToolUse") return toolEvent(*payload, session);
  if (name == "PreToolUse" || name == "PostToolUseFailure" || name == "SubagentStart") {
    return stateEvent(session, "working");
  }
  if (name == "PermissionRequest") return stateEvent(session, "needs-input", wantsToUse(*payload));
  if (name == "Notification") {
    // An idle prompt says nothing new about the state, even without a session.
    if (text(*payload, "notification_type") == "idle_prompt") return withSession(session);
    return stateEvent(session, "needs-input", snippet(text(*payload, "message")));
  }
  if (name == "Stop") {
    auto tasks = payload->find("background_tasks");
    if (tasks != payload->end() && tasks->second.arrayValue() && !tasks->second.arrayValue()->empty()) {
      return stateEvent(session, "working");
    }
    return turnEnd(session, snippet(text(*payload, "last_assistant_message")));
  }
  if (name == "StopFailure") {
    return turnEnd(session, snippet(text(*payload, "error")).value_or("Stopped with an error"));
  }
  return sessionOnly(session);
}

std::optional<AgentHookEvent> AgentHookEvent::parseCodex(std::string_view bytes) {
  auto payload = payloadObject(bytes);
  if (!payload) return std::nullopt;
  auto session = firstText(*payload, {"thread-id", "session_id"});
  if (auto type = text(*payload, "type")) {
    // The notify program's payload.
    if (*type != "agent-turn-complete") return sessionOnly(session);
    if (isCodexTitleThread(*payload)) return std::nullopt;
    AgentHookEvent event = turnEnd(session, snippet(text(*payload, "last-assistant-message")));
    event.prompt = lastInputMessage(*payload);
    return event;
  }
  auto name = text(*payload, "hook_event_name").value_or(std::string());
  if (name == "PermissionRequest") return stateEvent(session, "needs-input", wantsToUse(*payload));
  if (name == "UserPromptSubmit") return turnStart(*payload, session);
  if (name == "SessionStart") return stateEvent(session, "idle");
  if (name == "PostToolUse") return toolEvent(*payload, session);
  if (name == "PreToolUse") return stateEvent(session, "working");
  if (name == "Interrupt") return turnEnd(session, "Interrupted");
  return sessionOnly(session);
}

std::optional<AgentHookEvent> AgentHookEvent::parseGrok(std::string_view bytes) {
  auto payload = payloadObject(bytes);
  if (!payload) return std::nullopt;
  auto session = firstText(*payload, {"session_id", "sessionId"});
  // The event name is read in snake case only.
  auto name = text(*payload, "hook_event_name").value_or(std::string());
  if (name == "SessionStart") return stateEvent(session, "idle");
  if (name == "UserPromptSubmit") return turnStart(*payload, session);
  if (name == "PostToolUse") return toolEvent(*payload, session);
  if (name == "PreToolUse" || name == "PostToolUseFailure" || name == "SubagentStart") {
    return stateEvent(session, "working");
  }
  if (name == "Notification") {
    if (firstText(*payload, {"notification_type", "notificationType", "type"}) == "permission_prompt") {
      return stateEvent(session, "needs-input",
                        snippet(firstText(*payload, {"message", "title"})).value_or("Wants your permission"));
    }
    return withSession(session);
  }
  if (name == "Stop") {
    if (text(*payload, "reason") == "shutdown") return withSession(session);
    return turnEnd(session, snippet(firstText(*payload, {"last_assistant_message", "lastAssistantMessage"})));
  }
  if (name == "StopFailure") {
    return turnEnd(session, snippet(firstText(*payload, {"error", "message"})).value_or("Stopped with an error"));
  }
  if (name == "StopCancelled") return turnEnd(session, "Stopped");
  return sessionOnly(session);
}

}  // namespace vesk
