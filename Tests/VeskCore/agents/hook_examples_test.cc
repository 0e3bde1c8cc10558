/*
 * Pins the hook configuration texts of AgentGuide exactly in size and, for two of them, at their
 * edges, so an edit to a text must change the numbers here too.
 */
#include "VeskCore/agents/hook_examples.h"

#include <algorithm>

#include <gtest/gtest.h>

namespace vesk {
namespace hook_examples_test {
namespace {

// Counts newlines plus one for the unterminated last line: "a\nb" has one newline and gives 2.
std::size_t lineCount(const std::string& text) { return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1; }

TEST(HookExamples, SizesAndShape) {
  struct Case {
    const std::string& text;
    std::size_t lines, characters;
  } cases[] = {
      {AgentGuide::claudeHooks(), 11, 760},
      {AgentGuide::codexHooks(), 23, 526},
      {AgentGuide::grokHooks(), 12, 728},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lineCount(c.text), c.lines) << c.text;
    EXPECT_EQ(c.text.size(), c.characters) << c.text;
    // A final newline would make lineCount one too high.
    EXPECT_NE(c.text.back(), '\n');
  }
}

TEST(HookExamples, ClaudeText) {
  // Running on into the second key also pins the order of events and the comma between them.
  EXPECT_TRUE(AgentGuide::claudeHooks().starts_with(
            "{\n  \"hooks\": {\n    \"SessionStart\": [{ \"hooks\": [{ \"type\": \"command\", \"async\": true, \"command\": "
            "\"vesk hook claude\" }] }],\n    \"UserPromptSubmit\": "));
  EXPECT_TRUE(AgentGuide::claudeHooks().ends_with("\"StopFailure\": [{ \"hooks\": [{ \"type\": \"command\", \"async\": "
                                                  "true, \"command\": \"vesk hook claude\" }] }]\n  }\n}"));
  EXPECT_TRUE(AgentGuide::codexHooks().ends_with(
      "\n\n[[hooks.PermissionRequest]]\n[[hooks.PermissionRequest.hooks]]\ntype = \"command\"\ncommand = \"vesk hook codex\""));
}

}  // namespace
}  // namespace hook_examples_test
}  // namespace vesk
