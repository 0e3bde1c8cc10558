// The conversations the app lists: ConversationSummary, one transcript titled
// by the person's first real prompt, and the listing made from the starts
// script's output. Pure functions and plain values; any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "VeskCore/core/json_value.h"

namespace vesk {

// A point in time as seconds since 1970-01-01 UTC, fractions kept.
using ConversationDate = std::chrono::time_point<std::chrono::system_clock, std::chrono::duration<double>>;

struct ConversationSummary {
  std::string agent;                       // catalog id of the agent
  std::string session;                     // the agent's own session id
  std::string file;                        // transcript path, as the listing printed it
  std::string title;                       // the first real prompt, cleaned, not shortened
  std::optional<std::string> cwd;          // the conversation's working folder
  ConversationDate date;                   // the transcript's modification time
  std::optional<std::string> destination;  // the caller's, carried unchanged

  // agent:session, the identity of a conversation in lists.
  std::string id() const;

  // The agent's resume command with the session, shell-quoted, in place of
  // every "{id}"; nothing when the agent has none.
  std::optional<std::string> resumeCommand() const;

  // The object {"agent", "session", "file", "title", "cwd", "date",
  // "destination"}; "cwd" and "destination" only when present, "date" as
  // seconds since 1970.
  JSONValue jsonObject() const;
  // Reads that object back; fails for a missing required key or a member of
  // the wrong kind.
  static tl::expected<ConversationSummary, JSONError> decode(const JSONValue& value);

  bool operator==(const ConversationSummary&) const = default;
};

namespace Conversations {

// The summaries in the starts script's output, duplicates of a conversation
// dropped (the first printed wins), newest first; equal dates keep their order.
std::vector<ConversationSummary> parseListing(std::string_view output, const std::optional<std::string>& destination);

// The summary of one transcript from its first lines; nothing when the agent
// has no transcript format, the run was one-shot or the head holds no real prompt.
std::optional<ConversationSummary> summary(std::string_view agent, std::string_view file, ConversationDate date,
                                           std::string_view head, const std::optional<std::string>& destination);

}  // namespace Conversations

}  // namespace vesk

template <>
struct std::hash<vesk::ConversationSummary> {
  std::size_t operator()(const vesk::ConversationSummary& summary) const;
};
