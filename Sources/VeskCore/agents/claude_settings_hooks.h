// The JSON settings form of AgentHooks: Vesk's hook group added to, and
// taken out of, each event's list under "hooks" of a settings file, keeping
// the person's formatting where a careful edit reads back as intended.
// Used by agent_hooks.cc only. Pure; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "VeskCore/agents/agent_hooks.h"
#include "VeskCore/core/json_value.h"

namespace vesk::ClaudeSettingsHooks {

// The text's object: an empty object for a blank text; a reader error for
// anything that is not JSON (a bare string or number at the top too);
// notAnObject for an array at the top.
tl::expected<JSONValue, AgentHooks::Failure> parse(std::string_view text);

// The object as pretty-printed JSON, keys sorted, "/" unescaped, one line feed at the end.
tl::expected<std::string, AgentHooks::Failure> render(const JSONValue& object);

// Whether the text, read as JSON, runs `owned` (the whole command, exactly)
// on every one of the events: each event's list under "hooks" holds a group
// with such a handler. False for a text that does not read and for no events.
bool holdsHooks(std::string_view text, const std::vector<std::string>& events, std::string_view owned);

// The settings text with Vesk's group in each claude event's list, added by
// a careful edit that keeps every other byte. A blank text gets the whole
// object. Fails with hooksElsewhere, changing nothing, when the edit cannot
// be made or would not read back as intended ("hooks" or an event's list of
// another shape): rewriting the file would change what the person wrote.
tl::expected<std::string, AgentHooks::Failure> installing(std::string_view text);

// The settings text without Vesk's handlers: those whose command is exactly
// Vesk's (a command of the person's that merely holds Vesk's words stays).
// Groups, events and "hooks" left empty by that go too; one whose key the
// text repeats is emptied instead, since a reader keeps the last of them and
// the earlier one would come to count. A text without a "hooks" object comes
// back unchanged. Fails with notRemovable, as installing does, when the
// careful edit cannot be made.
tl::expected<std::string, AgentHooks::Failure> removing(std::string_view text);

}  // namespace vesk::ClaudeSettingsHooks
