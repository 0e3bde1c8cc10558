// The language servers that the coding agent's installed plugins declare,
// read from the agent's plugin folder in the home folder and turned into
// server definitions. Reads files only; never fails (what cannot be read adds
// no server). Any thread.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "VeskCore/core/json_value.h"
#include "VeskCore/languages/language_server_definition.h"

namespace vesk::ClaudeLanguagePlugins {

// The largest plugin file read; a larger one counts as unreadable.
inline constexpr std::size_t maximumFileBytes = 8 * 1024 * 1024;

// The servers of every installed plugin, by installed-plugin key in
// ascending order, and within one plugin by server name; servers whose
// program a known definition already starts are left out. `home` has no
// trailing "/". A marketplace name is used only when it is one plain path
// component.
std::vector<LanguageServerDefinition> servers(const std::vector<LanguageServerDefinition>& known,
                                              std::string_view home);

// The definitions one plugin's "lspServers" object declares, in server-name
// order. A server needs a "command" string that no known command equals and a
// non-empty "extensionToLanguage" object of strings; "args" must be an array
// of strings to count. Of extension keys that become equal once trimmed of
// dots and lower-cased, the first in key order wins.
std::vector<LanguageServerDefinition> parse(const JSONValue::Object& servers, std::string_view plugin,
                                            const std::set<std::string>& knownCommands);

// The first word of every command alternative of the definitions.
std::set<std::string> knownCommands(const std::vector<LanguageServerDefinition>& definitions);

}  // namespace vesk::ClaudeLanguagePlugins
