/*
 * Checks the built-in agent profiles value by value, then the functions that work from them:
 * finding a profile, recognising an agent in a command line, spotting one-shot runs, choosing the
 * owner of a hook payload, reading a failed resume, writing file mentions and bringing settings up
 * to date. The behaviours with many inputs are tables of cases walked by one loop, which streams
 * the row's input after the check so that a failure names its row. The tests pass nothing to each
 * other and may run in any order. They do rely on the order of the profiles in all(): claude,
 * codex, grok.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "VeskCore/agents/agent_catalog.h"
#include "VeskCore/agents/hook_examples.h"

namespace vesk {
namespace agent_catalog_test {
namespace {

using Strings = std::vector<std::string>;
using Set = std::set<std::string>;
using Install = AgentProfile::HookInstall;

TEST(AgentCatalog, BuiltInProfiles) {
  const auto& all = AgentCatalog::all();
  // An assertion that ends the test, since the lines below index up to all[2] and must not run on
  // a shorter list.
  ASSERT_EQ(all.size(), 3u);
  const auto& claude = all[0];
  const auto& codex = all[1];
  const auto& grok = all[2];
  EXPECT_EQ(Strings({claude.id, codex.id, grok.id}), Strings({"claude", "codex", "grok"}));
  EXPECT_EQ(Strings({claude.title, codex.title, grok.title}), Strings({"Claude Code", "Codex", "Grok"}));
  EXPECT_EQ(Strings({claude.command, codex.command, grok.command}), Strings({"claude", "codex", "grok"}));
  EXPECT_EQ(Strings({claude.symbol, codex.symbol, grok.symbol}),
            Strings({"sparkle", "chevron.left.forwardslash.chevron.right", "bolt"}));
  // Rules that hold for every profile: the id is also the one executable name and, with a dot
  // before it, the configuration folder, so "grok" gives ".grok". A new agent that breaks one of
  // these needs its own expectations here.
  for (const auto& p : all) {
    EXPECT_TRUE(p.website.starts_with("https://")) << p.id;
    EXPECT_EQ(p.executableNames, Set({p.id}));
    EXPECT_EQ(p.configDirectory, "." + p.id);
    EXPECT_TRUE(p.parseHook) << p.id;
    // The parentheses close the choice before " {id}" is appended, so both arms get it: "codex
    // resume {id}" and "claude --resume {id}".
    EXPECT_EQ(p.resumeCommand, (p.id == "codex" ? "codex resume" : p.id + " --resume") + std::string(" {id}"));
  }
  // Fragments are written in lower case, but the table in IdentifiesTheAgentATerminalRuns expects
  // "/opt/Claude/Versions/2.0/cli" to be claude, so matching them has to ignore case.
  EXPECT_EQ(claude.pathFragments, Strings({"/claude/versions/", "claude-code/"}));
  EXPECT_EQ(codex.pathFragments, Strings({"/@openai/codex/"}));
  EXPECT_EQ(grok.pathFragments, Strings({"/.grok/downloads/grok-", "/.grok/bin/"}));
  // Codex has an empty prefix, so its mentions are the bare path; the Mentions test shows both
  // forms.
  EXPECT_EQ(Strings({claude.mentionPrefix, codex.mentionPrefix, grok.mentionPrefix}), Strings({"@", "", "@"}));
  EXPECT_EQ(claude.lineStyle, AgentProfile::LineStyle::hash);
  EXPECT_EQ(codex.lineStyle, AgentProfile::LineStyle::colon);
  EXPECT_EQ(grok.lineStyle, AgentProfile::LineStyle::colon);
  EXPECT_TRUE(claude.speaksEditorProtocol);
  EXPECT_FALSE(codex.speaksEditorProtocol || grok.speaksEditorProtocol);
  EXPECT_EQ(claude.continueCommand, "claude --continue");
  EXPECT_EQ(codex.continueCommand, "codex resume --last");
  EXPECT_EQ(grok.continueCommand, "grok --continue");
  EXPECT_EQ(claude.resumingFlags, Set({"--continue", "--resume", "-c", "-r"}));
  // Codex has no "-r" here, and it alone resumes by a subcommand, so flags and subcommands have to
  // be looked at together to tell a resuming run.
  EXPECT_EQ(codex.resumingFlags, Set({"--continue", "--resume", "-c"}));
  EXPECT_EQ(grok.resumingFlags, Set({"--continue", "--resume", "-c", "-r"}));
  EXPECT_EQ(claude.resumingSubcommands, Set());
  EXPECT_EQ(codex.resumingSubcommands, Set({"resume"}));
  EXPECT_EQ(grok.resumingSubcommands, Set());
  EXPECT_EQ(claude.oneShotFlags, Set({"-p", "--print"}));
  EXPECT_EQ(codex.oneShotFlags, Set({"-p", "--print"}));
  EXPECT_EQ(grok.oneShotFlags, Set({"-p", "--single", "--prompt-file", "--prompt-json"}));
  EXPECT_EQ(claude.oneShotSubcommands, Set());
  EXPECT_EQ(codex.oneShotSubcommands, Set({"exec"}));
  EXPECT_EQ(grok.oneShotSubcommands, Set({"agent"}));
  EXPECT_EQ(claude.configDirectoryVariable, "CLAUDE_CONFIG_DIR");
  EXPECT_EQ(codex.configDirectoryVariable, "CODEX_HOME");
  EXPECT_EQ(grok.configDirectoryVariable, "GROK_HOME");
  EXPECT_EQ(claude.hookInstall, Install::jsonSettings("settings.json"));
  EXPECT_EQ(codex.hookInstall, Install::tomlSection("config.toml"));
  EXPECT_EQ(grok.hookInstall, Install::ownFile("hooks/vesk.json"));
  // Two installs with the same file name but of different kinds must not compare equal: the kind
  // is part of the value.
  EXPECT_NE(Install::ownFile("settings.json"), Install::jsonSettings("settings.json"));
  EXPECT_EQ(claude.hookEvents, Strings({"SessionStart", "UserPromptSubmit", "PermissionRequest", "PostToolUse",
                                        "Notification", "Stop", "StopFailure"}));
  EXPECT_EQ(codex.hookEvents, Strings({"SessionStart", "UserPromptSubmit", "PostToolUse", "PermissionRequest"}));
  EXPECT_EQ(grok.hookEvents, Strings({"SessionStart", "UserPromptSubmit", "PostToolUse", "Notification", "Stop",
                                      "StopFailure", "StopCancelled"}));
  EXPECT_FALSE(claude.claimsHookPayload || codex.claimsHookPayload);
  EXPECT_EQ(claude.alsoRunsHooksOf, std::nullopt);
  EXPECT_EQ(codex.alsoRunsHooksOf, std::nullopt);
  // Grok runs the hooks set up for Claude too, so a Grok payload can arrive through Claude's hook
  // command. OwnerOfAPayload covers how it is given back to Grok.
  EXPECT_EQ(grok.alsoRunsHooksOf, "claude");
  EXPECT_EQ(claude.hookExample, AgentGuide::claudeHooks());
  EXPECT_EQ(codex.hookExample, AgentGuide::codexHooks());
  EXPECT_EQ(grok.hookExample, AgentGuide::grokHooks());
  EXPECT_EQ(claude.nothingToResume, Strings({"No conversation found"}));
  EXPECT_EQ(codex.nothingToResume, Strings({"No saved session found"}));
  EXPECT_EQ(grok.nothingToResume, Strings({"session get failed: 404"}));
  EXPECT_EQ(claude.conversationFiles, "projects/*/*.jsonl");
  EXPECT_EQ(codex.conversationFiles, "sessions/*/*/*/*.jsonl");
  EXPECT_EQ(grok.conversationFiles, "sessions/*/*/chat_history.jsonl");
  EXPECT_EQ(claude.conversationFormat, ConversationFormat::claude);
  EXPECT_EQ(codex.conversationFormat, ConversationFormat::codex);
  EXPECT_EQ(grok.conversationFormat, ConversationFormat::grok);
  // The "?" makes the space before it optional, so the pattern fits both compact JSON and JSON
  // with a space after the colon.
  EXPECT_EQ(claude.conversationStart, R"("type": ?"user")");
  // 7 characters for the quoted key and its colon, 2 for the optional space and 6 for the quoted
  // "user" make 15.
  EXPECT_EQ(claude.conversationStart->size(), 15u);
  EXPECT_EQ(grok.conversationStart, claude.conversationStart);
  EXPECT_EQ(codex.conversationStart, R"("type": ?"session_meta"|"role": ?"user")");
  // 23 characters for the first alternative, 1 for the bar and 15 for the second make 39.
  EXPECT_EQ(codex.conversationStart->size(), 39u);
  // The shell drops the error output, and "|| true" makes the command end with status 0 even when
  // vesk is missing or fails, so the agent sees no failed hook.
  EXPECT_EQ(claude.hookCommand(), "vesk hook claude 2>/dev/null || true");
}

