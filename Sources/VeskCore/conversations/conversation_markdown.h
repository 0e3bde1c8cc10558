// A transcript as one Markdown document for the conversation page: a title,
// a line of facts, the person's and the agent's turns as sections marked with
// HTML comments, the agent's actions as lists, and only the end of a very long
// conversation. Pure; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "VeskCore/conversations/conversation_summary.h"

namespace vesk::Conversations {

// The first line of every conversation document.
inline constexpr std::string_view documentMark = "<!-- vesk:conversation -->";

// The document of a transcript; its body is cut to its last `limit` UTF-8
// bytes, from the first whole section in them. Empty when the summary's agent
// has no transcript format.
std::string markdown(std::string_view transcript, const ConversationSummary& summary, std::int64_t limit);

// The date as year-month-day in UTC ("2025-01-31").
std::string utcDay(ConversationDate date);

}  // namespace vesk::Conversations
