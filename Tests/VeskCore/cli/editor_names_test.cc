/*
 * Checks how commands() turns the name a program was started under, with the words after it, into
 * exact command lines, and which names give no value at all.
 */
#include <gtest/gtest.h>

#include "VeskCore/cli/editor_names.h"

namespace vesk::EditorNames {
namespace editor_names_test {
namespace {

using Lines = std::vector<std::vector<std::string>>;

// A "+12" before a file becomes the suffix ":12", while "+0" adds none and a "+5" after the file
// is dropped.
TEST(EditorNames, AliasWordsBecomeOpenCommands) {
  struct Case {
    std::string invokedAs;
    std::vector<std::string> words;
    Lines expected;
  } cases[] = {
      {"/usr/local/bin/vesk-edit", {"+12", "notes.txt"}, {{"open", "notes.txt:12", "--wait"}}},
      {"vesk-edit", {"a.txt", "b.txt"}, {{"open", "a.txt", "--wait"}, {"open", "b.txt", "--wait"}}},
      {"vesk-edit", {"+0", "f"}, {{"open", "f", "--wait"}}},
      {"vesk-edit", {"+5", "-n", "f"}, {{"open", "f:5", "--wait"}}},
      {"vesk-edit", {"f", "+5"}, {{"open", "f", "--wait"}}},
      {"vesk-edit", {"+x", "+", "-"}, {}},
      {"vesk-open", {"f", "0", "7"}, {{"open", "f:7", "--front"}}},
      {"vesk-open", {"f", "x", "3"}, {{"open", "f:3", "--front"}}},
      {"vesk-open", {"f", "1", "2", "3"}, {{"open", "f:1:2", "--front"}}},
      {"vesk-open", {"-a"}, {}},
  };
  for (const auto& c : cases) {
    auto got = commands(c.invokedAs, c.words);
    // Guards the dereference below. An empty list passes here, since only nullopt is false: the
    // name was an alias, but no word gave a file.
    ASSERT_TRUE(got) << c.invokedAs;
    EXPECT_EQ(*got, c.expected) << c.invokedAs << " " << testing::PrintToString(c.words);
  }
}

TEST(EditorNames, OtherNamesAreNoAlias) {
  for (const char* name : {"vesk", "/bin/vesk", "VESK-EDIT", "vesk-edit2", ""}) {
    EXPECT_EQ(commands(name, {"f"}), std::nullopt) << name;
  }
}

}  // namespace
}  // namespace editor_names_test
}  // namespace vesk::EditorNames
