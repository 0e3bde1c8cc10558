/*
 * Checks the text shown for an agent's tool calls: a sentence with the files changed, the files
 * named in a patch, and a single display line cut from longer text. Each test runs a table of
 * inputs through static functions of AgentHookEvent, with no state carried between rows, so a new
 * rule can be covered by adding a row.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "VeskCore/agents/agent_hook_event.h"
#include "support/json_print.h"

namespace vesk {
namespace tool_activity_test {
namespace {

using Activity = AgentHookEvent::Activity;
using Strings = std::vector<std::string>;

// The decoded value is used unchecked, so a row's literal has to be valid JSON holding an object.
JSONValue::Object input(const char* json) { return JSONValue::decode(json)->objectValue(); }

std::string repeated(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// The first key present decides, even with a wrong type: a `file_path` of 3 gives "Edited a file"
// though `path` holds a name. Edits and writes list their path as given, while reads name the file
// in the sentence but list none. Leading line breaks in a command are skipped, but a first line of
// spaces gives "Ran a command", not the line after it.
TEST(ToolActivity, SentencesAndFiles) {
  struct Case {
    std::optional<std::string> tool;
    const char* input;
    // The sentence comes first, then the files. A missing or empty tool name gives no sentence,
    // while an unknown tool is named as it stands.
    Activity expected;
  } cases[] = {
      {"Edit", R"({"file_path":"/src/app/main.c"})", {"Edited main.c", {"/src/app/main.c"}}},
      {"Edit", R"({"file_path":3,"path":"/src/a.c"})", {"Edited a file", {}}},
      {"edit_file", R"({"path":"src/a.c"})", {"Edited a.c", {"src/a.c"}}},
      {"NotebookEdit", R"({"notebook_path":"/n/sales.ipynb"})", {"Edited sales.ipynb", {"/n/sales.ipynb"}}},
      {"MULTIEDIT", R"({})", {"Edited a file", {}}},
      {"Write", R"({"file_path":"/x/notes.md"})", {"Wrote notes.md", {"/x/notes.md"}}},
      {"create_file", R"({"path":"dir/"})", {"Wrote dir", {"dir/"}}},
      {"Read", R"({"file_path":"/r/README.md"})", {"Read README.md", {}}},
      {"view", R"({})", {"Read a file", {}}},
      {"Bash", R"({"command":"\ngit status\nls"})", {"Ran git status", {}}},
      {"Bash", R"({"command":"   \nls"})", {"Ran a command", {}}},
      {"Bash", R"({"command":["ls"],"cmd":"ls"})", {"Ran a command", {}}},
      {"run_command", R"({"cmd":"\tmake all\t"})", {"Ran make all", {}}},
      {"execute", R"({"command":"a\r\nb"})", {"Ran a", {}}},
      {"shell", R"({"command":"one\u0085two"})", {"Ran one", {}}},
      {"Glob", R"({"pattern":"*.c"})", {"Searched the project", {}}},
      {"file_search", R"({})", {"Searched the project", {}}},
      {"WebFetch", R"({})", {"Looked something up online", {}}},
      {"Agent", R"({})", {"Started a helper", {}}},
      {"mcp__Tracker__Open", R"({"file_path":"/a"})", {"Used mcp__Tracker__Open", {}}},
      {"", R"({"file_path":"/a"})", {std::nullopt, {}}},
      {std::nullopt, R"({})", {std::nullopt, {}}},
      {"apply_patch", R"({"command":"*** Add File: a.txt\n*** Update File: src/b.txt\n"})",
       {"Edited a.txt and 1 more", {"a.txt", "src/b.txt"}}},
      {"apply_patch", R"({"patch":"*** Delete File: gone.txt"})", {"Edited gone.txt", {"gone.txt"}}},
      {"apply_patch", R"({"command":["apply_patch"],"patch":"*** Add File: a.txt"})", {"Edited a file", {}}},
      {"apply_patch", R"({})", {"Edited a file", {}}},
  };
  for (const auto& c : cases) {
    auto object = input(c.input);
    EXPECT_EQ(AgentHookEvent::describe(c.tool, &object), c.expected) << c.tool.value_or("<none>") << " " << c.input;
  }
  // Null input reads like an empty object.
  EXPECT_EQ(AgentHookEvent::describe("Edit", nullptr), (Activity{"Edited a file", {}}));
}

TEST(ToolActivity, CommandLinesAreCutAtSixtyCharacters) {
  auto ran = [](const std::string& command) {
    JSONValue::Object object{{"command", command}};
    return *AgentHookEvent::describe("Bash", &object).sentence;
  };
  // The ellipsis counts towards the limit: 60 characters pass whole, 61 become 59 and "…".
  std::string sixty = repeated("x", 60);
  EXPECT_EQ(ran(sixty), "Ran " + sixty);
  EXPECT_EQ(ran(sixty + "y"), "Ran " + repeated("x", 59) + "…");
  // Characters, not bytes: "é" written as e and a combining accent is one character.
  std::string accented = repeated("e\u0301", 60);
  EXPECT_EQ(ran(accented), "Ran " + accented);
  EXPECT_EQ(ran(accented + "z"), "Ran " + repeated("e\u0301", 59) + "…");
  std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";  // one character of 18 bytes
  // The cut falls after 59 × 18 = 1062 bytes, between two families and not inside a joined one.
  EXPECT_EQ(ran(repeated(family, 61)), "Ran " + repeated(family, 59) + "…");
}

// A header counts only at the very start of a line and with a space after its colon. Names are
// trimmed, "\r" included, but keep inner spaces; blank ones are dropped. A repeated file is listed
// once, and a move adds the new name after the old.
TEST(ToolActivity, PatchFiles) {
  struct Case {
    std::string patch;
    Strings files;
  } cases[] = {
      {"*** Begin Patch\n*** Update File: a.c\n@@\n*** Update File: a.c\n*** End Patch", {"a.c"}},
      {"*** Update File: old.c\n*** Move to: new.c\n", {"old.c", "new.c"}},
      {"*** Add File: \n*** Add File:    \t\n", {}},
      {"  *** Add File: indented.c\nx *** Add File: inside.c", {}},
      {"*** Add File:   spaced name.c  \r\n*** Delete File: /abs/d.c", {"spaced name.c", "/abs/d.c"}},
      {"*** Add File:no-space.c", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(AgentHookEvent::patchFiles(c.patch), c.files) << c.patch;
}

// Form feed, vertical tab and U+2028 or U+2029 end a line just as "\n" does, and wide or no-break
// spaces are trimmed from its ends. The limit is 140 characters, not bytes: 141 of the two-byte
// "ü" become 139 and "…".
TEST(ToolActivity, DisplayLines) {
  struct Case {
    std::optional<std::string> text;
    std::optional<std::string> line;
  } cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"\n\n", std::nullopt},
      {"   \nwords", std::nullopt},
      {"\u00A0\u3000hello\u2003", "hello"},
      {"\n\n  first  \nsecond", "first"},
      {"one\u2029two", "one"},
      {"one\u2028two", "one"},
      {"a\fb\vc", "a"},
      {repeated("m", 140), repeated("m", 140)},
      {repeated("m", 141), repeated("m", 139) + "…"},
      {repeated("ü", 141), repeated("ü", 139) + "…"},
      {repeated("ü", 140), repeated("ü", 140)},
  };
  for (const auto& c : cases) {
    // Prompts and snippets share one table, so a change to the line rules of one must be made to
    // the other.
    EXPECT_EQ(AgentHookEvent::promptLine(c.text), c.line) << c.text.value_or("<none>");
    EXPECT_EQ(AgentHookEvent::snippet(c.text), c.line);
  }
}

}  // namespace
}  // namespace tool_activity_test
}  // namespace vesk
