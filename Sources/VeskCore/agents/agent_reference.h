// AgentReference: the short texts the app types into an agent's terminal when
// the person hands it a file, some lines or a selection: a mention in the
// form the agent understands, a quotation, and bracketed paste. Also which
// files are pictures, and which pictures every agent takes. Texts for agents
// are English only. Pure; any thread.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "VeskCore/agents/agent_catalog.h"

namespace vesk::AgentReference {

// The path as the agent sees it from its folder: the rest after the folder
// and "/" when the path lies inside it, else the path unchanged.
std::string display(std::string_view path, const std::optional<std::string>& cwd);

// The mention that points the agent at the file, lines counted from 0: the
// agent profile's prefix and line style; for an agent without a profile,
// ":" and 1-based lines. A mention with a space is quoted; one space ends it.
std::string text(std::string_view path, const std::optional<std::string>& cwd, std::optional<int> firstLine,
                 std::optional<int> lastLine, const AgentIdentity& agent);

// Which agent a terminal runs; exactly AgentCatalog::identify.
std::optional<AgentIdentity> agent(const std::vector<std::string>& commandLine,
                                   const std::optional<std::string>& command, const std::set<std::string>& custom);

// "\nFrom <source>:\n", then each line of the trimmed text after "> ", then
// "\n". Every line-break character ends a line by itself.
std::string quotation(std::string_view source, std::string_view text);

// The text between the bracketed-paste start and end sequences, without any
// escape character (U+001B) or single-character CSI (U+009B) that could end
// the paste early; invalid UTF-8 becomes U+FFFD first.
std::string bracketedPaste(std::string_view text);

// Whether the path's extension, lower-cased, is png, jpg, jpeg, gif, webp,
// heic, heif, tiff, tif or bmp.
bool isImage(std::string_view path);

// Whether the path's extension, lower-cased, is png, jpg, jpeg, gif or webp.
bool isImageEveryAgentTakes(std::string_view path);

}  // namespace vesk::AgentReference
