/*
 * Holds the table of built-in coding agents and answers questions about it: which agent a command
 * line runs, which one a hook payload belongs to, and which presets and resume commands to offer.
 * The table is built once, on first use, and the lookups hand out pointers into it. Recognition
 * goes word by word through one shared helper, used both for naming an agent and for spotting
 * one-shot runs. Searches stop at the first match, so the order of the profiles is part of the
 * behaviour. Settings merging remembers which agents were already offered, so each is added only
 * once.
 */
#include "VeskCore/agents/agent_catalog.h"
#include "VeskCore/core/unicode.h"

#include <algorithm>

#include "VeskCore/agents/agent_text.h"
#include "VeskCore/agents/hook_examples.h"

namespace vesk {

namespace {

// The order of the returned list matters: matching takes the first profile that fits, and the
// default presets appear in this order.
std::vector<AgentProfile> builtInProfiles() {
  AgentProfile claude;
  claude.id = "claude";
  claude.title = "Claude Code";
  claude.command = "claude";
  claude.website = "https://www.anthropic.com/claude-code";
  claude.symbol = "sparkle";
  claude.executableNames = {"claude"};
  // Fragments are searched for in a lower-cased word, so they must be written in lower case. They
  // catch programs whose file name says nothing: /opt/claude/versions/2 ends in "2" but contains
  // the first fragment.
  claude.pathFragments = {"/claude/versions/", "claude-code/"};
  claude.mentionPrefix = "@";
  claude.lineStyle = AgentProfile::LineStyle::hash;
  claude.speaksEditorProtocol = true;
  claude.continueCommand = "claude --continue";
  claude.resumeCommand = "claude --resume {id}";
  claude.resumingFlags = {"--continue", "--resume", "-c", "-r"};
  // These are compared with whole words, so a flag joined to its value by an equals sign would
  // need its own entry.
  claude.oneShotFlags = {"-p", "--print"};
  claude.configDirectory = ".claude";
  claude.configDirectoryVariable = "CLAUDE_CONFIG_DIR";
  claude.hookInstall = AgentProfile::HookInstall::jsonSettings("settings.json");
  claude.hookEvents = {"SessionStart", "UserPromptSubmit", "PermissionRequest", "PostToolUse",
                       "Notification", "Stop",             "StopFailure"};
  claude.parseHook = &AgentHookEvent::parseClaude;
  claude.hookExample = AgentGuide::claudeHooks();
  // Matched as a case-sensitive piece of the terminal's output, so the text must be spelled just
  // as the program prints it.
  claude.nothingToResume = {"No conversation found"};
  claude.conversationFiles = "projects/*/*.jsonl";
  claude.conversationFormat = ConversationFormat::claude;
  claude.conversationStart = R"("type": ?"user")";

  AgentProfile codex;
  codex.id = "codex";
  codex.title = "Codex";
  codex.command = "codex";
  codex.website = "https://openai.com/codex";
  codex.symbol = "chevron.left.forwardslash.chevron.right";
  codex.executableNames = {"codex"};
  codex.pathFragments = {"/@openai/codex/"};
  // With no prefix, a mention starts directly with the path or its opening quote.
  codex.mentionPrefix = "";
  codex.lineStyle = AgentProfile::LineStyle::colon;
  codex.speaksEditorProtocol = false;
  codex.continueCommand = "codex resume --last";
  codex.resumeCommand = "codex resume {id}";
  codex.resumingFlags = {"--continue", "--resume", "-c"};
  codex.resumingSubcommands = {"resume"};
  codex.oneShotFlags = {"-p", "--print"};
  // A subcommand counts only as the word right after the program, while a one-shot flag may stand
  // anywhere after it.
  codex.oneShotSubcommands = {"exec"};
  codex.configDirectory = ".codex";
  codex.configDirectoryVariable = "CODEX_HOME";
  codex.hookInstall = AgentProfile::HookInstall::tomlSection("config.toml");
  codex.hookEvents = {"SessionStart", "UserPromptSubmit", "PostToolUse", "PermissionRequest"};
  codex.parseHook = &AgentHookEvent::parseCodex;
  codex.hookExample = AgentGuide::codexHooks();
  codex.nothingToResume = {"No saved session found"};
  codex.conversationFiles = "sessions/*/*/*/*.jsonl";
  codex.conversationFormat = ConversationFormat::codex;
  codex.conversationStart = R"("type": ?"session_meta"|"role": ?"user")";

  AgentProfile grok;
  grok.id = "grok";
  grok.title = "Grok";
  grok.command = "grok";
  grok.website = "https://x.ai/grok";
  grok.symbol = "bolt";
  grok.executableNames = {"grok"};
  grok.pathFragments = {"/.grok/downloads/grok-", "/.grok/bin/"};
  grok.mentionPrefix = "@";
  grok.lineStyle = AgentProfile::LineStyle::colon;
  grok.speaksEditorProtocol = false;
  grok.continueCommand = "grok --continue";
  grok.resumeCommand = "grok --resume {id}";
  grok.resumingFlags = {"--continue", "--resume", "-c", "-r"};
  grok.oneShotFlags = {"-p", "--single", "--prompt-file", "--prompt-json"};
  grok.oneShotSubcommands = {"agent"};
  grok.configDirectory = ".grok";
  grok.configDirectoryVariable = "GROK_HOME";
  grok.hookInstall = AgentProfile::HookInstall::ownFile("hooks/vesk.json");
  grok.hookEvents = {"SessionStart", "UserPromptSubmit", "PostToolUse",   "Notification",
                     "Stop",         "StopFailure",      "StopCancelled"};
  grok.parseHook = &AgentHookEvent::parseGrok;
  // Grok's payloads name their event in camel case as well; Claude Code's never do.
  grok.claimsHookPayload = [](std::string_view payload) {
    // The payload is searched as plain text and not parsed. The quotes in the pattern keep a
    // longer key that merely contains this name from matching.
    return payload.find("\"hookEventName\"") != std::string_view::npos;
  };
  grok.alsoRunsHooksOf = "claude";
  grok.hookExample = AgentGuide::grokHooks();
  grok.nothingToResume = {"session get failed: 404"};
  grok.conversationFiles = "sessions/*/*/chat_history.jsonl";
  grok.conversationFormat = ConversationFormat::grok;
  grok.conversationStart = R"("type": ?"user")";

  return {std::move(claude), std::move(codex), std::move(grok)};
}

// The first profile whose program this word runs: by lower-cased file name or path fragment.
const AgentProfile* agentOfWord(const std::string& word) {
  std::string lower = unicode::lowercased(word);
  std::string_view name = AgentText::lastPathComponent(lower);
  // Name and fragments are both tried for one profile before the next, so an earlier profile's
  // fragment beats a later one's name: /x/claude-code/bin/codex gives claude.
  for (const auto& profile : AgentCatalog::all()) {
    if (profile.executableNames.contains(std::string(name))) return &profile;
    for (const auto& fragment : profile.pathFragments) {
      if (lower.find(fragment) != std::string::npos) return &profile;
    }
  }
  return nullptr;
}

// The first space-separated word of a text, empty pieces dropped.
std::string_view firstWord(std::string_view text) {
  // Only spaces separate words; quotes and tabs get no special treatment. For "  claude --resume"
  // the start is 2 and the end 8, giving "claude". The result points into the given text and must
  // not outlive it.
  auto start = text.find_first_not_of(' ');
  if (start == std::string_view::npos) return {};
  auto end = text.find(' ', start);
  return text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
}

// The key a profile's continue command is stored under: its alphabetically first program name.
std::optional<std::string> resumeKey(const AgentProfile& profile) {
  // The test for an empty set has to come before the first name is read below.
  if (!profile.continueCommand || profile.executableNames.empty()) return std::nullopt;
  return *profile.executableNames.begin();
}

}  // namespace

// AgentIdentity

std::optional<AgentIdentity> AgentIdentity::make(std::string_view rawValue) {
  // "other" is valid although no profile has that id, so code holding an identity must expect its
  // profile to be null.
  if (rawValue == "other" || AgentCatalog::profile(rawValue)) return AgentIdentity{std::string(rawValue)};
  return std::nullopt;
}

std::vector<AgentIdentity> AgentIdentity::allCases() {
  std::vector<AgentIdentity> ids;
  for (const auto& profile : AgentCatalog::all()) {
    // Profiles without a way to install hooks are left out, and "other" is never listed.
    if (profile.hookInstall) ids.push_back(AgentIdentity{profile.id});
  }
  return ids;
}

std::string AgentIdentity::title() const {
  const AgentProfile* found = profile();
  return found ? found->title : std::string("Agent");
}

const AgentProfile* AgentIdentity::profile() const { return AgentCatalog::profile(rawValue); }

// AgentProfile

std::string AgentProfile::mention(const std::string& path, std::optional<int> firstLine, std::optional<int> lastLine,
                                  const std::string& prefix, LineStyle style) {
  std::string text = path;
  if (firstLine) {
    int last = lastLine.value_or(*firstLine);
    text += style == LineStyle::hash ? "#L" : ":";
    // Widening before adding one keeps the largest int from overflowing.
    text += std::to_string(static_cast<long long>(*firstLine) + 1);
    if (last != *firstLine) text += "-" + std::to_string(static_cast<long long>(last) + 1);
  }
  if (text.find(' ') != std::string::npos) text = "\"" + text + "\"";
  return prefix + text + " ";
}

std::string AgentProfile::mention(const std::string& path, std::optional<int> firstLine,
                                  std::optional<int> lastLine) const {
  return mention(path, firstLine, lastLine, mentionPrefix, lineStyle);
}

// The shell line drops error output and ends with status 0 even if vesk is missing or fails, so
// the agent does not see a failed hook.
std::string AgentProfile::hookCommand() const { return "vesk hook " + id + " 2>/dev/null || true"; }

// AgentCatalog

namespace AgentCatalog {

const std::vector<AgentProfile>& all() {
  // The list is never changed after it is built, so pointers to its profiles stay valid while the
  // program runs normally.
  static const std::vector<AgentProfile> profiles = builtInProfiles();
  return profiles;
}

const AgentProfile* profile(std::string_view id) {
  for (const auto& p : all()) {
    if (p.id == id) return &p;
  }
  return nullptr;
}

// Matches the exact name only: the caller must cut off any folder first, and case counts.
const AgentProfile* profileForExecutable(std::string_view executable) {
  for (const auto& p : all()) {
    if (p.executableNames.contains(std::string(executable))) return &p;
  }
  return nullptr;
}

std::optional<AgentIdentity> identify(const std::vector<std::string>& commandLine,
                                      const std::optional<std::string>& command, const std::set<std::string>& custom) {
  // Three words are enough to see past an interpreter: for "node /lib/@openai/codex/bin/cli.js"
  // the first word matches nothing and the second matches a Codex fragment. Later arguments are
  // ignored, so a file that happens to be named after an agent seldom misleads.
  std::vector<std::string> words(commandLine.begin(), commandLine.begin() + std::min<std::size_t>(3, commandLine.size()));
  if (command) {
    if (auto first = firstWord(*command); !first.empty()) words.emplace_back(first);
  }
  // Word order comes before kind: a custom name in an earlier word wins over a built-in agent in a
  // later one. Within one word the built-in agents go first. Custom names must be in lower case to
  // match.
  for (const auto& word : words) {
    if (const AgentProfile* agent = agentOfWord(word)) return AgentIdentity{agent->id};
    std::string lower = unicode::lowercased(word);
    if (custom.contains(std::string(AgentText::lastPathComponent(lower)))) return AgentIdentity::other();
  }
  return std::nullopt;
}

// What the payload says outweighs who reported it: one reported as claude but holding Grok's key
// is credited to grok. Without a claim the reporter stands.
AgentIdentity owner(std::string_view payload, const AgentIdentity& reportedAs) {
  for (const auto& p : all()) {
    if (p.claimsHookPayload && p.claimsHookPayload(payload)) {
      return AgentIdentity::make(p.id).value_or(reportedAs);
    }
  }
  return reportedAs;
}

bool isOneShotRun(const std::vector<std::vector<std::string>>& ancestors) {
  for (const auto& words : ancestors) {
    // The program is looked for in the first three words only, but its flags are then searched for
    // through the rest of the line.
    std::size_t count = std::min<std::size_t>(3, words.size());
    for (std::size_t i = 0; i < count; ++i) {
      const AgentProfile* agent = agentOfWord(words[i]);
      if (!agent) continue;
      // The nearest ancestor that runs an agent decides alone.
      for (std::size_t k = i + 1; k < words.size(); ++k) {
        if (agent->oneShotFlags.contains(words[k])) return true;
      }
      // Returns even when the answer is no, so outer ancestors are not consulted. "codex exec" is
      // a one-shot run; "codex resume" is not.
      return i + 1 < words.size() && agent->oneShotSubcommands.contains(words[i + 1]);
    }
  }
  return false;
}

bool hasNothingToResume(const std::string& command, const std::string& output) {
  auto program = firstWord(command);
  if (program.empty()) return false;
  // The folder is cut off, so /usr/bin/claude is looked up as "claude". Unlike the recognition of
  // running programs, this does not lower the case.
  const AgentProfile* agent = profileForExecutable(AgentText::lastPathComponent(program));
  if (!agent) return false;
  return std::any_of(agent->nothingToResume.begin(), agent->nothingToResume.end(),
                     [&](const std::string& text) { return output.find(text) != std::string::npos; });
}

std::vector<TerminalPreset> defaultPresets() {
  std::vector<TerminalPreset> presets = {TerminalPreset{"Shell", "", true}};
  for (const auto& p : all()) presets.push_back(TerminalPreset{p.title, p.command, true});
  return presets;
}

std::map<std::string, std::string> defaultResume() {
  std::map<std::string, std::string> resume;
  for (const auto& p : all()) {
    // Profiles without a continue command or program name get no entry. Claude's entry maps
    // "claude" to "claude --continue".
    if (auto key = resumeKey(p)) resume.insert_or_assign(*key, *p.continueCommand);
  }
  return resume;
}

const std::set<std::string>& alwaysKnown() {
  // Passing this set to adopting leaves grok as the one built-in agent that can still be added.
  static const std::set<std::string> known = {"claude", "codex"};
  return known;
}

Adopted adopting(std::vector<TerminalPreset> presets, std::map<std::string, std::string> resume,
                 std::set<std::string> known) {
  for (const auto& p : all()) {
    // A known agent is skipped entirely, so a preset or resume command the user has removed does
    // not come back.
    if (known.contains(p.id)) continue;
    bool listed = std::any_of(presets.begin(), presets.end(), [&](const TerminalPreset& preset) {
      // Comparing just the first word lets "codex --model x" count as a Codex preset, so no second
      // one is added. A shell preset with an empty command is passed over.
      return !preset.command.empty() && firstWord(preset.command) == p.command;
    });
    if (!listed) presets.push_back(TerminalPreset{p.title, p.command, true});
    // An existing resume entry is kept, even when its command differs from the built-in one.
    if (auto key = resumeKey(p); key && !resume.contains(*key)) resume.emplace(*key, *p.continueCommand);
  }
  // Every built-in agent is marked as known, including those already listed, so running this again
  // on its own result adds nothing. Ids that no profile has stay in the set.
  for (const auto& p : all()) known.insert(p.id);
  return Adopted{std::move(presets), std::move(resume), std::move(known)};
}

}  // namespace AgentCatalog

}  // namespace vesk
