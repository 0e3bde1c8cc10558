// `vesk hook <agent>` run as an agent's hook configuration runs it: the
// payload on standard input (or as a word, as Codex's notify line passes it),
// against a stand-in app, without an app, and outside the app's terminals.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

// g++ 12 wrongly sees the variant inside JSONValue as maybe uninitialized in object literals.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <sys/stat.h>

#include "VeskCore/agents/agent_catalog.h"
#include "VeskCore/cli/process_ancestors.h"
#include "support/lacking.h"
#include "support/hook_fixtures.h"
#include "support/json_print.h"
#include "support/program_run.h"
#include "support/stand_in_app.h"
#include "support/temp_dir.h"

namespace vesk::test {
namespace agent_hook_test {
namespace {

constexpr const char* kItem = "i-ab12cd";

class HookRun {
 public:
  ProgramResult vesk(const std::vector<std::string>& args, std::string input,
                     std::optional<std::string> item = std::string(kItem)) {
    return runProgram(builtProgram("vesk"), args, options(std::move(input), std::move(item)));
  }

  ProgramOptions options(std::string input, std::optional<std::string> item) const {
    ProgramOptions options;
    options.env = {{"VESK_SOCKET", socket()},
                   {"VESK_HOME", (dir / "support").string()},
                   {"VESK_ITEM_ID", std::move(item)},
                   {"CLAUDE_CODE_ENTRYPOINT", std::nullopt},
                   {"VESK_SERVER_HELPER", std::nullopt},
                   {"HOOK_TEST_VESK", builtProgram("vesk").string()}};
    options.input = std::move(input);
    options.directory = dir.path();
    options.timeout = std::chrono::seconds(20);
    return options;
  }

  std::string socket() const { return (dir / "app.sock").string(); }
  std::filesystem::path statusFile() const { return dir / "support" / "agent-status" / (std::string(kItem) + ".json"); }

  TempDir dir;
};

// Hooks that run under a one-shot agent are dropped, so these tests cannot run under one.
bool underOneShotAgent() { return AgentCatalog::isOneShotRun(processAncestors()); }

class HookSample : public ::testing::TestWithParam<HookFixture>, protected HookRun {};

TEST_P(HookSample, SendsItsNotifyLine) {
  if (underOneShotAgent()) VESK_SKIP_LACKING(::vesk::test::Lacking::agentFreeRun) << "a one-shot agent run is among this test\'s ancestors";
  const auto& sample = GetParam();
  StandInApp app(socket());
  // Codex's notify line hands the payload over as a word.
  bool asWord = sample.agent == "codex" && sample.name.starts_with("notify-");
  std::vector<std::string> args = {"hook", sample.agent};
  if (asWord) args.push_back(sample.payload);
  auto r = vesk(args, asWord ? std::string() : sample.payload);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "");
  // A payload that isn't a JSON object is a lost event, said on standard error.
  const auto read = JSONValue::decode(sample.payload);
  const bool object = read && read->kind() == JSONValue::Kind::object;
  EXPECT_EQ(r.err, object ? "" : "The agent's event was lost: its payload isn't a JSON object vesk can read.\n");
  auto requests = app.requests();
  if (sample.expected.isNull()) {
    EXPECT_TRUE(app.lines().empty()) << app.lines().front();
    return;
  }
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].cmd, "notify");
  auto expected = sample.expected.objectValue();
  expected.emplace("item", kItem);
  EXPECT_EQ(JSONValue(requests[0].args), JSONValue(expected));
}

INSTANTIATE_TEST_SUITE_P(Samples, HookSample, ::testing::ValuesIn(hookFixtures()),
                         [](const auto& sample) { return fixtureTestName(sample.param); });

class Hook : public ::testing::Test, protected HookRun {};

