// The agent, hook, conversation and server commands as the parser sees them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "VeskCore/agents/hook_examples.h"
#include "VeskCore/cli/cli_arguments.h"
#include "VeskCore/cli/cli_parser.h"
#include "parse_outcome.h"
#include "support/temp_dir.h"

namespace vesk::CLIParser {
namespace agent_commands_test {
namespace {

using namespace cases;

using Ancestors = std::vector<std::vector<std::string>>;

// What the environment's functions were asked for.
struct Calls {
  // Counts how often the parser asked for standard input. It stays at zero when the payload came
  // as a word or the command was settled without one.
  int stdinReads = 0;
  // Counts the looks at the parent processes, so a test can show that an earlier check ended the
  // command first.
  int ancestorReads = 0;
};

// Builds an environment with fixed answers and no access to the real terminal or process tree. The
// result keeps a reference to calls, so calls must outlive it. Passing nullopt as item stands for
// a shell outside the app's terminals, and entrypoint is left unset unless a test gives one.
Environment environment(Calls& calls, std::optional<std::string> item = "i-1", std::string input = "",
                        Ancestors ancestors = {}, std::optional<std::string> entrypoint = std::nullopt) {
  Environment env;
  env.cwd = "/w";
  env.itemID = std::move(item);
  env.claudeEntrypoint = std::move(entrypoint);
  // Every path is reported as absent, so no outcome here depends on the disk of the machine
  // running the tests.
  env.fileExists = [](const std::string&) { return false; };
  // The counter is captured by reference so the test sees the increments. The input is captured by
  // copy, because the parameter is gone once this function returns.
  env.readStdin = [&calls, input] {
    ++calls.stdinReads;
    return input;
  };
  env.ancestors = [&calls, ancestors] {
    ++calls.ancestorReads;
    return ancestors;
  };
  return env;
}


// Shared by every refused hook call, whether the agent word is absent, unknown or in the wrong
// case, as with "Claude".
const std::string kHookUsage = "refused: usage: vesk hook claude|codex|grok [payload]   (reads the payload from stdin)";
const std::string kHooksUsage =
    "refused: usage: vesk hooks install|remove claude|codex|grok   (Vesk asks you first)\n"
    "       vesk hooks claude|codex|grok   (prints the config)";

// The agents are joined with bars in the same order and spelling as in the usage texts above, so a
// change to the list has to be made in those texts too.
TEST(AgentCommands, HookAgentsAreThoseWithReaders) { EXPECT_EQ(hookAgents(), "claude|codex|grok"); }

TEST(AgentCommands, HookSendsTheParsedEvent) {
  Calls calls;
  // The file path is relative on purpose. It is joined to the payload's own cwd, not to the
  // environment's "/w", so "docs/a b.md" under "/p" is sent as "/p/docs/a b.md", while the
  // activity text keeps only the last component, "a b.md".
  std::string edit = R"({"hook_event_name":"PostToolUse","session_id":"s-1","cwd":"/p","tool_name":"Write",)"
                     R"("tool_input":{"file_path":"docs/a b.md"}})";
  // Each case pairs the words with one outcome as text: the JSON message, "quiet" with or without
  // a reason, or "refused" with the usage. Members of the JSON are in alphabetical order at both
  // levels, so a new member has to be put in its sorted place in the expected string.
  expectCases(
      {
          {{"hook", "claude", edit},
           R"({"args":{"activity":"Wrote a b.md","files":["/p/docs/a b.md"],"hook":true,"item":"i-1",)"
           R"("session":"s-1","state":"working","tool":"claude"},"cmd":"notify"})"},
          {{"hook", "claude", R"({"hook_event_name":"UserPromptSubmit","prompt":"fix it\nplease"})"},
           R"({"args":{"hook":true,"item":"i-1","prompt":"fix it\nplease","state":"working","tool":"claude","turn":"start"},"cmd":"notify"})"},
          {{"hook", "claude", R"({"hook_event_name":"SessionStart"})", "ignored", "words"},
           R"({"args":{"hook":true,"item":"i-1","state":"idle","tool":"claude"},"cmd":"notify"})"},
          // No files: no "files" member.
          {{"hook", "codex", R"({"hook_event_name":"PostToolUse","tool_name":"Read","tool_input":{"path":"/a"}})"},
           R"({"args":{"activity":"Read a","hook":true,"item":"i-1","state":"working","tool":"codex"},"cmd":"notify"})"},
          {{"hook", "codex", R"({"type":"agent-turn-complete","thread-id":"t","last-assistant-message":"Done"})"},
           R"({"args":{"hook":true,"item":"i-1","message":"Done","session":"t","state":"done","tool":"codex","turn":"end"},"cmd":"notify"})"},
          // Grok runs Claude Code's hooks too: its payload is told by its camel-case member.
          {{"hook", "claude", R"({"hook_event_name":"StopCancelled","hookEventName":"StopCancelled"})"},
           R"({"args":{"hook":true,"item":"i-1","message":"Stopped","state":"done","tool":"grok","turn":"end"},"cmd":"notify"})"},
          {{"hook", "claude", R"({"hook_event_name":"Notification","notification_type":"idle_prompt"})"},
           R"({"args":{"hook":true,"item":"i-1","tool":"claude"},"cmd":"notify"})"},
          // A lone surrogate escape or bytes that aren't UTF-8 where Vesk reads nothing lose no event.
          {{"hook", "claude", R"({"hook_event_name":"Notification","transcript_path":"/t/\ud83d","message":"Allow?"})"},
           R"({"args":{"hook":true,"item":"i-1","message":"Allow?","state":"needs-input","tool":"claude"},"cmd":"notify"})"},
          {{"hook", "codex", "{\"type\":\"agent-turn-complete\",\"cwd\":\"/\xff\",\"last-assistant-message\":\"Done\"}"},
           R"({"args":{"hook":true,"item":"i-1","message":"Done","state":"done","tool":"codex","turn":"end"},"cmd":"notify"})"},
          // A payload that can't be read is a lost event, said on standard error; one that names nothing is quiet.
          {{"hook", "grok", "not json"}, "quiet: The agent's event was lost: its payload isn't a JSON object vesk can read."},
          {{"hook", "claude", "[1]"}, "quiet: The agent's event was lost: its payload isn't a JSON object vesk can read."},
          {{"hook", "codex", R"({"type":"agent-turn-complete","last-assistant-message":"{\"title\":\"T\"}"})"}, "quiet"},
          {{"hook"}, kHookUsage},
          {{"hook", "someagent"}, kHookUsage},
          {{"hook", "Claude"}, kHookUsage},
          {{"hook", "other"}, kHookUsage},
      },
      environment(calls));
  // Each row above either carries its payload as the third word or is refused for its agent word,
  // so none of them may wait on standard input.
  EXPECT_EQ(calls.stdinReads, 0);
}

TEST(AgentCommands, HookReadsStandardInputWithoutAPayloadWord) {
  Calls calls;
  // The payload is only in the environment's input here, and the item differs from the default, so
  // "i-9" in the result shows that it comes from the environment.
  auto env = environment(calls, "i-9", R"({"hook_event_name":"Stop","session_id":"s","last_assistant_message":"ok"})");
  expectCases({{{"hook", "claude"},
                R"({"args":{"hook":true,"item":"i-9","message":"ok","session":"s","state":"done","tool":"claude","turn":"end"},"cmd":"notify"})"}},
              env);
  // Standard input can be consumed only once, so exactly one read is expected, not merely at least
  // one.
  EXPECT_EQ(calls.stdinReads, 1);
  EXPECT_EQ(calls.ancestorReads, 1);
}

// Pins the order of the checks through the counters: first the agent word, then the item, then the
// payload and the SDK entrypoint, and last the ancestors.
TEST(AgentCommands, HookChecksComeInOrder) {
  const std::string stop = R"({"hook_event_name":"Stop"})";
  // Outside the app's terminals: nothing is read at all.
  Calls outside;
  // The agent word is checked even without an item, so "nosuch" still gets the usage while valid
  // agents end quietly. Input and ancestors are filled in, so the zero counts below come from the
  // early exit and not from having nothing to read.
  expectCases({{{"hook", "claude"}, "quiet"}, {{"hook", "codex", stop}, "quiet"}, {{"hook", "nosuch"}, kHookUsage}},
              environment(outside, std::nullopt, stop, {{"claude", "-p"}}));
  EXPECT_EQ(outside.stdinReads, 0);
  EXPECT_EQ(outside.ancestorReads, 0);

  // An SDK run of Claude Code is dropped before the ancestors are looked at.
  Calls sdk;
  // The payload is a valid Stop event that would otherwise be sent, so the quiet outcome is due to
  // the "sdk-ts" entrypoint alone.
  expectCases({{{"hook", "claude", stop}, "quiet"}}, environment(sdk, "i-1", "", {}, "sdk-ts"));
  EXPECT_EQ(sdk.ancestorReads, 0);
  // The SDK test is about Claude Code only: a grok payload coming through claude's hook goes on.
  Calls grok;
  // The camel-case member turns the tool into grok although the word says claude. The payload
  // therefore has to be parsed before the entrypoint is judged, or this event would be dropped
  // with the SDK runs.
  expectCases({{{"hook", "claude", R"({"hook_event_name":"Stop","hookEventName":"Stop"})"},
                R"({"args":{"hook":true,"item":"i-1","state":"done","tool":"grok","turn":"end"},"cmd":"notify"})"}},
              environment(grok, "i-1", "", {}, "sdk-ts"));
  // An entrypoint that is set but reads "cli" doesn't drop the event, so its value matters and not
  // just its presence.
  Calls cli;
  expectCases({{{"hook", "claude", stop}, R"({"args":{"hook":true,"item":"i-1","state":"done","tool":"claude","turn":"end"},"cmd":"notify"})"}},
              environment(cli, "i-1", "", {}, "cli"));

  // One-shot runs among the ancestors are dropped; interactive ones are reported.
  Calls oneShot;
  // The one-shot run is the second ancestor and is given by its full path, so the search goes past
  // the shell and matches on the program's name.
  expectCases({{{"hook", "claude", stop}, "quiet"}},
              environment(oneShot, "i-1", "", {{"zsh"}, {"/usr/local/bin/claude", "-p", "summarise"}}));
  Calls interactive;
  // Claude with "--resume" counts as interactive, and the "codex exec" entry beside it doesn't
  // silence claude's event.
  expectCases({{{"hook", "claude", stop}, R"({"args":{"hook":true,"item":"i-1","state":"done","tool":"claude","turn":"end"},"cmd":"notify"})"}},
              environment(interactive, "i-1", "", {{"claude", "--resume"}, {"codex", "exec"}}));
}

// Installing and removing become messages for the app, while a bare agent name is answered by the
// parser itself with the config text. Extra words are refused, so "hooks install claude now" does
// nothing.
TEST(AgentCommands, Hooks) {
  Calls calls;
  expectCases(
      {
          {{"hooks", "install", "claude"}, R"({"args":{"tool":"claude"},"cmd":"hooks.install"})"},
          {{"hooks", "remove", "grok"}, R"({"args":{"tool":"grok"},"cmd":"hooks.remove"})"},
          {{"hooks", "codex"}, "print: " + AgentGuide::codexHooks()},
          {{"hooks", "claude"}, "print: " + AgentGuide::claudeHooks()},
          {{"hooks"}, kHooksUsage},
          {{"hooks", "install"}, kHooksUsage},
          {{"hooks", "install", "nosuch"}, kHooksUsage},
          {{"hooks", "install", "claude", "now"}, kHooksUsage},
          {{"hooks", "add", "claude"}, kHooksUsage},
          {{"hooks", "other"}, kHooksUsage},
      },
      environment(calls));
}

TEST(AgentCommands, AgentsAndActivity) {
  const std::string usage =
      "refused: usage: vesk agents [on <agent> | off <agent> | add <name> <command> | remove <agent>]";
  Calls calls;
  // On and off share one command and differ only in the boolean. For add, the first word is the
  // name and the rest are joined with spaces, so "aider" and "--yes" become the command "aider
  // --yes"; a name without a command is refused.
  expectCases(
      {
          {{"agents"}, R"({"args":{},"cmd":"agents.list"})"},
          {{"agents", "off", "codex"}, R"({"args":{"agent":"codex","on":false},"cmd":"agents.set"})"},
          {{"agents", "on", "grok"}, R"({"args":{"agent":"grok","on":true},"cmd":"agents.set"})"},
          {{"agents", "add", "Aider", "aider", "--yes"}, R"({"args":{"command":"aider --yes","name":"Aider"},"cmd":"agents.add"})"},
          {{"agents", "remove", "Aider"}, R"({"args":{"agent":"Aider"},"cmd":"agents.remove"})"},
          {{"agents", "add", "Aider"}, usage},
          {{"agents", "on"}, usage},
          {{"agents", "off", "a", "b"}, usage},
          {{"agents", "remove"}, usage},
          {{"agents", "list"}, usage},
          {{"activity"}, R"({"args":{},"cmd":"activity"})"},
          {{"activity", "--all"}, "refused: usage: vesk activity   (what every running agent is doing)"},
      },
      environment(calls));
}

// The first word is an action only when it matches exactly; otherwise all words form the search,
// dashes included, so "opened x" is a query. An action with the wrong number of words is refused
// and doesn't fall back to a search for "open".
TEST(AgentCommands, Conversations) {
  const std::string usage =
      "refused: usage: vesk conversations [words] | read <session> | open <session> | reopen <session> | hand "
      "<session> <agent>";
  Calls calls;
  expectCases(
      {
          {{"conversations"}, R"({"args":{},"cmd":"conversations"})"},
          {{"conversations", "open", "1234"}, R"({"args":{"open":"1234"},"cmd":"conversations"})"},
          {{"conversations", "reopen", "s"}, R"({"args":{"reopen":"s"},"cmd":"conversations"})"},
          {{"conversations", "read", "s"}, R"({"args":{"read":"s"},"cmd":"conversations"})"},
          {{"conversations", "hand", "s", "codex"}, R"({"args":{"hand":"s","to":"codex"},"cmd":"conversations"})"},
          {{"conversations", "db", "migration"}, R"({"args":{"query":"db migration"},"cmd":"conversations"})"},
          {{"conversations", "--all", "tests"}, R"({"args":{"query":"--all tests"},"cmd":"conversations"})"},
          {{"conversations", "opened", "x"}, R"({"args":{"query":"opened x"},"cmd":"conversations"})"},
          {{"conversations", "open"}, usage},
          {{"conversations", "read", "a", "b"}, usage},
          {{"conversations", "hand", "s"}, usage},
      },
      environment(calls));
}

TEST(AgentCommands, Askpass) {
  Calls calls;
  {
    // The host comes from the process environment, not from the Environment passed in. The inner
    // block ends this override before the next one begins.
    test::ScopedEnv host("VESK_ASKPASS_HOST", "gpu-box");
    expectCases({{{"askpass", "Password", "for", "ana@gpu:"}, R"({"args":{"host":"gpu-box","prompt":"Password for ana@gpu:"},"cmd":"askpass"})"}},
                environment(calls));
  }
  // Clears the variable so that a value set in the developer's own shell can't reach the case
  // below, which expects both host and prompt to be sent as empty strings.
  test::ScopedEnv unset("VESK_ASKPASS_HOST", nullptr);
  expectCases({{{"askpass"}, R"({"args":{"host":"","prompt":""},"cmd":"askpass"})"}}, environment(calls));
}

// The port is sent as a JSON number, so "abc" and "80.5" are refused before anything is sent. The
// folder goes out as typed: "~/project" is not expanded with the local home.
TEST(AgentCommands, Remote) {
  const std::string usage =
      "refused: usage: vesk remote [connect <host> [<folder>] | disconnect <host> | ports | forward <port>]";
  Calls calls;
  expectCases(
      {
          {{"remote"}, R"({"args":{},"cmd":"remote.list"})"},
          {{"remote", "connect", "gpu"}, R"({"args":{"host":"gpu"},"cmd":"remote.connect"})"},
          {{"remote", "connect", "gpu", "~/project"}, R"({"args":{"folder":"~/project","host":"gpu"},"cmd":"remote.connect"})"},
          {{"remote", "disconnect", "gpu"}, R"({"args":{"host":"gpu"},"cmd":"remote.disconnect"})"},
          {{"remote", "ports"}, R"({"args":{},"cmd":"remote.ports"})"},
          {{"remote", "forward", "3000"}, R"({"args":{"port":3000},"cmd":"remote.forward"})"},
          {{"remote", "forward", "abc"}, usage},
          {{"remote", "forward", "80.5"}, usage},
          {{"remote", "forward"}, usage},
          {{"remote", "ports", "now"}, usage},
          {{"remote", "connect"}, usage},
          {{"remote", "connect", "a", "b", "c"}, usage},
          {{"remote", "disconnect"}, usage},
          {{"remote", "list"}, usage},
      },
      environment(calls));
}

}  // namespace
}  // namespace agent_commands_test
}  // namespace vesk::CLIParser