// A profile made without the catalog must read as false or empty for each of these members, so
// that code can test for a feature before using it.
TEST(AgentCatalog, MadeProfilesStartEmpty) {
  AgentProfile made;
  EXPECT_FALSE(made.continueCommand || made.hookInstall || made.hookExample || made.conversationFormat);
  EXPECT_FALSE(made.parseHook || made.claimsHookPayload);
  EXPECT_TRUE(made.nothingToResume.empty());
}

TEST(AgentCatalog, Lookups) {
  // Addresses are compared, not values: the lookup has to answer the entry in the list itself, and
  // all() has to give the same list on each call.
  EXPECT_EQ(AgentCatalog::profile("codex"), &AgentCatalog::all()[1]);
  // Ids match exactly. A capital, a trailing space or an empty id finds nothing and gives null.
  for (const char* id : {"other", "Claude", "", "claude "}) EXPECT_EQ(AgentCatalog::profile(id), nullptr) << id;
  EXPECT_EQ(AgentCatalog::profileForExecutable("grok"), &AgentCatalog::all()[2]);
  // This lookup takes a bare name in its exact case. A path or other capitals must be reduced by
  // the caller first, whereas identify() accepts "/Users/x/.local/bin/CLAUDE" as it is.
  for (const char* name : {"Claude", "/usr/local/bin/claude", "claude-code"}) {
    EXPECT_EQ(AgentCatalog::profileForExecutable(name), nullptr) << name;
  }
}

