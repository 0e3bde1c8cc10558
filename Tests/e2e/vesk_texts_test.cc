// The built vesk program's own texts, its local tool commands and a request of
// each remaining family, as a terminal runs them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <fstream>
#include <sstream>

#include "VeskCore/cli/agent_guide.h"
#include "support/program_run.h"
#include "support/stand_in_app.h"
#include "support/temp_dir.h"

namespace vesk::test {
namespace vesk_texts_test {
namespace {

class VeskTexts : public ::testing::Test {
 protected:
  ProgramResult vesk(const std::vector<std::string>& args) {
    ProgramOptions options;
    options.env.emplace("VESK_SOCKET", socket());
    options.env.emplace("VESK_HOME", (dir / "support").string());
    for (const char* unset : {"VESK_ITEM_ID", "VESK_SERVER_HELPER", "VESK_PLUGIN_NAME", "VESK_WORKSPACE"}) {
      options.env.emplace(unset, std::nullopt);
    }
    options.directory = dir.path();
    return runProgram(builtProgram("vesk"), args, options);
  }

  std::string socket() const { return (dir / "app.sock").string(); }

  TempDir dir;
};

// Reads in binary so the bytes are compared as they are stored. A file that can't be opened gives
// an empty string, which the caller has to check for.
std::string usageFixture() {
  std::ifstream in(std::string(VESK_TEST_FIXTURES) + "/cli/usage.txt", std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST_F(VeskTexts, HelpPrintsTheUsageTextWhole) {
  const std::string expected = usageFixture() + "\n";
  // A fixture that couldn't be read would leave only the added newline, a size of 1, so the test
  // stops here instead of comparing against nothing.
  ASSERT_GT(expected.size(), 1u);
  // The empty list is vesk run with no words at all; "help open" prints the whole text too, not a
  // part about open.
  for (const std::vector<std::string>& words : {std::vector<std::string>{"--help"}, {}, {"-h"}, {"help", "open"}}) {
    auto r = vesk(words);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, expected) << ::testing::PrintToString(words);
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(VeskTexts, SkillPrintsTheAgentGuide) {
  auto r = vesk({"--skill"});
  EXPECT_EQ(r.exitCode, 0);
  // No plugin is on here, so the guide stands alone, with the program's one newline.
  EXPECT_EQ(r.out, AgentGuide::markdown() + "\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(VeskTexts, ChangeAndUpdateHelpAreAnswersButRefusalsExitTwo) {
  auto help = vesk({"change"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_THAT(help.out, ::testing::StartsWith("usage: vesk change start \"<sentence>\""));
  EXPECT_THAT(help.out, ::testing::EndsWith("See `vesk --skill`.\n"));
  auto refused = vesk({"change", "bogus"});
  EXPECT_EQ(refused.exitCode, 2);
  EXPECT_EQ(refused.out, "");
  // The refusal prints the same text as the help, only on standard error and with exit code 2.
  EXPECT_EQ(refused.err, help.out);
  auto updateHelp = vesk({"update", "-h"});
  EXPECT_EQ(updateHelp.exitCode, 0);
  EXPECT_THAT(updateHelp.out, ::testing::StartsWith("usage: vesk update "));
}

TEST_F(VeskTexts, RequestsOfEachFamilyReachTheAppAndPrintTheirLines) {
  StandInApp app(socket(), [](const std::string& line) {
    auto request = ControlCoding::decodeRequest(line);
    // Stays empty for commands not matched below, such as diff, which are still answered as ok.
    std::optional<JSONValue> result;
    if (request && request->cmd == "workspace.list") {
      result = *JSONValue::decode(R"([{"name":"api","active":true,"folders":["/a","/b"]},{"name":"web"}])");
    } else if (request && request->cmd == "keys.set") {
      result = *JSONValue::decode(R"({"key":""})");
    } else if (request && request->cmd == "settings.get") {
      result = *JSONValue::decode(R"({"display":"on"})");
    }
    return StandInApp::okLine(line, result);
  });
  struct Case {
    std::vector<std::string> words;
    std::string out;
  };
  // The active workspace gets a star and its folders are joined with a comma; "web" has neither,
  // so its row starts with two spaces and ends at the tab.
  for (const auto& c : {Case{{"workspace", "list"}, "* api\t/a, /b\n  web\t\n"},
                        Case{{"keys", "set", "splitDown", "cmd+k", "cmd+s"}, "no shortcut\n"},
                        Case{{"settings", "get", "code.wordWrap"}, "on\n"},
                        Case{{"diff", "a.ts"}, ""},
                        Case{{"dev-toolbar", "icons"}, "\n"}}) {
    auto r = vesk(c.words);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, c.out) << ::testing::PrintToString(c.words);
  }
  auto requests = app.requests();
  // Each case sends one request, so the fourth case, diff, is at index 3.
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests[3].cmd, "diff");
  EXPECT_EQ(JSONValue(requests[3].args), JSONValue(JSONValue::Object{{"path", (dir / "a.ts").string()}}));
  EXPECT_EQ(requests[4].cmd, "dev.toolbar");
}

}  // namespace
}  // namespace vesk_texts_test
}  // namespace vesk::test
