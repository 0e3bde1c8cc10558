// What Vesk knows about the coding agents it works beside: one AgentProfile
// per built-in agent (Claude Code, Codex, Grok), AgentIdentity naming an agent
// by id, and AgentCatalog's lookups over the built-in profiles. Pure and
// synchronous; the catalog is built once on first use and any thread may read it.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "VeskCore/agents/agent_hook_event.h"
#include "VeskCore/core/conversation_format.h"
#include "VeskCore/core/terminal_preset.h"

namespace vesk {

struct AgentProfile;

// An agent named by its id: a catalog id, or "other" for a program the
// person names as an agent of their own.
struct AgentIdentity {
  std::string rawValue;

  static AgentIdentity claude() { return {"claude"}; }
  static AgentIdentity codex() { return {"codex"}; }
  static AgentIdentity grok() { return {"grok"}; }
  static AgentIdentity other() { return {"other"}; }

  // The identity of "other" or of a catalog id; nothing for any other text.
  static std::optional<AgentIdentity> make(std::string_view rawValue);
  // The ids of the catalog's profiles that have hooks to install, in catalog order.
  static std::vector<AgentIdentity> allCases();

  // The profile's title, or "Agent" when the catalog has no profile with this id.
  std::string title() const;
  // The catalog's profile with this id; nullptr for "other".
  const AgentProfile* profile() const;

  bool operator==(const AgentIdentity&) const = default;
  auto operator<=>(const AgentIdentity&) const = default;
};

struct AgentProfile {
  // How a line range follows a path in a mention: "#L10-12" or ":10-12".
  enum class LineStyle { hash, colon };

  // Where an agent's status hooks go, relative to its configuration folder.
  struct HookInstall {
    enum class Form {
      jsonSettings,  // hook entries inside the agent's JSON settings file
      tomlSection,   // a section inside the agent's TOML configuration
      ownFile,       // a hook file of Vesk's own
    };
    Form form = Form::jsonSettings;
    std::string file;

    static HookInstall jsonSettings(std::string file) { return {Form::jsonSettings, std::move(file)}; }
    static HookInstall tomlSection(std::string file) { return {Form::tomlSection, std::move(file)}; }
    static HookInstall ownFile(std::string file) { return {Form::ownFile, std::move(file)}; }
    bool operator==(const HookInstall&) const = default;
  };

  using HookParser = std::function<std::optional<AgentHookEvent>(std::string_view payload)>;
  using HookClaim = std::function<bool(std::string_view payload)>;

  std::string id;                                   // also its AgentIdentity raw value
  std::string title;                                // the name shown to the person
  std::string command;                              // the command word that starts it in a terminal
  std::string website;
  std::string symbol;                               // the system symbol image shown for it
  std::set<std::string> executableNames;            // lower-case file names of its program
  std::vector<std::string> pathFragments;           // pieces of an installed program's lower-cased path
  std::string mentionPrefix;                        // written before a path pointed out to it
  LineStyle lineStyle = LineStyle::colon;
  bool speaksEditorProtocol = false;                // talks to the editor bridge
  std::optional<std::string> continueCommand;       // continues its latest conversation
  std::optional<std::string> resumeCommand;         // resumes one; "{id}" stands for the conversation
  std::set<std::string> resumingFlags;              // words that show a command line already resumes
  std::set<std::string> resumingSubcommands;        // first words after the program that show the same
  std::set<std::string> oneShotFlags;               // words that make a run one-shot
  std::set<std::string> oneShotSubcommands;         // first words after the program that do
  std::string configDirectory;                      // relative to the home folder
  std::optional<std::string> configDirectoryVariable;  // names the folder instead, when set
  std::optional<HookInstall> hookInstall;           // absent: the agent gets no hooks
  std::vector<std::string> hookEvents;              // event names that get Vesk's hook, in install order
  HookParser parseHook;                             // empty: no parser; any thread
  HookClaim claimsHookPayload;                      // empty: claims nothing; any thread
  std::optional<std::string> alsoRunsHooksOf;       // another agent whose installed hooks it runs too
  std::optional<std::string> hookExample;           // printed by `vesk hooks <agent>`
  std::vector<std::string> nothingToResume;         // output texts that mean nothing was resumed
  std::optional<std::string> conversationFiles;     // glob of transcripts, relative to the config folder
  std::optional<ConversationFormat> conversationFormat;
  std::optional<std::string> conversationStart;     // grep -E pattern of a transcript's opening lines

  // The text that points an agent at a file, lines counted from 0: prefix,
  // path (quoted when it holds a space), "#L"/":" and the 1-based lines, one space.
  static std::string mention(const std::string& path, std::optional<int> firstLine, std::optional<int> lastLine,
                             const std::string& prefix, LineStyle style);
  std::string mention(const std::string& path, std::optional<int> firstLine = std::nullopt,
                      std::optional<int> lastLine = std::nullopt) const;

  // "vesk hook <id> 2>/dev/null || true": the command the installed hooks run.
  std::string hookCommand() const;
};

namespace AgentCatalog {

// The built-in profiles: claude, codex, grok.
const std::vector<AgentProfile>& all();

// The profile whose id is exactly this; nullptr when none is. Points into all().
const AgentProfile* profile(std::string_view id);
// The profile whose executable names hold this bare file name exactly; nullptr when none does.
const AgentProfile* profileForExecutable(std::string_view executable);

// Which agent a terminal runs: its first three command words (and the first
// word of `command`), by lower-cased file name or path fragment; "other" for
// a name in `custom`; nothing when no word matches.
std::optional<AgentIdentity> identify(const std::vector<std::string>& commandLine,
                                      const std::optional<std::string>& command,
                                      const std::set<std::string>& custom);

// The agent that really sent a payload: the first profile that claims it,
// else the agent the hook's command line named.
AgentIdentity owner(std::string_view payload, const AgentIdentity& reportedAs);

// Whether the nearest ancestor that runs an agent runs it one-shot.
bool isOneShotRun(const std::vector<std::vector<std::string>>& ancestors);

// Whether a resume command's output says there was nothing to resume.
bool hasNothingToResume(const std::string& command, const std::string& output);

// "Shell" with no command, then one enabled preset per profile (title, command).
std::vector<TerminalPreset> defaultPresets();

// Program name to the command that continues its latest conversation.
std::map<std::string, std::string> defaultResume();

// The agents every person is taken to know already: claude and codex.
const std::set<std::string>& alwaysKnown();

// The person's presets, resume map and known agents after the catalog agents
// they did not know yet are added.
struct Adopted {
  std::vector<TerminalPreset> presets;
  std::map<std::string, std::string> resume;
  std::set<std::string> known;
  bool operator==(const Adopted&) const = default;
};
Adopted adopting(std::vector<TerminalPreset> presets, std::map<std::string, std::string> resume,
                 std::set<std::string> known);

}  // namespace AgentCatalog

}  // namespace vesk

template <>
struct std::hash<vesk::AgentIdentity> {
  std::size_t operator()(const vesk::AgentIdentity& identity) const { return std::hash<std::string>()(identity.rawValue); }
};
