// Titles of conversations: the person's prompt made into a short title
// without any model, and the texts of a title request to a language model:
// its instructions, the digest of the conversation it reads, and the
// cleaning of its answer. Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VeskCore/conversations/transcript_reading.h"

namespace vesk::Conversations {

// A title from a prompt: its first line without attachment markers, web
// addresses shortened to their hosts and paths to their last component. A
// prompt of only markers takes the first line of an HTML code block in it, or
// "Shared an image" or "Pasted something" (localized).
std::string readableTitle(std::string_view prompt);

// The system text of a title request.
extern const std::string_view labelInstructions;

// What the model reads: the person's prompts (each cut to 240 characters and
// put on one line; middle ones left out while they exceed `maximum`), cut to
// `maximum` characters, and the end of the agent's last message. Nothing when
// the person wrote nothing.
std::optional<std::string> labelDigest(const std::vector<Turn>& turns, int maximum);

// The title in a model's answer: its first line without quotes, emphasis,
// a "Title:" prefix and closing full stops; nothing when that leaves nothing
// or more than 90 characters.
std::optional<std::string> cleanLabel(std::string_view answer);

}  // namespace vesk::Conversations