TEST_F(Hook, WithoutAnAppTheItemsRecordIsKept) {
  if (underOneShotAgent()) VESK_SKIP_LACKING(::vesk::test::Lacking::agentFreeRun) << "a one-shot agent run is among this test\'s ancestors";
  auto record = [&] {
    auto value = JSONValue::decode(readFile(statusFile()));
    return value ? *value : JSONValue();
  };
  auto r = vesk({"hook", "claude"}, R"({"hook_event_name":"UserPromptSubmit","session_id":"s","prompt":"go"})");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out + r.err, "");
  auto working = record();
  EXPECT_EQ(*working["state"], JSONValue("working"));
  EXPECT_EQ(working["message"], nullptr);
  EXPECT_EQ(*working["unseen"], JSONValue(false));
  EXPECT_EQ(*working["heard"], JSONValue(false));
  ASSERT_TRUE(working["since"] && working["at"]);
  EXPECT_EQ(working["since"]->numberValue(), working["at"]->numberValue());

  // A second working event keeps when the stretch began.
  r = vesk({"hook", "codex"}, R"({"hook_event_name":"PostToolUse","tool_name":"shell","tool_input":{"command":"ls"}})");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(record()["since"]->numberValue(), working["since"]->numberValue());

  // An event that names only the session changes nothing.
  auto before = readFile(statusFile());
  r = vesk({"hook", "claude"}, R"({"hook_event_name":"PreCompact","session_id":"s"})");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(readFile(statusFile()), before);

  r = vesk({"hook", "grok"}, R"({"hook_event_name":"Notification","notification_type":"permission_prompt","message":"Allow npm install?"})");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out + r.err, "");
  auto asking = record();
  EXPECT_EQ(*asking["state"], JSONValue("needs-input"));
  EXPECT_EQ(*asking["message"], JSONValue("Allow npm install?"));
  EXPECT_EQ(*asking["unseen"], JSONValue(true));
  EXPECT_EQ(asking["since"], nullptr);
  struct stat st;
  ASSERT_EQ(::stat(statusFile().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(Hook, OutsideTheAppsTerminalsNothingHappens) {
  const std::string stop = R"({"hook_event_name":"Stop","session_id":"s"})";
  {
    StandInApp app(socket());
    for (const char* agent : {"claude", "codex", "grok"}) {
      auto r = vesk({"hook", agent}, stop, std::nullopt);
      EXPECT_EQ(r.exitCode, 0) << agent;
      EXPECT_EQ(r.out + r.err, "") << agent;
    }
    EXPECT_TRUE(app.lines().empty());
  }
  // Without the app as well: no status record either.
  auto r = vesk({"hook", "claude"}, stop, std::nullopt);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out + r.err, "");
  EXPECT_FALSE(std::filesystem::exists(dir / "support" / "agent-status"));
}

TEST_F(Hook, UsageAndRefusedAnswers) {
  auto usage = vesk({"hook", "aider"}, "{}");
  EXPECT_EQ(usage.exitCode, 2);
  EXPECT_EQ(usage.err, "usage: vesk hook claude|codex|grok [payload]   (reads the payload from stdin)\n");
  // The app may refuse an event; the agent's hook still succeeds quietly.
  StandInApp app(socket(), [](const std::string& line) { return StandInApp::errorLine(line, "No item i-ab12cd"); });
  auto refused = vesk({"hook", "claude"}, R"({"hook_event_name":"SessionStart"})");
  EXPECT_EQ(refused.exitCode, 0);
  EXPECT_EQ(refused.out + refused.err, "");
  EXPECT_EQ(app.lines().size(), 1u);
}

TEST_F(Hook, HooksPrintsAnAgentsConfiguration) {
  auto r = vesk({"hooks", "codex"}, "");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, *AgentCatalog::profile("codex")->hookExample + "\n");
  EXPECT_THAT(r.out, ::testing::HasSubstr("notify = [\"vesk\", \"hook\", \"codex\"]\n"));
}

TEST_F(Hook, ClaudeSDKRunsAreNotReported) {
  if (underOneShotAgent()) VESK_SKIP_LACKING(::vesk::test::Lacking::agentFreeRun) << "a one-shot agent run is among this test\'s ancestors";
  StandInApp app(socket());
  const std::string stop = R"({"hook_event_name":"Stop","session_id":"s"})";
  auto sdk = options(stop, std::string(kItem));
  sdk.env["CLAUDE_CODE_ENTRYPOINT"] = "sdk-py";
  EXPECT_EQ(runProgram(builtProgram("vesk"), {"hook", "claude"}, sdk).exitCode, 0);
  EXPECT_TRUE(app.lines().empty());
  auto cli = options(stop, std::string(kItem));
  cli.env["CLAUDE_CODE_ENTRYPOINT"] = "cli";
  EXPECT_EQ(runProgram(builtProgram("vesk"), {"hook", "claude"}, cli).exitCode, 0);
  EXPECT_EQ(app.lines().size(), 1u);
}

// The agent's own process is found among the real ancestors of the hook.
TEST_F(Hook, OneShotAgentRunsAreNotReported) {
  if (underOneShotAgent()) VESK_SKIP_LACKING(::vesk::test::Lacking::agentFreeRun) << "a one-shot agent run is among this test\'s ancestors";
  StandInApp app(socket());
  // A stand-in agent program named claude that runs its hook as a child (the
  // second command keeps the shell from replacing itself with vesk).
  auto agent = dir.write("bin/claude", "#!/bin/sh\n\"$HOOK_TEST_VESK\" hook claude\nexit $?\n");
  std::filesystem::permissions(agent, std::filesystem::perms::owner_all);
  const std::string stop = R"({"hook_event_name":"Stop","session_id":"s"})";
  auto oneShot = runProgram(agent, {"-p", "summarise the diff"}, options(stop, std::string(kItem)));
  EXPECT_EQ(oneShot.exitCode, 0) << oneShot.err;
  EXPECT_TRUE(app.lines().empty());
  auto interactive = runProgram(agent, {"--resume"}, options(stop, std::string(kItem)));
  EXPECT_EQ(interactive.exitCode, 0) << interactive.err;
  ASSERT_EQ(app.requests().size(), 1u);
  EXPECT_EQ(app.requests()[0].cmd, "notify");
}

}  // namespace
}  // namespace agent_hook_test
}  // namespace vesk::test
