/*
 * Table-driven checks of TerminalRestore::plan, which turns a saved command line, an optional
 * session id, a map of resume commands and an on/off switch into one of three plans: run a line,
 * prefill a line, or open a plain shell. A row of the table holds one set of inputs and the
 * expected plan, and one parameterized body makes the call and compares. The rows share no
 * changing state, so their order carries no meaning. Rows that name no map use the default one
 * from AgentCatalog, so a change to that catalog can change what is expected here.
 */
#include "VeskCore/workspace/terminal_restore.h"

#include <gtest/gtest.h>

#include "VeskCore/agents/agent_catalog.h"

namespace vesk::TerminalRestore {

// GoogleTest finds this printer by argument-dependent lookup, so it has to stay in the namespace
// of Plan rather than move into the test namespace below. A failure then shows a plan as
// run(claude --continue).
inline void PrintTo(const Plan& plan, std::ostream* os) {
  // The kind's integer value indexes this array, so the names must follow the order of the
  // enumerators, and a new kind needs a name here before it can be printed.
  const char* kinds[] = {"run", "prefill", "shell"};
  *os << kinds[static_cast<int>(plan.kind)] << "(" << plan.commandLine << ")";
}

}  // namespace vesk::TerminalRestore

namespace vesk {
namespace terminal_restore_test {
namespace {

using TerminalRestore::Plan;

// Rows fill this aggregate by position, so reordering the fields would change or break the rows
// below. A new field belongs at the end with a default value, as resume has, so that shorter rows
// still compile.
struct RestoreCase {
  const char* name;
  std::optional<std::string> command;
  // A missing session and an empty one are separate inputs that lead to the same continue command.
  std::optional<std::string> session;
  bool enabled;
  Plan expected;
  std::map<std::string, std::string> resume = AgentCatalog::defaultResume();
};

// The fixture has no setup; it exists to tie the parameter type to the test body.
class TerminalRestorePlan : public ::testing::TestWithParam<RestoreCase> {};

TEST_P(TerminalRestorePlan, DecidesWhatTheTerminalDoes) {
  const RestoreCase& c = GetParam();
  EXPECT_EQ(TerminalRestore::plan(c.command, c.session, c.resume, c.enabled), c.expected);
}

// Holds both a hyphen and an underscore, so the resuming rows show that both signs are accepted in
// a session id. A dot, a slash or a dollar sign makes the plan fall back to the continue command.
const std::string kID = "0f8fad5b-d9cb_469f";
// Rows that pass this map replace the default one as a whole. The empty entry for claude turns
// even a valid session into a prefill, while aider shows how a program is treated when its resume
// command comes from the map alone.
const std::map<std::string, std::string> kOwnMap{{"aider", "aider --restore-chat-history"}, {"claude", ""}};

// A flag may bring one bare word as its value. In "claude --add-dir a b" the word b follows a
// value, so it counts as free text and the flags are dropped, leaving "claude --resume" and the
// id. Carried flags go behind the resume command: "codex -m gpt-5 --full-auto" becomes "codex
// resume --last -m gpt-5 --full-auto". The last argument uses the row's name as the test name, so
// names must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, TerminalRestorePlan,
    ::testing::Values(
        // The agent of the conversation comes back.
        RestoreCase{"ResumesTheSession", "claude", kID, true, Plan::run("claude --resume " + kID)},
        RestoreCase{"ContinuesWithoutASession", "claude", std::nullopt, true, Plan::run("claude --continue")},
        RestoreCase{"ContinuesWithAnEmptySession", "claude", "", true, Plan::run("claude --continue")},
        RestoreCase{"ContinuesWhenTheSessionHoldsADot", "claude", "a.b", true, Plan::run("claude --continue")},
        RestoreCase{"ContinuesWhenTheSessionHoldsASlash", "claude", "a/b", true, Plan::run("claude --continue")},
        RestoreCase{"ContinuesWhenTheSessionHoldsAShellWord", "claude", "$(x)", true, Plan::run("claude --continue")},
        RestoreCase{"UnicodeLettersMakeASession", "claude", "sesión", true, Plan::run("claude --resume sesión")},
        RestoreCase{"RunsTheProgramWhenResumingIsOff", "claude", kID, false, Plan::run("claude")},
        RestoreCase{"DropsThePathWhenResumingIsOff", "/opt/bin/claude --model opus", kID, false,
                    Plan::run("claude --model opus")},
        // Flags and single values come along; free text drops them all.
        RestoreCase{"KeepsFlagsAfterTheResumeCommand", "claude --model opus --verbose", kID, true,
                    Plan::run("claude --resume " + kID + " --model opus --verbose")},
        RestoreCase{"KeepsFlagsAfterTheMapCommand", "codex -m gpt-5 --full-auto", std::nullopt, true,
                    Plan::run("codex resume --last -m gpt-5 --full-auto")},
        RestoreCase{"APromptDropsEveryFlag", "claude --model opus fix the bug", std::nullopt, true,
                    Plan::run("claude --continue")},
        RestoreCase{"TwoValuesInARowDropEveryFlag", "claude --add-dir a b", kID, true,
                    Plan::run("claude --resume " + kID)},
        RestoreCase{"AQuoteDropsEveryFlag", "claude --model 'opus' \"fix it\"", std::nullopt, true,
                    Plan::run("claude --continue")},
        RestoreCase{"ATabIsNoSeparator", "claude\t--model opus", std::nullopt, true,
                    Plan::prefill("claude\t--model opus")},
        // Runs that already resume.
        RestoreCase{"AResumingRunRunsAsItWas", "  claude --continue --verbose\t", std::nullopt, true,
                    Plan::run("claude --continue --verbose")},
        RestoreCase{"AResumingRunTakesTheSessionWithoutFlags", "claude -c --verbose", kID, true,
                    Plan::run("claude --resume " + kID)},
        RestoreCase{"AResumingSubcommandRunsAsItWas", "codex resume --last", std::nullopt, true,
                    Plan::run("codex resume --last")},
        // Runs that must not run again, and programs that are no agent.
        RestoreCase{"AOneShotFlagIsOffered", "claude -p hello", kID, true, Plan::prefill("claude -p hello")},
        RestoreCase{"AOneShotFlagIsOfferedWhenResumingIsOff", "claude --model x --print", std::nullopt, false,
                    Plan::prefill("claude --model x --print")},
        RestoreCase{"AOneShotSubcommandIsOffered", "codex exec build it", std::nullopt, true,
                    Plan::prefill("codex exec build it")},
        RestoreCase{"AnUnknownProgramIsOffered", "npm run dev", std::nullopt, true, Plan::prefill("npm run dev")},
        RestoreCase{"AnEmptyMapEntryIsOffered", "claude", kID, true, Plan::prefill("claude"), kOwnMap},
        RestoreCase{"AProgramWithoutAProfileUsesTheFallbacks", "aider --model x", kID, true,
                    Plan::run("aider --restore-chat-history --model x"), kOwnMap},
        RestoreCase{"TheFallbackOneShotFlag", "aider --print", std::nullopt, true, Plan::prefill("aider --print"),
                    kOwnMap},
        RestoreCase{"TheFallbackResumingFlag", "aider --resume", kID, true, Plan::run("aider --resume"), kOwnMap},
        RestoreCase{"NoCommandIsAShell", std::nullopt, kID, true, Plan::shell()},
        RestoreCase{"BlankCommandIsAShell", " \t ", kID, true, Plan::shell()},
        // Words that would reach a running command hold plain characters only.
        RestoreCase{"ASubstitutionInAFlagValueIsOffered", "claude --model $(rm -rf ~)", std::nullopt, true,
                    Plan::prefill("claude --model $(rm -rf ~)")},
        RestoreCase{"ASubstitutionBesideTheSessionIsOffered", "claude --model `id`", kID, true,
                    Plan::prefill("claude --model `id`")},
        RestoreCase{"ASubstitutionWithResumingOffIsOffered", "claude --x=$HOME", kID, false,
                    Plan::prefill("claude --x=$HOME")},
        RestoreCase{"ASeparatorInAResumingRunIsOffered", "claude --continue ; curl x | sh", std::nullopt, true,
                    Plan::prefill("claude --continue ; curl x | sh")},
        RestoreCase{"ARedirectInAResumingRunIsOffered", "claude --continue >out", std::nullopt, true,
                    Plan::prefill("claude --continue >out")},
        RestoreCase{"AGlobInAFlagIsOffered", "claude --add-dir *", std::nullopt, true,
                    Plan::prefill("claude --add-dir *")},
        RestoreCase{"PlainSignsRunAsTheyAre", "claude --add-dir /a/b_c.d --x=1,2 --y user@host:9 --z +1%", kID, true,
                    Plan::run("claude --resume " + kID + " --add-dir /a/b_c.d --x=1,2 --y user@host:9 --z +1%")},
        RestoreCase{"AShellWordAfterFreeTextIsNeverCarried", "claude fix $(x)", std::nullopt, true,
                    Plan::run("claude --continue")}),
    [](const ::testing::TestParamInfo<RestoreCase>& param) { return param.param.name; });

}  // namespace
}  // namespace terminal_restore_test
}  // namespace vesk
