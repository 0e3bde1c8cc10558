// AgentHooks: puts Vesk's status hooks into a coding agent's own
// configuration and takes them out again, as pure text transformations. Each
// operation gets the configuration file's whole current text (an absent file
// is the empty text) and answers the whole new text; reading and writing the
// file are AgentHookFiles' (agent_hook_files.h). Pure; any thread.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "VeskCore/agents/agent_catalog.h"

namespace vesk::AgentHooks {

// Why a configuration file was left alone.
struct Failure {
  enum class Kind {
    unreadable,      // JSON settings that are not JSON: `readerMessage` is the reader's own sentence
    notAnObject,     // JSON settings whose top value is an array
    notTOML,         // a config.toml that is not TOML
    hooksElsewhere,  // a config.toml whose hooks Vesk's section cannot safely extend
    notReadBack,     // a config.toml whose new text would not read as its settings plus Vesk's
    tooDeep,         // a config.toml with a line of keys nested deeper than Vesk reads
    tooLarge,        // a config.toml larger than Vesk reads
    notRemovable,    // a config.toml whose text without Vesk's lines would not read as its settings less Vesk's
    partlyInstalled, // a config.toml that runs Vesk's hook on some of the section's events but not all
  };
  Kind kind = Kind::notAnObject;
  std::string readerMessage;

  static Failure unreadable(std::string message) { return {Kind::unreadable, std::move(message)}; }
  static Failure notAnObject() { return {Kind::notAnObject, {}}; }
  static Failure notTOML() { return {Kind::notTOML, {}}; }
  static Failure hooksElsewhere() { return {Kind::hooksElsewhere, {}}; }
  static Failure notReadBack() { return {Kind::notReadBack, {}}; }
  static Failure tooDeep() { return {Kind::tooDeep, {}}; }
  static Failure tooLarge() { return {Kind::tooLarge, {}}; }
  static Failure notRemovable() { return {Kind::notRemovable, {}}; }
  static Failure partlyInstalled() { return {Kind::partlyInstalled, {}}; }

  // unreadable: the reader's message; the others a sentence in the interface
  // language, such as "The file isn't a JSON object, so Vesk left it alone."
  std::string description() const;
  bool operator==(const Failure&) const = default;
};

// Variable names to values, as the agent would see them.
using Environment = std::map<std::string, std::string>;

// The command the JSON settings hooks run.
inline constexpr std::string_view claudeCommand = "vesk hook claude 2>/dev/null || true";

// The claude profile's hook events, in install order; empty without a claude profile.
const std::vector<std::string>& claudeEvents();

// The marker lines around Vesk's section of a Codex config.toml.
inline constexpr std::string_view codexStart = "# Added by Vesk, for agent status. Settings can remove it.";
inline constexpr std::string_view codexEnd = "# End of Vesk's section.";
// The notify line put at the top of a Codex config.toml, with its line feed.
inline constexpr std::string_view codexNotify = "notify = [\"vesk\", \"hook\", \"codex\"] # Added by Vesk\n";

// Vesk's whole Codex section: the start marker, one hook table pair per
// event, the end marker, with no line feed after it. Built once.
const std::string& codexBlock();

// The file that holds the agent's hooks: the form's file in the folder that
// the profile's variable names when the environment sets it to a non-empty
// value, else in the profile's configuration folder under `home`. The home
// folder itself for an agent without hooks.
std::filesystem::path configURL(const AgentIdentity& agent, const Environment& environment,
                                const std::filesystem::path& home);

// Whether Vesk's hooks run from the text, read as the agent reads it. JSON
// settings and the own file: every one of the form's events has a handler
// whose command is exactly Vesk's ("vesk hook <id> 2>/dev/null || true"; a
// command of the person's that merely holds those words is theirs). A
// config.toml: any hook table runs
// Vesk's command (removal takes out every such table, and installing never
// adds a second section beside one). Text in a comment or a string counts
// for nothing. False for an agent without hooks and for a text that does not read.
bool isInstalled(const AgentIdentity& agent, std::string_view text);

// The text with Vesk's hooks added. JSON settings are changed by a careful
// edit that keeps every other byte, and only when it reads back as intended
// (a blank text gets the whole object). Fails for JSON settings that are not
// JSON or not an object, or that hold their hooks in a shape the edit cannot
// extend (hooksElsewhere), and for a config.toml that is not TOML, that holds its hooks in a
// form Vesk's section cannot extend, or whose new text would not read back as
// its settings plus Vesk's, or that runs Vesk's hook on some of the section's
// events but not all (partlyInstalled). An agent without hooks gets the text
// back; the own-file form ignores the text and answers Vesk's file.
tl::expected<std::string, Failure> installing(const AgentIdentity& agent, std::string_view text);

// The text with Vesk's hooks taken out; fails for JSON settings as installing
// does, and for a config.toml whose lines of Vesk's cannot be taken out as
// whole lines that leave the person's settings as they were (its line ends
// may be LF or CR LF). The empty text for the own-file form: nothing of that
// file is to stay.
tl::expected<std::string, Failure> removing(const AgentIdentity& agent, std::string_view text);

// What installing will change, in the interface language (the Codex section
// itself, untranslated); empty for an agent without hooks.
std::string summary(const AgentIdentity& agent);

// Whether the text is Vesk's own hook file for the agent, as Vesk writes it
// (any events): one "hooks" object whose every handler is {"type":
// "command", "command": the agent's hook command} and nothing else. A blank
// text too; false for any other text and for an agent of another form. What
// else stands at the own file's path is the person's, and stays.
bool isOwnFile(const AgentIdentity& agent, std::string_view text);

// The whole own hook file for an agent: every hook event runs "vesk hook <id> 2>/dev/null || true".
std::string ownFile(const AgentIdentity& agent);

}  // namespace vesk::AgentHooks
