/*
 * Pins down the text that an agent in a terminal is given for file paths, line ranges, quotations
 * and pastes, and which file names count as pictures. The tests walk tables of cases and stream a
 * row's name or path into the expectation, so a failure tells which row broke. Strings are
 * compared whole, trailing spaces and line ends included. No test leaves state behind for another.
 */
#include "VeskCore/agents/agent_reference.h"

#include <gtest/gtest.h>

namespace vesk {
namespace agent_reference_test {
namespace {

using AgentReference::bracketedPaste;
using AgentReference::display;
using AgentReference::quotation;

// The folder is cut off only at a slash, so /w/app does not claim /w/application/a.ts. In the last
// row the path spells é as e plus a combining accent and the folder as one code point; a plain
// byte comparison of the prefix would not match them.
TEST(AgentReference, ThePathAsTheAgentSeesIt) {
  struct Case {
    const char* name;
    std::string path;
    std::optional<std::string> cwd;
    std::string shown;
  } cases[] = {
      {"inside the folder", "/w/app/src/a.ts", "/w/app", "src/a.ts"},
      {"folder with its slash", "/w/app/src/a.ts", "/w/app/", "src/a.ts"},
      {"a folder that only starts alike", "/w/application/a.ts", "/w/app", "/w/application/a.ts"},
      {"no folder", "/w/app/src/a.ts", std::nullopt, "/w/app/src/a.ts"},
      {"the folder's other spelling", "/w/cafe\u0301/a.ts", "/w/caf\u00e9", "a.ts"},
  };
  for (const auto& c : cases) EXPECT_EQ(display(c.path, c.cwd), c.shown) << c.name;
}

TEST(AgentReference, MentionsInEachAgentsForm) {
  const std::optional<std::string> cwd = "/w/app";
  struct Case {
    const char* name;
    std::string path;
    // Counted from 0, while the text counts from 1: 9 to 11 is written 10-12. Equal ends give one
    // line, and a last line without a first is ignored.
    std::optional<int> first, last;
    AgentIdentity agent;
    std::string text;
  } cases[] = {
      {"other, one line", "/w/app/a.ts", 9, 9, AgentIdentity::other(), "a.ts:10 "},
      {"other, a range", "/w/app/a.ts", 9, 11, AgentIdentity::other(), "a.ts:10-12 "},
      {"other, no line", "/w/app/a.ts", std::nullopt, 11, AgentIdentity::other(), "a.ts "},
      {"other, a space", "/w/app/my file.ts", 0, std::nullopt, AgentIdentity::other(), "\"my file.ts:1\" "},
      {"claude", "/w/app/a.ts", 9, 11, AgentIdentity::claude(), "@a.ts#L10-12 "},
      {"codex", "/w/app/a.ts", 9, 11, AgentIdentity::codex(), "a.ts:10-12 "},
      {"grok", "/w/other/a.ts", 9, std::nullopt, AgentIdentity::grok(), "@/w/other/a.ts:10 "},
  };
  for (const auto& c : cases) EXPECT_EQ(AgentReference::text(c.path, cwd, c.first, c.last, c.agent), c.text) << c.name;
  // The program is known by the last part of its path. A tool that is no built-in agent gives
  // other(), even when the third argument names it.
  EXPECT_EQ(AgentReference::agent({"/usr/local/bin/codex"}, std::nullopt, {}), AgentIdentity::codex());
  EXPECT_EQ(AgentReference::agent({"mytool"}, std::nullopt, {"mytool"}), AgentIdentity::other());
}

// Blanks are trimmed from the text as a whole, not from each line, so the second line of code
// keeps its indent. Text with nothing left still gives one empty quoted line.
TEST(AgentReference, Quotations) {
  struct Case {
    const char* name;
    std::string text;
    std::string quoted;
  } cases[] = {
      {"empty", "", "\nFrom a.ts:\n> \n"},
      {"blank", " \n\t\u3000", "\nFrom a.ts:\n> \n"},
      {"trimmed at both ends, blank lines kept", "\n  let a = 1\n\n  let b = 2\n\n", "\nFrom a.ts:\n> let a = 1\n> \n>   let b = 2\n"},
      {"CR LF makes two breaks", "a\r\nb", "\nFrom a.ts:\n> a\n> \n> b\n"},
      {"every kind of break", "a\vb\fc\rd\u0085e\u2028f\u2029g", "\nFrom a.ts:\n> a\n> b\n> c\n> d\n> e\n> f\n> g\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(quotation("a.ts", c.text), c.quoted) << c.name;
}

TEST(AgentReference, BracketedPasteKeepsNothingThatCouldEndIt) {
  struct Case {
    const char* name;
    // The 0x9B row is written as two literals because a hex escape takes in all hex digits after
    // it, and 201 would be read as part of it.
    std::string text;
    std::string inside;
  } cases[] = {
      {"plain", "ls -la\n", "ls -la\n"},
      {"an escape", "a\x1b[201~b", "a[201~b"},
      {"the one-character CSI", "a\u009b201~b", "a201~b"},
      {"a bare 0x9B byte", "a\x9b" "201~b", "a\uFFFD201~b"},
      {"other text stays", "é ☕ \t\r\n", "é ☕ \t\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(bracketedPaste(c.text), "\x1b[200~" + c.inside + "\x1b[201~") << c.name;
}

// Only the last extension counts, in either case of letters; a name that is nothing but .png has
// none.
TEST(AgentReference, Pictures) {
  struct Case {
    const char* path;
    bool image;
    bool everyAgent;
  } cases[] = {
      {"/p/shot.PNG", true, true},  {"photo.HEIC", true, false}, {"a.jpeg", true, true},
      {"scan.tif", true, false},    {"x.webp", true, true},      {"png", false, false},
      {"/p/.png", false, false},    {"a.png.txt", false, false}, {"a.", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AgentReference::isImage(c.path), c.image) << c.path;
    EXPECT_EQ(AgentReference::isImageEveryAgentTakes(c.path), c.everyAgent) << c.path;
  }
}

}  // namespace
}  // namespace agent_reference_test
}  // namespace vesk
