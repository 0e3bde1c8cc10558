// ConversationFormat: which reader an agent's transcript files need. Plain
// value; any thread.
#pragma once

#include <optional>
#include <string_view>

namespace vesk {

enum class ConversationFormat { claude, codex, grok };

// "claude", "codex" or "grok".
constexpr std::string_view rawValue(ConversationFormat format) {
  switch (format) {
    case ConversationFormat::claude:
      return "claude";
    case ConversationFormat::codex:
      return "codex";
    case ConversationFormat::grok:
      return "grok";
  }
  return "claude";
}

// The format of a raw value; nothing for any other text.
constexpr std::optional<ConversationFormat> conversationFormat(std::string_view text) {
  if (text == "claude") return ConversationFormat::claude;
  if (text == "codex") return ConversationFormat::codex;
  if (text == "grok") return ConversationFormat::grok;
  return std::nullopt;
}

}  // namespace vesk
