#include "VeskCore/copies/desktop_app.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "VeskCore/copies/copy_state.h"
#include "VeskCore/copies/your_vesk.h"
#include "VeskCore/core/control_message.h"
#include "support/json_print.h"
#include "support/stand_in_app.h"
#include "support/temp_dir.h"

namespace vesk {
namespace desktop_app_test {
namespace {

// The folder has to be declared first: the environment override and the socket path are both built
// from it as the members are initialised in order.
struct AppArea {
  test::TempDir dir;
  test::ScopedEnv home{"VESK_HOME", (dir / "support").c_str()};
  std::string socket = (dir / "app.sock").string();
};

// The desktop app as the change commands rely on it: "change.facts" writes the
// plain app's facts into state.json before answering.
std::optional<std::string> answerLikeTheApp(const std::string& line) {
  auto request = ControlCoding::decodeRequest(line);
  if (!request) return test::StandInApp::errorLine(line, "unreadable");
  if (request->cmd == "change.facts") {
    // Starts from the saved state if there is one, so the save changes three fields and keeps
    // whatever else was recorded.
    CopyState state = CopyState::load(YourVesk::stateFile()).value_or(CopyState());
    state.plainPath = "/Applications/Vesk.app";
    state.plainBundleID = "com.example.vesk";
    state.plainVersion = "1.5";
    if (!state.save(YourVesk::stateFile())) return test::StandInApp::errorLine(line, "can't write");
    return test::StandInApp::okLine(line);
  }
  if (request->cmd == "change.refresh") return test::StandInApp::okLine(line);
  if (request->cmd == "plugin.verify") {
    return test::StandInApp::okLine(line, JSONValue(JSONValue::Object{{"tool", JSONValue::Array{"bad key"}}}));
  }
  return test::StandInApp::errorLine(line, "Unknown command");
}

TEST(DesktopApp, FactsAreInTheStateOnceTheAppAnswers) {
  AppArea area;
  test::StandInApp app(area.socket, answerLikeTheApp);
  EXPECT_EQ(CopyState::load(YourVesk::stateFile()), std::nullopt);
  EXPECT_TRUE(DesktopApp::askForFacts(DesktopApp::factsLimit, area.socket));
  auto state = CopyState::load(YourVesk::stateFile());
  ASSERT_TRUE(state);
  EXPECT_EQ(state->plainPath, "/Applications/Vesk.app");
  EXPECT_EQ(state->plainBundleID, "com.example.vesk");
  EXPECT_EQ(state->plainVersion, "1.5");

  EXPECT_TRUE(DesktopApp::tellRefresh(DesktopApp::refreshLimit, area.socket));
  auto requests = app.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].cmd, "change.facts");
  // A command without arguments carries an empty object.
  EXPECT_EQ(requests[0].args, JSONValue::Object{});
  EXPECT_EQ(requests[0].id.size(), 36u);
  // Two calls in a row must not share an id.
  EXPECT_NE(requests[0].id, requests[1].id);
  EXPECT_EQ(requests[1].cmd, "change.refresh");
}

TEST(DesktopApp, AnAnswerWithItsResult) {
  AppArea area;
  test::StandInApp app(area.socket, answerLikeTheApp);
  EXPECT_EQ(DesktopApp::ask("plugin.verify", {{"name", JSONValue("tool")}}, 60, area.socket),
            JSONValue(JSONValue::Object{{"tool", JSONValue::Array{"bad key"}}}));
  // An ok answer without a result is a null result, not a missing app.
  EXPECT_EQ(DesktopApp::ask("change.refresh", {}, 2, area.socket), JSONValue());
}

TEST(DesktopApp, EveryFailureCountsAsAnAppThatIsNotRunning) {
  AppArea area;
  EXPECT_FALSE(DesktopApp::tellRefresh(1, area.socket));  // nothing listens
  {
    test::StandInApp app(area.socket, [](const std::string& line) {
      return std::optional<std::string>(test::StandInApp::errorLine(line, "busy"));
    });
    EXPECT_FALSE(DesktopApp::askForFacts(1, area.socket));
  }
  {
    test::StandInApp app(area.socket, [](const std::string&) { return std::optional<std::string>(); });
    EXPECT_FALSE(DesktopApp::tellRefresh(1, area.socket));  // closed without an answer
  }
  {
    test::StandInApp app(area.socket, [](const std::string&) { return std::optional<std::string>("not json"); });
    EXPECT_FALSE(DesktopApp::tellRefresh(1, area.socket));
  }
  {
    test::StandInApp app(area.socket, [](const std::string& line) {
      // The wait of 1.5 seconds outlasts the limit of 1 passed below. The answer itself would be
      // ok, so its lateness is what fails the call.
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      return std::optional<std::string>(test::StandInApp::okLine(line));
    });
    EXPECT_FALSE(DesktopApp::askForFacts(1, area.socket));  // too late
  }
}

TEST(DesktopApp, TheSocketFromTheEnvironment) {
  AppArea area;
  test::ScopedEnv socket("VESK_SOCKET", area.socket.c_str());
  test::StandInApp app(area.socket, answerLikeTheApp);
  EXPECT_TRUE(DesktopApp::tellRefresh());
  EXPECT_EQ(app.lines().size(), 1u);
}

}  // namespace
}  // namespace desktop_app_test
}  // namespace vesk
