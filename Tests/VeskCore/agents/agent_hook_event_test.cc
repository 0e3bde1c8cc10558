// Hook payload readers beyond the sample files: turn texts, the SDK test and
// payloads that must never crash a reader.
#include <gtest/gtest.h>

#include "VeskCore/agents/agent_hook_event.h"

namespace vesk {
namespace agent_hook_event_test {
namespace {

TEST(AgentHookEvent, TurnRawValues) {
  EXPECT_EQ(AgentHookEvent::rawValue(AgentHookEvent::Turn::start), "start");
  EXPECT_EQ(AgentHookEvent::rawValue(AgentHookEvent::Turn::end), "end");
  EXPECT_EQ(AgentHookEvent::turnFromRawValue("end"), AgentHookEvent::Turn::end);
  // Raw values are matched whole, with no trimming or change of case.
  for (const char* text : {"", "Start", "ended", " end"}) EXPECT_EQ(AgentHookEvent::turnFromRawValue(text), std::nullopt);
}

// The entry point is tested by its beginning, in lower case: "sdk" and "sdk-ts" count, "SDK-py"
// doesn't. A missing value and an empty one are both false, and the failure text shows a missing
// one as "-".
TEST(AgentHookEvent, ClaudeSDKEntryPoints) {
  struct Case {
    std::optional<std::string> entrypoint;
    bool sdk;
  } cases[] = {{std::nullopt, false}, {"sdk-ts", true}, {"sdk", true}, {"cli", false}, {"", false}, {"SDK-py", false}};
  for (const auto& c : cases) EXPECT_EQ(AgentHookEvent::isOneShotClaude(c.entrypoint), c.sdk) << c.entrypoint.value_or("-");
}

TEST(AgentHookEvent, HostilePayloadsGiveNoEvent) {
  // A reader that calls itself for each level without a limit could run out of stack on this much
  // nesting.
  std::string deep(100000, '[');
  // The same for nested objects, which begin like a real payload and so get past a check of the
  // first character alone.
  std::string deepObject;
  for (int i = 0; i < 5000; ++i) deepObject += "{\"a\":";
  // The length is given for the zero bytes because a string made from the literal alone would end
  // at the first one. The last three rows are valid JSON but not objects, which must give no event
  // either.
  const std::string payloads[] = {deep, deepObject, std::string("\0\0\0", 3), "\xff\xfe{}", "{\"hook_event_name\":\"Stop\"",
                                  "true", "\"SessionStart\"", "12"};
  for (const auto& payload : payloads) {
    EXPECT_EQ(AgentHookEvent::parseClaude(payload), std::nullopt);
    EXPECT_EQ(AgentHookEvent::parseCodex(payload), std::nullopt);
    EXPECT_EQ(AgentHookEvent::parseGrok(payload), std::nullopt);
  }
}

// A payload with a lone surrogate escape (a string a JavaScript agent cut
// between the halves of a pair) or bytes that aren't UTF-8 still gives its
// event: what can't be read becomes U+FFFD, the rest is read as written.
TEST(AgentHookEvent, PayloadsWithBrokenTextStillGiveTheirEvent) {
  using Parse = std::optional<AgentHookEvent> (*)(std::string_view);
  // U+FFFD as its three UTF-8 bytes.
  const std::string replacement = "\xEF\xBF\xBD";
  struct Case {
    const char* name;
    // A plain function pointer, so that one table can drive the readers of all three agents.
    Parse parse;
    std::string payload;
    std::optional<std::string> state;
    std::optional<std::string> message;
  } cases[] = {
      {"LoneHighSurrogateInAnUnusedField", &AgentHookEvent::parseClaude,
       R"({"hook_event_name":"Notification","transcript_path":"/t/\ud83d","message":"Allow rm?"})", "needs-input",
       "Allow rm?"},
      {"LoneLowSurrogateInAnUnusedField", &AgentHookEvent::parseClaude,
       R"({"hook_event_name":"Notification","x":["\ude00"],"message":"Allow rm?"})", "needs-input", "Allow rm?"},
      {"BytesNotUTF8InAnUnusedField", &AgentHookEvent::parseClaude,
       "{\"hook_event_name\":\"Notification\",\"transcript_path\":\"/t/\xff\xfe\",\"message\":\"Allow rm?\"}",
       "needs-input", "Allow rm?"},
      {"LoneSurrogateInTheMessage", &AgentHookEvent::parseClaude,
       R"({"hook_event_name":"Stop","last_assistant_message":"All done \ud83d"})", "done", "All done " + replacement},
      {"HighSurrogateBeforeAnotherEscape", &AgentHookEvent::parseClaude,
       R"({"hook_event_name":"Stop","last_assistant_message":"a\ud83d\u0041"})", "done", "a" + replacement + "A"},
      {"PairKeptBesideABrokenField", &AgentHookEvent::parseClaude,
       R"({"hook_event_name":"Stop","x":"\udc00","last_assistant_message":"ok \ud83d\ude00"})", "done",
       "ok \xF0\x9F\x98\x80"},
      {"EscapedBackslashBeforeU", &AgentHookEvent::parseClaude,
       "{\"hook_event_name\":\"Stop\",\"x\":\"\xff\",\"last_assistant_message\":\"a\\\\ud83d\"}", "done",
       "a\\ud83d"},
      {"EscapedQuoteBeforeASurrogate", &AgentHookEvent::parseClaude,
       R"({"hook_event_name":"Stop","x":"\"\ud83d","last_assistant_message":"fine"})", "done", "fine"},
      {"Codex", &AgentHookEvent::parseCodex,
       R"({"type":"agent-turn-complete","thread-id":"t","input-messages":["\ud83d"],"last-assistant-message":"Done"})",
       "done", "Done"},
      {"Grok", &AgentHookEvent::parseGrok,
       "{\"hook_event_name\":\"StopFailure\",\"cwd\":\"/\xc0\",\"error\":\"Rate limited\"}", "done", "Rate limited"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto event = c.parse(c.payload);
    // Ends the whole test at the first row without an event, since the checks below read through
    // the optional.
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(event->state, c.state);
    EXPECT_EQ(event->message, c.message);
  }
}

// Whether a payload can be read at all, broken text repaired: a hook tells
// the person when it can keep nothing.
TEST(AgentHookEvent, ReadablePayloads) {
  // Repair reaches the text inside strings, not the structure: a bad byte within quotes is
  // readable, but one before the opening brace, or a missing closing brace, is not. A bare number
  // is valid JSON and still unreadable as a payload, which has to be an object.
  struct Case {
    std::string payload;
    bool readable;
  } cases[] = {
      {R"({"hook_event_name":"Stop"})", true},
      {R"({"x":"\ud83d"})", true},
      {"{\"x\":\"\xff\"}", true},
      {"not json", false},
      {"12", false},
      {"\xff{}", false},
      {R"({"x":"\ud83d")", false},
      {std::string(100000, '['), false},
  };
  // Cut to 40 characters so that a failure on the row of 100000 brackets doesn't flood the log.
  for (const auto& c : cases) EXPECT_EQ(AgentHookEvent::isReadable(c.payload), c.readable) << c.payload.substr(0, 40);
}

TEST(AgentHookEvent, ToolUseFilesJoinTheWorkingFolder) {
  // Reads through the optional directly, so each payload passed here must be one that gives an
  // event.
  auto files = [](const char* payload) { return AgentHookEvent::parseClaude(payload)->files; };
  using Strings = std::vector<std::string>;
  EXPECT_EQ(files(R"({"hook_event_name":"PostToolUse","tool_name":"Edit","tool_input":{"file_path":"a/b.c"},"cwd":"/w"})"),
            Strings({"/w/a/b.c"}));
  // A working folder that already ends in a slash gets no second one.
  EXPECT_EQ(files(R"({"hook_event_name":"PostToolUse","tool_name":"Edit","tool_input":{"file_path":"b.c"},"cwd":"/w/"})"),
            Strings({"/w/b.c"}));
  // An absolute file path is kept, and the working folder is ignored.
  EXPECT_EQ(files(R"({"hook_event_name":"PostToolUse","tool_name":"Edit","tool_input":{"file_path":"/x/b.c"},"cwd":"/w"})"),
            Strings({"/x/b.c"}));
  // A working folder that isn't a string counts as missing: the path stays relative and the event
  // is still given.
  EXPECT_EQ(files(R"({"hook_event_name":"PostToolUse","tool_name":"Edit","tool_input":{"file_path":"b.c"},"cwd":7})"),
            Strings({"b.c"}));
  // An empty working folder must not add a slash, which would turn "b.c" into the absolute "/b.c".
  EXPECT_EQ(files(R"({"hook_event_name":"PostToolUse","tool_name":"Edit","tool_input":{"file_path":"b.c"},"cwd":""})"),
            Strings({"b.c"}));
}

}  // namespace
}  // namespace agent_hook_event_test
}  // namespace vesk
