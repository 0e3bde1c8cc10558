// The hook configuration examples that `vesk hooks <agent>` prints and the
// built-in agent profiles carry. Constant texts; any thread.
#pragma once

#include <string>

namespace vesk::AgentGuide {

// JSON for Claude Code's settings (11 lines, no trailing newline).
const std::string& claudeHooks();
// A config.toml snippet for Codex (23 lines, no trailing newline).
const std::string& codexHooks();
// A comment line and JSON for Grok (12 lines, no trailing newline).
const std::string& grokHooks();

}  // namespace vesk::AgentGuide