TEST(AgentCatalog, Identities) {
  EXPECT_EQ(AgentIdentity::make("grok"), AgentIdentity::grok());
  // "other" is a valid raw value although allCases() leaves it out, so a list built from
  // allCases() doesn't cover every identity that make() can give.
  EXPECT_EQ(AgentIdentity::make("other"), AgentIdentity::other());
  EXPECT_EQ(AgentIdentity::make("Grok"), std::nullopt);
  EXPECT_EQ(AgentIdentity::allCases(),
            (std::vector<AgentIdentity>{AgentIdentity::claude(), AgentIdentity::codex(), AgentIdentity::grok()}));
  EXPECT_EQ(AgentIdentity::other().title(), "Agent");
  EXPECT_EQ(AgentIdentity::claude().title(), "Claude Code");
  // The "other" identity has a title but no profile, so the result of profile() needs a null check
  // unless the identity is known to be built in.
  EXPECT_EQ(AgentIdentity::other().profile(), nullptr);
  EXPECT_EQ(AgentIdentity::codex().profile()->title, "Codex");
}

// The program word counts by its last path part, ignoring case, or by a path fragment: "grok-1.2"
// is no executable name, but its folder "/.grok/bin/" gives grok. After node or bash the next word
// is tried, so "bash claude" is claude, while "grok" as the fourth word behind env isn't found.
// The command text helps where the command line names no agent, as with "zsh" and "claude"; a
// blank one gives nothing.
TEST(AgentCatalog, IdentifiesTheAgentATerminalRuns) {
  struct Case {
    Strings commandLine;
    std::optional<std::string> command;
    std::optional<std::string> expected;
  } cases[] = {
      {{"/Users/x/.local/bin/CLAUDE", "--resume"}, std::nullopt, "claude"},
      {{"node", "/usr/local/lib/node_modules/@openai/codex/bin/codex.js"}, std::nullopt, "codex"},
      {{"/home/x/.grok/bin/grok-1.2"}, std::nullopt, "grok"},
      {{"/opt/Claude/Versions/2.0/cli"}, std::nullopt, "claude"},
      {{"env", "A=1", "bash", "grok"}, std::nullopt, std::nullopt},
      {{}, "grok --continue", "grok"},
      {{}, "  codex  resume", "codex"},
      {{"zsh"}, "claude", "claude"},
      {{"/usr/bin/Aider"}, std::nullopt, "other"},
      {{"aider", "claude"}, std::nullopt, "other"},
      {{"bash", "claude"}, std::nullopt, "claude"},
      {{}, std::nullopt, std::nullopt},
      {{}, "   ", std::nullopt},
      {{"vim", "notes.md"}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // The last argument names further agents without a profile, which come out as "other". "aider
    // claude" stays "other" because the program word is settled before its arguments.
    auto found = AgentCatalog::identify(c.commandLine, c.command, {"aider"});
    // The raw value is wrapped so that both arms are optionals, and finding no agent compares
    // equal to a row that expects none.
    EXPECT_EQ(found ? std::optional(found->rawValue) : std::nullopt, c.expected)
        << ::testing::PrintToString(c.commandLine) << " " << c.command.value_or("");
  }
}

// The first agent in the list decides: "claude" before "claude -p" is false, "grok -p" before
// "claude" is true, and a shell ahead of the agent is passed over. Flags must match a whole word,
// so "-p=hi" doesn't count. A subcommand counts only directly after the agent, so "codex resume
// exec" is false, and behind node it is looked for after the script's path.
TEST(AgentCatalog, OneShotRunsAmongAncestors) {
  using Ancestors = std::vector<Strings>;
  struct Case {
    // One inner list is the command line of one process; both an empty outer list and an empty
    // command line must be accepted.
    Ancestors ancestors;
    bool oneShot;
  } cases[] = {
      {{{"zsh"}, {"claude", "-p", "hi"}}, true},
      {{{"claude"}, {"claude", "-p"}}, false},
      {{{"codex", "exec", "x"}}, true},
      {{{"codex", "resume", "exec"}}, false},
      {{{"grok", "--prompt-file", "f"}}, true},
      {{{"grok", "agent"}}, true},
      {{{"claude"}}, false},
      {{{"claude", "-p=hi"}}, false},
      {{{"claude", "--print"}}, true},
      {{{"node", "/usr/lib/node_modules/@openai/codex/bin/codex.js", "exec", "fix it"}}, true},
      {{{"node", "/usr/lib/node_modules/@openai/codex/bin/codex.js"}}, false},
      {{{"/bin/sh", "/tmp/x/Claude", "--print"}}, true},
      {{{"a", "b", "c", "claude", "-p"}}, false},
      {{{"grok", "-p"}, {"claude"}}, true},
      {{}, false},
      {{{}}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AgentCatalog::isOneShotRun(c.ancestors), c.oneShot) << ::testing::PrintToString(c.ancestors);
  }
}

// The quoted text "hookEventName" anywhere marks a payload as Grok's, even as a value, as the
// third check shows; the payload isn't read as JSON for this. Without the quotes, or with an empty
// payload, the identity passed in is kept.
TEST(AgentCatalog, OwnerOfAPayload) {
  EXPECT_EQ(AgentCatalog::owner(R"({"hookEventName":"Stop"})", AgentIdentity::claude()), AgentIdentity::grok());
  EXPECT_EQ(AgentCatalog::owner(R"({"hook_event_name":"Stop"})", AgentIdentity::claude()), AgentIdentity::claude());
  EXPECT_EQ(AgentCatalog::owner(R"({"x":"hookEventName"})", AgentIdentity::codex()), AgentIdentity::grok());
  EXPECT_EQ(AgentCatalog::owner(R"({hookEventName:1})", AgentIdentity::codex()), AgentIdentity::codex());
  EXPECT_EQ(AgentCatalog::owner("", AgentIdentity::other()), AgentIdentity::other());
}

// The first word of the command picks the agent, with leading blanks and a folder path allowed but
// capitals not. Then only that agent's own message is searched for inside the output, so Claude's
// message after a codex command is false.
TEST(AgentCatalog, NothingToResume) {
  struct Case {
    const char* command;
    const char* output;
    bool nothing;
  } cases[] = {
      {"codex resume --last", "Error: No saved session found", true},
      {"/usr/bin/codex resume --last", "No saved session found\n", true},
      {"Codex resume --last", "No saved session found", false},
      {"codex resume --last", "No conversation found", false},
      {"  claude --continue", "No conversation found to continue", true},
      {"grok --resume 7", "session get failed: 404", true},
      {"", "No conversation found", false},
      {"vim", "No conversation found", false},
  };
  for (const auto& c : cases) EXPECT_EQ(AgentCatalog::hasNothingToResume(c.command, c.output), c.nothing) << c.command;
}

// Line numbers come in counted from 0 and go out counted from 1, so 9 and 11 become 10-12. Equal
// ends give a single line, and a last line without a first is dropped. A path with a space is
// quoted together with its line mark, the prefix staying outside. The trailing space keeps the
// mention apart from what is typed next.
TEST(AgentCatalog, Mentions) {
  using Style = AgentProfile::LineStyle;
  struct Case {
    std::string path;
    std::optional<int> first, last;
    std::string prefix;
    Style style;
    std::string text;
  } cases[] = {
      {"main.c", 9, 11, "@", Style::hash, "@main.c#L10-12 "},
      {"main.c", 9, 11, "", Style::colon, "main.c:10-12 "},
      {"main.c", 9, std::nullopt, "@", Style::hash, "@main.c#L10 "},
      {"main.c", 9, 9, "", Style::colon, "main.c:10 "},
      {"main.c", std::nullopt, 4, "@", Style::hash, "@main.c "},
      {"my file.c", 0, 0, "@", Style::hash, "@\"my file.c#L1\" "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AgentProfile::mention(c.path, c.first, c.last, c.prefix, c.style), c.text) << c.path;
  }
  // The member form takes the prefix and line style from the profile, so the same arguments give
  // different text for each agent.
  EXPECT_EQ(AgentCatalog::profile("claude")->mention("a.c", 9, 11), "@a.c#L10-12 ");
  EXPECT_EQ(AgentCatalog::profile("codex")->mention("a.c", 9, 11), "a.c:10-12 ");
  EXPECT_EQ(AgentCatalog::profile("grok")->mention("a.c"), "@a.c ");
}

TEST(AgentCatalog, DefaultsForTheSettings) {
  EXPECT_EQ(AgentCatalog::defaultPresets(),
            (std::vector<TerminalPreset>{{"Shell", "", true},
                                         {"Claude Code", "claude", true},
                                         {"Codex", "codex", true},
                                         {"Grok", "grok", true}}));
  // These are the same texts as each profile's continueCommand, so a change to one of those
  // changes the default here.
  EXPECT_EQ(AgentCatalog::defaultResume(), (std::map<std::string, std::string>{{"claude", "claude --continue"},
                                                                                 {"codex", "codex resume --last"},
                                                                                 {"grok", "grok --continue"}}));
  // Grok is missing on purpose of the next test: settings that know only these two agents still
  // have Grok to adopt.
  EXPECT_EQ(AgentCatalog::alwaysKnown(), Set({"claude", "codex"}));
}

TEST(AgentCatalog, AdoptingNewAgents) {
  std::vector<TerminalPreset> shell = {{"Shell", "", true}};
  // Claude and Codex count as known, so they aren't added even though the presets lack them:
  // someone who removed them doesn't get them back. Only Grok is new, and it gains a preset, a
  // resume entry and a place in the known set.
  auto adopted = AgentCatalog::adopting(shell, {}, AgentCatalog::alwaysKnown());
  EXPECT_EQ(adopted.presets, (std::vector<TerminalPreset>{{"Shell", "", true}, {"Grok", "grok", true}}));
  EXPECT_EQ(adopted.resume, (std::map<std::string, std::string>{{"grok", "grok --continue"}}));
  EXPECT_EQ(adopted.known, Set({"claude", "codex", "grok"}));
  // Adopting again from its own result must change nothing, or each run would add the presets once
  // more.
  EXPECT_EQ(AgentCatalog::adopting(adopted.presets, adopted.resume, adopted.known), adopted);

  // A preset that already runs the agent, and a resume entry already there, are kept as they are.
  std::vector<TerminalPreset> mine = {{"My Grok", "  grok --model fast", false}, {"Blank", "", true}};
  // With nothing known, all three agents are new. "  grok --model fast" already starts with grok's
  // command word, so no second Grok preset is added, and "grok -r" isn't overwritten by the
  // default. The empty command belongs to no agent.
  auto kept = AgentCatalog::adopting(mine, {{"grok", "grok -r"}}, {});
  EXPECT_EQ(kept.presets, (std::vector<TerminalPreset>{{"My Grok", "  grok --model fast", false},
                                                       {"Blank", "", true},
                                                       {"Claude Code", "claude", true},
                                                       {"Codex", "codex", true}}));
  EXPECT_EQ(kept.resume, (std::map<std::string, std::string>{
                             {"claude", "claude --continue"}, {"codex", "codex resume --last"}, {"grok", "grok -r"}}));
  // "grokker" is not grok's command word.
  auto other = AgentCatalog::adopting({{"G", "grokker", true}}, {}, {"claude", "codex"});
  // New presets go after the existing ones, so the added Grok is the last.
  EXPECT_EQ(other.presets.back(), (TerminalPreset{"Grok", "grok", true}));
}

}  // namespace
}  // namespace agent_catalog_test
}  // namespace vesk
