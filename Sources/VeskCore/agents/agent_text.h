// Small text rules shared by the agent catalog and the hook event readers:
// Unicode lower-casing, path tails, display lines cut by characters. Pure
// functions of UTF-8 text; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::AgentText {

// The text after the last "/", or the whole text when it has none.
std::string_view lastPathComponent(std::string_view path);

// A path's last component as a file name: trailing "/" ignored, "/" for the root.
std::string_view fileName(std::string_view path);

// The non-empty lines of a text, split at LF, VT, FF, CR, U+0085, U+2028 and U+2029.
std::vector<std::string_view> nonEmptyLines(std::string_view text);

// The text without tabs and space separators (Unicode category Zs) at either end.
std::string_view trimmed(std::string_view text);

// The first line of the text (see nonEmptyLines), trimmed; empty when there is none.
std::string_view firstLine(std::string_view text);

// A line of more than `limit` user-perceived characters becomes its first
// limit - 1 characters and "…"; a shorter one comes back unchanged.
std::string shortened(std::string_view line, std::size_t limit);

}  // namespace vesk::AgentText
