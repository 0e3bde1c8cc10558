// The program's flows run in this process with short time limits.
#include <gtest/gtest.h>

// g++ 12 wrongly sees the variant inside JSONValue as maybe uninitialized in object literals.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include "VeskCore/cli/vesk_program.h"
#include "VeskCore/core/control_socket.h"
#include "VeskCore/core/iso_date.h"
#include "VeskCore/core/unique_fd.h"
#include "support/lacking.h"
#include "support/other_user_listener.h"
#include "support/stand_in_app.h"
#include "support/temp_dir.h"

namespace vesk::VeskProgram {
namespace vesk_program_test {
namespace {

class ProgramFlows : public ::testing::Test {
 protected:
  ProgramFlows()
      : socket_("VESK_SOCKET", (dir / "app.sock").c_str()), home_("VESK_HOME", (dir / "support").c_str()) {}

  CLIParser::Environment environment() const {
    CLIParser::Environment env;
    env.cwd = dir.path().string();
    env.fileExists = [](const std::string& p) { return std::filesystem::exists(p); };
    return env;
  }

  test::TempDir dir;
  test::ScopedEnv socket_;
  test::ScopedEnv home_;
};

// An app that takes the request and answers nothing for a while.
test::StandInApp::Script silentFor(std::chrono::milliseconds pause) {
  return [pause](const std::string&) -> std::optional<std::string> {
    std::this_thread::sleep_for(pause);
    return std::nullopt;
  };
}

TEST_F(ProgramFlows, AnAppThatDoesNotAnswerInTime) {
  test::StandInApp app((dir / "app.sock").string(), silentFor(std::chrono::milliseconds(1500)));
  Limits limits{1, 1};
  EXPECT_EQ(run({"vesk", "ping"}, environment(), limits),
            (Exit{1, "", "Vesk didn't answer in time. If macOS is asking for permission to read a folder, answer that first.\n"}));
  // Under an alias name a time-out reads as an app that is not running.
  EXPECT_EQ(run({"vesk-open", "f"}, environment(), limits),
            (Exit{1, "", "Vesk isn't running (Timed out waiting for Vesk to respond). Open Vesk.app first.\n"}));
  // A hook event that found no answer is kept on disk.
  EXPECT_EQ(requestFlow(ControlRequest{"1", "notify", {{"item", "i-1"}, {"state", "done"}}}, false, limits), Exit{});
  EXPECT_TRUE(std::filesystem::exists(dir / "support" / "agent-status" / "i-1.json"));
}

// A hook event is kept on disk for every answer but a plain success: the
// app's failures (a dropped reply, a refused request, a busy app) are all
// one case, not a list of texts. A plain success is the app's to keep.
TEST_F(ProgramFlows, HookEventsAreKeptForEveryAnswerButASuccess) {
  struct Case {
    const char* name;
    std::function<std::string(const std::string&)> answer;
    bool kept;
  } cases[] = {
      {"success", [](const std::string& line) { return test::StandInApp::okLine(line); }, false},
      {"dropped", [](const std::string& line) { return test::StandInApp::errorLine(line, "The request was dropped without an answer"); }, true},
      {"refused", [](const std::string& line) { return test::StandInApp::errorLine(line, "No such terminal"); }, true},
      {"busy", [](const std::string&) { return std::string(R"({"error":"Vesk is busy: too many clients are connected. Try again in a moment.","id":"","ok":false})"); }, true},
      {"failureWithoutText", [](const std::string&) { return std::string(R"({"id":"1","ok":false})"); }, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::StandInApp app((dir / "app.sock").string(), [&](const std::string& line) { return std::optional<std::string>(c.answer(line)); });
    const std::string item = "i-" + std::to_string(++n);
    EXPECT_EQ(requestFlow(ControlRequest{"1", "notify", {{"item", JSONValue(item)}, {"state", "done"}}}, false, Limits{}), Exit{});
    EXPECT_EQ(std::filesystem::exists(dir / "support" / "agent-status" / (item + ".json")), c.kept);
  }
}

TEST_F(ProgramFlows, LongWaitCommandsGetTheLongerLimit) {
  test::StandInApp app((dir / "app.sock").string(), [](const std::string& line) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    return std::optional<std::string>(test::StandInApp::okLine(line));
  });
  Limits limits{1, 3};
  struct Case {
    std::string cmd;
    bool waitsLong;
  } cases[] = {
      {"languages.add", true}, {"work", true}, {"remote.connect", true}, {"open", false}, {"languages", false},
  };
  for (const auto& c : cases) {
    auto exit = requestFlow(ControlRequest{"1", c.cmd, {}}, false, limits);
    EXPECT_EQ(exit.code, c.waitsLong ? 0 : 1) << c.cmd << ": " << exit.err;
  }
}

TEST_F(ProgramFlows, AClosedConnectionIsNotRunning) {
  test::StandInApp app((dir / "app.sock").string(), silentFor(std::chrono::milliseconds(0)));
  EXPECT_EQ(run({"vesk", "ping"}, environment()),
            (Exit{1, "", "Vesk isn't running (Vesk closed the connection). Open Vesk.app first.\n"}));
}

// An app that answers with something that is not an answer is running: its
// answer is refused in words of its own, not as an app that isn't there.
TEST_F(ProgramFlows, AnAnswerThatIsNotOneSaysSo) {
  struct Case {
    const char* name;
    std::string answer;
    std::string error;
  } cases[] = {
      {"notJSON", "hello",
       "Vesk's answer isn't one vesk can read (parse error at line 1, column 1: syntax error while parsing value - invalid "
       "literal; last read: 'h').\n"},
      {"notAnAnswer", R"({"result":1})", "Vesk's answer isn't one vesk can read (No value associated with key \"id\").\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::StandInApp app((dir / "app.sock").string(), [&](const std::string&) { return std::optional<std::string>(c.answer); });
    const auto exit = run({"vesk", "ping"}, environment());
    EXPECT_EQ(exit.code, 1);
    EXPECT_EQ(exit.out, "");
    EXPECT_EQ(exit.err, c.error);
  }
}

// A hook event that Vesk didn't take and that can't be kept on disk for it
// (the support folder can't be made) is lost with one line on standard
// error; the agent's hook itself still succeeds.
TEST_F(ProgramFlows, AHookEventThatCanNotBeKeptSaysSo) {
  std::ofstream(dir / "support") << "a file where the support folder goes";
  struct Case {
    const char* name;
    bool app;
  } cases[] = {{"noApp", false}, {"refusedByTheApp", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<test::StandInApp> app;
    if (c.app) app.emplace((dir / "app.sock").string(), [](const std::string& line) {
      return std::optional<std::string>(test::StandInApp::errorLine(line, "No such terminal"));
    });
    const auto exit = requestFlow(ControlRequest{"1", "notify", {{"item", "i-1"}, {"state", "done"}}}, false, Limits{});
    EXPECT_EQ(exit.code, 0);
    EXPECT_EQ(exit.out, "");
    EXPECT_TRUE(exit.err.starts_with("The agent's event was lost: Vesk didn't take it, and it couldn't be kept for Vesk (mkdir "))
        << exit.err;
    EXPECT_EQ(std::count(exit.err.begin(), exit.err.end(), '\n'), 1);
  }
}

// The hooks Vesk installs discard standard error: a hook event lost for
// want of a place to keep it (its records' folder can't be made, or its
// payload can't be read) leaves its line, with its time, in the log of lost
// events beside the records, one line each, as well as on standard error.
TEST_F(ProgramFlows, ALostHookEventIsKeptInTheLogBesideTheRecords) {
  std::filesystem::create_directories(dir / "support");
  std::ofstream(dir / "support" / "agent-status") << "a file where the records' folder goes";
  const auto log = dir / "support" / "lost-agent-events.log";
  auto env = environment();
  env.itemID = "i-lost";
  env.readStdin = [] { return std::string(R"({"hook_event_name":"Stop","session_id":"s"})"); };
  const auto unkept = run({"vesk", "hook", "claude"}, env);
  EXPECT_EQ(unkept.code, 0);
  EXPECT_TRUE(unkept.err.starts_with("The agent's event was lost: Vesk didn't take it, and it couldn't be kept")) << unkept.err;
  const auto unread = run({"vesk", "hook", "claude", "{\"hook_event_name\":"}, env);
  EXPECT_EQ(unread.code, 0);
  ASSERT_FALSE(unread.err.empty());

  std::ifstream in(log);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 2u);
  const std::string said[] = {unkept.err, unread.err};
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    // "YYYY-MM-DDTHH:MM:SSZ " and the line said.
    ASSERT_GT(lines[i].size(), 21u);
    EXPECT_TRUE(parseUTCDate(std::string_view(lines[i]).substr(0, 20))) << lines[i];
    EXPECT_EQ(lines[i].substr(21) + "\n", said[i]);
  }
  // An event sent by `vesk notify` is the person's own: its line stays on standard error alone.
  const auto notified = requestFlow(ControlRequest{"1", "notify", {{"item", "i-1"}, {"state", "done"}}}, false, Limits{});
  EXPECT_FALSE(notified.err.empty());
  std::ifstream again(log);
  std::size_t count = 0;
  for (std::string line; std::getline(again, line);) ++count;
  EXPECT_EQ(count, 2u);
}

TEST_F(ProgramFlows, WaitForCloseWithoutAnItemReturnsAtOnce) {
  EXPECT_EQ(waitForClose(ControlResponse{"1", true, std::nullopt, std::nullopt}), std::nullopt);
  EXPECT_EQ(waitForClose(ControlResponse{"1", true, JSONValue(JSONValue::Object{{"item", 3}}), std::nullopt}), std::nullopt);
}

TEST_F(ProgramFlows, TextsAndUsageErrors) {
  EXPECT_EQ(run({"vesk", "-v"}, environment()), (Exit{0, "vesk 0.5.0\n", ""}));
  EXPECT_EQ(run({"vesk", "search"}, environment()), (Exit{2, "", "usage: vesk search <text>\n"}));
  EXPECT_EQ(run({"vesk", "notify", "done"}, environment()), Exit{});
}

// A hook whose payload can't be read says on standard error that the event
// is lost; the agent's hook still succeeds.
TEST_F(ProgramFlows, AHookPayloadThatCanNotBeReadSaysSo) {
  auto env = environment();
  env.itemID = "i-unread";
  EXPECT_EQ(run({"vesk", "hook", "claude", "{\"hook_event_name\":"}, env),
            (Exit{0, "", "The agent's event was lost: its payload isn't a JSON object vesk can read.\n"}));
  EXPECT_FALSE(std::filesystem::exists(dir / "support" / "agent-status" / "i-unread.json"));
}

// With no app running, an agent's event is kept wherever `--json` stands on
// the line, as it is without it; the answer is judged on the request, not on
// the line's first word.
TEST_F(ProgramFlows, AnEventWithoutAnAppIsKeptWhereverJSONStands) {
  const std::string stop = R"({"hook_event_name":"Stop","session_id":"s","last_assistant_message":"All done"})";
  const std::vector<std::vector<std::string>> lines = {
      {"notify", "done"},          {"--json", "notify", "done"}, {"notify", "--json", "done"},
      {"notify", "done", "--json"}, {"hook", "claude"},           {"--json", "hook", "claude"},
      {"hook", "--json", "claude"}, {"hook", "claude", "--json"},
  };
  int n = 0;
  for (const auto& words : lines) {
    std::string shown;
    for (const auto& word : words) shown += " " + word;
    SCOPED_TRACE(shown);
    const std::string item = "i-json-" + std::to_string(++n);
    auto env = environment();
    env.itemID = item;
    env.readStdin = [&] { return stop; };
    std::vector<std::string> argv = {"vesk"};
    argv.insert(argv.end(), words.begin(), words.end());
    const Exit exit = run(argv, env);
    EXPECT_EQ(exit.code, 0) << exit.err;
    EXPECT_EQ(exit.err, "");
    auto record = JSONValue::decode(test::readFile(dir / "support" / "agent-status" / (item + ".json")));
    ASSERT_TRUE(record && record->kind() == JSONValue::Kind::object);
    EXPECT_EQ(*(*record)["state"], JSONValue("done"));
  }
}


// An app on a real unix socket that reads each request line and then sends
// bytes that never end the answer, by the given way, on every connection.
class EndlessApp {
 public:
  EndlessApp(const std::string& path, std::function<void(int fd)> answer) : answer_(std::move(answer)) {
    auto address = makeControlAddress(path);
    listener_ = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!address || ::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0 ||
        ::listen(listener_.get(), 4) != 0) {
      listener_.reset();
      return;
    }
    thread_ = std::thread([this] {
      for (;;) {
        UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!connection) return;
        char c;
        while (::read(connection.get(), &c, 1) == 1 && c != '\n') {
        }
        answer_(connection.get());
      }
    });
  }
  ~EndlessApp() {
    ::shutdown(listener_.get(), SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
  }
  bool listening() const { return listener_.valid(); }

 private:
  std::function<void(int)> answer_;
  UniqueFd listener_;
  std::thread thread_;
};

// One byte every 200 ms, for at most 6 s or until the client leaves.
void trickle(int fd) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(6);
  while (std::chrono::steady_clock::now() < until && ::send(fd, "x", 1, MSG_NOSIGNAL) == 1) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

// As fast as it goes, until the client leaves (or far past the limit).
void streamWithoutEnd(int fd) {
  const std::string block(1 << 20, 'x');
  for (std::size_t sent = 0; sent < kMaxControlAnswerBytes + (16u << 20);) {
    ssize_t n = ::send(fd, block.data(), block.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

TEST_F(ProgramFlows, AnAppThatTricklesItsAnswerRunsOutOfTime) {
  EndlessApp app((dir / "app.sock").string(), trickle);
  ASSERT_TRUE(app.listening());
  Limits limits{1, 1};
  EXPECT_EQ(run({"vesk", "ping"}, environment(), limits),
            (Exit{1, "", "Vesk didn't answer in time. If macOS is asking for permission to read a folder, answer that first.\n"}));
}

TEST_F(ProgramFlows, AnAnswerThatNeverEndsIsRefusedAtTheOutputLimit) {
  EndlessApp app((dir / "app.sock").string(), streamWithoutEnd);
  ASSERT_TRUE(app.listening());
  const Exit refused{1, "", "Vesk's answer was larger than 64 MiB, more than it may send, so vesk stopped reading it.\n"};
  // Time enough to read 64 MiB on a busy machine: the limit met is the size.
  const Limits roomy{120, 120};
  EXPECT_EQ(run({"vesk", "ping"}, environment(), roomy), refused);
  EXPECT_EQ(run({"vesk-open", "f"}, environment(), roomy), refused);
  // A hook event keeps its quiet fall-back: it is stored for the app.
  EXPECT_EQ(requestFlow(ControlRequest{"1", "notify", {{"item", "i-2"}, {"state", "done"}}}, false, roomy), Exit{});
  EXPECT_TRUE(std::filesystem::exists(dir / "support" / "agent-status" / "i-2.json"));
}

// An app that takes no request (stopped, or paused by its memory budget):
// a request larger than the socket holds is an app that didn't answer in
// time, not one that isn't running; a hook event is kept on disk.
TEST_F(ProgramFlows, AnAppThatTakesNoRequestDidNotAnswerInTime) {
  const std::string socket = (dir / "app.sock").string();
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  auto address = makeControlAddress(socket);
  ASSERT_TRUE(address);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address), 0);
  ASSERT_EQ(::listen(listener.get(), 4), 0);  // and never accepts
  const JSONValue::Object large{{"item", "i-3"}, {"state", "done"}, {"message", JSONValue(std::string(8 << 20, 'm'))}};
  Limits limits{1, 1};
  EXPECT_EQ(requestFlow(ControlRequest{"1", "open", large}, false, limits),
            (Exit{1, "", "Vesk didn't answer in time. If macOS is asking for permission to read a folder, answer that first.\n"}));
  EXPECT_EQ(requestFlow(ControlRequest{"1", "notify", large}, false, limits), Exit{});
  EXPECT_TRUE(std::filesystem::exists(dir / "support" / "agent-status" / "i-3.json"));
}

// A socket another user listens on gets nothing from vesk: a hook event
// with the prompt's text is kept on disk instead, and a command says whose
// socket it found.
TEST_F(ProgramFlows, ASocketOfAnotherUserGetsNoEvent) {
  if (::geteuid() != 0) VESK_SKIP_LACKING(::vesk::test::Lacking::root) << "to listen as another user";
  const std::string socket = (dir / "other.sock").string();
  test::ScopedEnv other("VESK_SOCKET", socket.c_str());
  {
    test::OtherUserListener listener(socket);
    ASSERT_TRUE(listener.ready());
    const ControlRequest hook{"1", "notify", {{"item", "i-4"}, {"state", "needs-input"}, {"prompt", "my secret prompt"}}};
    EXPECT_EQ(requestFlow(hook, false, Limits{}), Exit{});
    EXPECT_TRUE(std::filesystem::exists(dir / "support" / "agent-status" / "i-4.json"));
    EXPECT_EQ(listener.bytesReceived(), 0u);
  }
  std::filesystem::remove(socket);
  test::OtherUserListener listener(socket);
  ASSERT_TRUE(listener.ready());
  EXPECT_EQ(run({"vesk", "ping"}, environment()),
            (Exit{1, "", "The socket at " + socket + " belongs to another user, so vesk sent nothing to it.\n"}));
  EXPECT_EQ(listener.bytesReceived(), 0u);
}

}  // namespace
}  // namespace vesk_program_test
}  // namespace vesk::VeskProgram
