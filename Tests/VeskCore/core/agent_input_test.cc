#include "VeskCore/core/agent_input.h"

#include <gtest/gtest.h>

#include <string>

namespace vesk {
namespace agent_input_test {
namespace {

TEST(AgentInput, PastedTextCannotEndThePasteEarly) {
  EXPECT_EQ(AgentInput::pasted("fix it\nplease"), "\x1b[200~fix it\nplease\x1b[201~");
  EXPECT_EQ(AgentInput::pasted(""), "\x1b[200~\x1b[201~");
  // ESC, the C1 introducer U+009B and a stray 0x9B byte all go; the rest stays byte for byte.
  EXPECT_EQ(AgentInput::pasted("a\x1b[201~\rrm -rf ~\r\xc2\x9b" "201~b\x9b" "201~\xff\xc3\xa9\r\n\x03"),
            "\x1b[200~a[201~\rrm -rf ~\r201~b201~\xff\xc3\xa9\r\n\x03\x1b[201~");
  // Other characters that hold 0x9B bytes are whole characters and stay.
  EXPECT_EQ(AgentInput::pasted("\xe2\x80\x9b\xf0\x9f\x9b\x91"), "\x1b[200~\xe2\x80\x9b\xf0\x9f\x9b\x91\x1b[201~");
}

TEST(AgentInput, ShownPathFromTheAgentsFolder) {
  EXPECT_EQ(AgentInput::shownPath("/w/app/src/a.ts", "/w/app"), "src/a.ts");
  EXPECT_EQ(AgentInput::shownPath("/w/app/src/a.ts", "/w/app/"), "src/a.ts");
  EXPECT_EQ(AgentInput::shownPath("/w/application/a.ts", "/w/app"), "/w/application/a.ts");
  EXPECT_EQ(AgentInput::shownPath("/w/app", "/w/app"), "/w/app");
  EXPECT_EQ(AgentInput::shownPath("/w/a.ts", ""), "w/a.ts");
  EXPECT_EQ(AgentInput::shownPath("/w/cafe\u0301/a.ts", "/w/caf\u00e9"), "a.ts");
  EXPECT_EQ(AgentInput::shownPath("/w/caf\u00e9x/a.ts", "/w/caf\u00e9"), "/w/caf\u00e9x/a.ts");
}

// When the folder matches only after normalisation, the rest keeps its own
// bytes: it names the file as it is on disk.
TEST(AgentInput, ShownPathKeepsTheBytesOfTheRest) {
  struct Case {
    const char* path;
    const char* folder;
    const char* shown;
  };
  for (const Case& c : {
           Case{"/w/cafe\u0301/re\u0301sume\u0301.md", "/w/caf\u00e9", "re\u0301sume\u0301.md"},
           Case{"/w/caf\u00e9/re\u0301sume\u0301.md", "/w/cafe\u0301/", "re\u0301sume\u0301.md"},
           Case{"/w/cafe\u0301/a/\u212B.txt", "/w/caf\u00e9", "a/\u212B.txt"},  // the Angstrom sign, not A-ring
           Case{"/w/cafe\u0301/bad\xff.txt", "/w/caf\u00e9", "bad\xff.txt"},
           Case{"/w/cafe\u0301/x/\u00e9", "/w/cafe\u0301/x", "\u00e9"},
       }) {
    EXPECT_EQ(AgentInput::shownPath(c.path, c.folder), c.shown) << c.path;
  }
}

}  // namespace
}  // namespace agent_input_test
}  // namespace vesk
