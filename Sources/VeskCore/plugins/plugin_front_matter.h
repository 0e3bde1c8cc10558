// PluginFrontMatter: the front matter of the Markdown files an agent part
// loads (skills, subagents, commands), where hooks may be declared. It is
// read as plain YAML only: block mappings and lists, one-line plain, single-
// and double-quoted values, one-line flow lists of such values, and "|" and
// ">" blocks. Anchors, aliases, tags, merge keys, "?" keys, braces, values
// running on over lines, tabs in indentation and a key given twice are
// refused, so that what is read here is what any YAML reader reads. Pure
// functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "VeskCore/core/json_value.h"

namespace vesk::PluginFrontMatter {

// The front matter of a Markdown text as a JSON object (every value a
// string, a list or an object; nothing is typed), or nothing when the text
// opens with none: a first line (a byte-order mark and blank lines skipped)
// of "---" opens it and a line "---" or "..." closes it. Fails, saying why,
// when it opens and isn't plain YAML as above, or when "..." closes it and
// what follows could name "hooks" or "allowed-tools" (readers differ on
// whether it is front matter). Front matter that can't name "hooks" or
// "allowed-tools" (it holds neither word nor a backslash) can hold neither,
// and is taken as an empty object whatever it holds.
tl::expected<std::optional<JSONValue>, std::string> read(std::string_view markdown);

// The same for the YAML text alone (what lies between the two lines).
tl::expected<JSONValue, std::string> parse(std::string_view yaml);

}  // namespace vesk::PluginFrontMatter
