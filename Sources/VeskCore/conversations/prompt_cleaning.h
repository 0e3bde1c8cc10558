// Which user messages of an agent's transcript are real prompts of the person,
// and their clean text: reminders, image tags, interruption notes, tagged
// messages and instruction files are dropped, pasted blocks are folded into
// HTML details, codex request wrappers are unwrapped. Pure functions of
// values read from transcript lines; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "VeskCore/core/json_value.h"

namespace vesk::Conversations {

// The text of a message's content: a string itself; for a list of objects,
// the "text" of each "text", "input_text" or "output_text" block joined with
// line feeds; nothing for anything else or when no block qualifies.
std::optional<std::string> contentText(const JSONValue* content);

// The real prompt of a claude "user" line; nothing for meta, side-chain and
// summary lines and for messages that are no prompt.
std::optional<std::string> claudePrompt(const JSONValue::Object& line);

// The real prompt of a codex user message ("response_item" whose payload is
// a "message" of role "user"); nothing otherwise.
std::optional<std::string> codexPrompt(const JSONValue::Object& line);

// The cleaned prompt when the message is one the person wrote; nothing for
// no text, reminders, tags, interruption notes and empty messages.
std::optional<std::string> realPrompt(const std::optional<std::string>& text);

// Takes every <pasted_content> block out of `text` and answers their
// rendering as HTML details blocks (empty when there was none).
std::string pastedContent(std::string& text);

// The person's request inside a codex request wrapper ("# Files ..." or
// "## Referenced chats with Codex:" up to "## My request:"), with the
// attached file names after it; nothing for a text that is no wrapper.
std::optional<std::string> codexRequest(std::string_view text);

}  // namespace vesk::Conversations
