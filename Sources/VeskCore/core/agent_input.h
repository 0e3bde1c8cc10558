// Text typed into an agent's terminal: the one bracketed-paste wrapping that
// every such text goes through (review messages, change requests, quotes,
// mentions), and the path as an agent sees it from its folder. Stateless;
// any thread.
#pragma once

#include <string>
#include <string_view>

namespace vesk::AgentInput {

// The bracketed-paste start and end sequences.
inline constexpr std::string_view pasteStart = "\x1b[200~";
inline constexpr std::string_view pasteEnd = "\x1b[201~";

// The text between pasteStart and pasteEnd, with every escape character
// (U+001B) and every C1 control sequence introducer (U+009B, and a lone 0x9B
// byte) removed, so nothing inside can end the paste early and be taken as
// typed keys. Every other byte is kept as it is.
std::string pasted(std::string_view text);

// The path as seen from `folder`: when the path begins with the folder and a
// "/" (one "/" added when the folder does not end with one), the rest after
// it in the path's own bytes; otherwise the path unchanged. Prefixes compare
// by canonical equivalence.
std::string shownPath(std::string_view path, std::string_view folder);

}  // namespace vesk::AgentInput
