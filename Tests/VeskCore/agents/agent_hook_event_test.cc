// Hook payload readers beyond the sample files: turn texts, the SDK test and
// payloads that must never crash a reader.
#include <gtest/gtest.h>

#include "VeskCore/agents/agent_hook_event.h"

namespace vesk {
namespace {

TEST(AgentHookEvent, TurnRawValues) {
  EXPECT_EQ(AgentHookEvent::rawValue(AgentHookEvent::Turn::start), "start");
  EXPECT_EQ(AgentHookEvent::rawValue(AgentHookEvent::Turn::end), "end");
  EXPECT_EQ(AgentHookEvent::turnFromRawValue("end"), AgentHookEvent::Turn::end);
  for (const char* text : {"", "Start", "ended", " end"}) EXPECT_EQ(AgentHookEvent::turnFromRawValue(text), std::nullopt);
}

TEST(AgentHookEvent, ClaudeSDKEntryPoints) {
  struct Case {
    std::optional<std::string> entrypoint;
    bool sdk;
  } cases[] = {{std::nullopt, false}, {"sdk-ts", true}, {"sdk", true}, {"cli", false}, {"", false}, {"SDK-py", false}};
  for (const auto& c : cases) EXPECT_EQ(AgentHookEvent::isOneShotClaude(c.entrypoint), c.sdk) << c.entrypoint.value_or("-");
}

TEST(AgentHookEvent, HostilePayloadsGiveNoEvent) {
  std::string deep(100000, '[');
  std::string deepObject;
  for (int i = 0; i < 5000; ++i) deepObject += "{\"a\":";
  const std::string payloads[] = {deep, deepObject, std::string("\0\0\0", 3), "\xff\xfe{}", "{\"hook_event_name\":\"Stop\"",
                                  "true", "\"SessionStart\"", "12"};
  for (const auto& payload : payloads) {
    EXPECT_EQ(AgentHookEvent::parseClaude(payload), std::nullopt);
    EXPECT_EQ(AgentHookEvent::parseCodex(payload), std::nullopt);
    EXPECT_EQ(AgentHookEvent::parseGrok(payload), std::nullopt);
  }
}

TEST(AgentHookEvent, ToolUseFilesJoinTheWorkingFolder) {
  auto files = [](const char* payload) { return AgentHookEvent::parseClaude(payload)->files; };
  using Strings = std::vector<std::string>;
  EXPECT_EQ(files(R"({"hook_event_name":"PostToolUse","tool_name":"Edit","tool_input":{"file_path":"a/b.c"},"cwd":"/w"})"),
            Strings({"/w/a/b.c"}));
  EXPECT_EQ(files(R"({"hook_event_name":"PostToolUse","tool_name":"Edit","tool_input":{"file_path":"b.c"},"cwd":"/w/"})"),
            Strings({"/w/b.c"}));
  EXPECT_EQ(files(R"({"hook_event_name":"PostToolUse","tool_name":"Edit","tool_input":{"file_path":"/x/b.c"},"cwd":"/w"})"),
            Strings({"/x/b.c"}));
  EXPECT_EQ(files(R"({"hook_event_name":"PostToolUse","tool_name":"Edit","tool_input":{"file_path":"b.c"},"cwd":7})"),
            Strings({"b.c"}));
  EXPECT_EQ(files(R"({"hook_event_name":"PostToolUse","tool_name":"Edit","tool_input":{"file_path":"b.c"},"cwd":""})"),
            Strings({"b.c"}));
}

}  // namespace
}  // namespace vesk
