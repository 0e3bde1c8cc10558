// The TOML form of AgentHooks: Vesk's notify line and marked section added
// to, and taken out of, a Codex config.toml. Before it adds anything it reads
// the file as TOML, refuses a hooks table held in a form that a section of
// table headers cannot extend, and reads the new text back. Used by
// agent_hooks.cc only. Pure; any thread.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "VeskCore/agents/agent_hooks.h"

namespace vesk::CodexConfigHooks {

// The events of Vesk's section, in its order.
inline constexpr std::array<std::string_view, 4> events = {"SessionStart", "UserPromptSubmit", "PostToolUse",
                                                           "PermissionRequest"};

// The command each of the section's hooks runs.
inline constexpr std::string_view command = "vesk hook codex 2>/dev/null || true";

// Vesk's hooks, as every operation here reads them: the hook tables, of any
// event under "hooks", whose handlers run exactly `command` (a command of
// the person's that merely holds "vesk hook codex" is theirs). A section
// commented out, or only written in a string, holds none.

// Whether the text, read as TOML, holds any of Vesk's hooks: a section with
// one event commented out still runs Vesk's hook on the others. False for a
// text that is not TOML or is too large to read.
bool isInstalled(std::string_view text);

// The text unchanged when Vesk's hook runs on every event of the section;
// else, when none of Vesk's hooks is there, the notify line on top (unless
// the text sets notify already) and the section at the end. Fails, with the
// text left alone, when some of Vesk's hooks are there but not on every
// event (partlyInstalled: a second section would run the hook twice), when
// TomlScan refuses the text (tooLarge, tooDeep for keys of too many parts,
// notTOML), when toml++ does not read it (notTOML), when it holds its hooks
// in a form the section cannot extend: an inline table, dotted keys, a value
// other than a table, or one of the section's events as anything but an
// array of [[tables]] (hooksElsewhere); and when the new text would not read
// back as the old settings plus Vesk's (notReadBack).
tl::expected<std::string, AgentHooks::Failure> installing(std::string_view text);

// The text without Vesk's lines and hooks, each taken out as whole lines and
// never from inside a string: the notify line above every table exactly as
// installing wrote it; the section from its start marker line to its end
// marker line with the empty line before it when every line is as written;
// then every other hook table of Vesk's (a table that also holds the
// person's handlers loses only Vesk's), each from its header to the next
// header not its own, and the marker lines. Line ends may be LF or CR LF. The
// text unchanged when none is there. Fails, with the text left alone, when a
// text holding such lines is refused as installing refuses it, when one of
// Vesk's tables is not written with headers of its own, and when the new
// text would not read as the old settings less every hook of Vesk's
// (notRemovable).
tl::expected<std::string, AgentHooks::Failure> removing(std::string_view text);

}  // namespace vesk::CodexConfigHooks
