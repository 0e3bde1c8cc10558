// The relay end to end on a real OpenSSH server: server-side `vesk` commands
// typed through a second ssh client reach the app's handler and print its
// reply; spooled status requests are replayed and dropped only once handed
// over; a relay that dies comes back, and one that keeps dying goes idle.
#include <gmock/gmock.h>
#include <signal.h>
#include <sys/stat.h>

#include <condition_variable>
#include <fstream>
#include <future>

#include "remote_printers.h"
#include "server_fixture.h"

namespace vesk {
namespace remote_relay_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using RemoteRelayMessage::Reply;
using RemoteRelayMessage::Request;

// The app's side of the tests: records every request and answers as told.
struct App : std::enable_shared_from_this<App> {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> requests;
  std::function<std::optional<std::string>(const std::string&)> answer = [](const std::string&) {
    return Reply{0, "", ""}.encoded();
  };

  RelayRequestHandler handler() {
    return [self = shared_from_this()](const std::string& request) {
      std::function<std::optional<std::string>(const std::string&)> reply;
      {
        std::lock_guard guard(self->mutex);
        self->requests.push_back(request);
        reply = self->answer;
      }
      self->changed.notify_all();
      return reply(request);
    };
  }
  void answerWith(std::function<std::optional<std::string>(const std::string&)> reply) {
    std::lock_guard guard(mutex);
    answer = std::move(reply);
  }
  bool waitForRequests(std::size_t count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 30s, [&] { return requests.size() >= count; });
  }
  std::vector<std::string> seen() {
    std::lock_guard guard(mutex);
    return requests;
  }
};

std::vector<std::string> argvOf(const std::string& request) {
  auto decoded = Request::decode(std::string_view(request));
  return decoded ? decoded->argv : std::vector<std::string>{"(undecodable)", request};
}

class RemoteRelayTest : public test::RemoteServerTest {
 protected:
  std::shared_ptr<RemoteConnection> relayed(RemoteTimings timings = quickTimings()) {
    auto made = connection(timings);
    made->setOnRelayRequest(app_->handler());
    made->connect(false);
    EXPECT_TRUE(test::eventually([&] { return made->state().isReady(); }, 60s)) << made->state().message();
    EXPECT_TRUE(made->waitForRelay(20));
    return made;
  }

  // The server-side command as typed in a terminal of the server.
  test::ProgramResult vesk(const std::string& words, const std::string& before = "") {
    return onServer(before + "~/.vesk/bin/vesk " + words);
  }

  fs::path spool() const { return home() / ".vesk/run/control.sock.spool"; }

  // Ends the relay on the server as a crash would, and waits for its successor.
  std::int64_t killRelay(const std::shared_ptr<RemoteConnection>& connection) {
    auto pid = connection->waitForRelay(20);
    EXPECT_TRUE(pid);
    if (!pid) return 0;
    ::kill(static_cast<pid_t>(*pid), SIGKILL);
    std::optional<std::int64_t> next;
    EXPECT_TRUE(test::eventually([&] {
      next = connection->waitForRelay(0);
      return next && *next != *pid;
    }));
    return next.value_or(0);
  }

  std::shared_ptr<App> app_ = std::make_shared<App>();
};

TEST_F(RemoteRelayTest, AServerSideCommandGetsTheAppsReply) {
  app_->answerWith([](const std::string& request) {
    auto argv = argvOf(request);
    return Reply{3, "opened " + argv.back() + "\n", "from the app\n"}.encoded();
  });
  auto connection = relayed();
  ASSERT_TRUE(connection->relaySocket());
  EXPECT_EQ(*connection->relaySocket(), (home() / ".vesk/run/test-control.sock").string());
  EXPECT_EQ(fs::read_symlink(home() / ".vesk/run/control.sock"), "test-control.sock");

  fs::create_directories(home() / "project");
  auto typed = vesk("open a.txt", "cd project && VESK_ITEM_ID=t1 VESK_WORKSPACE=w ");
  EXPECT_EQ(typed.exitCode, 3) << typed.err;
  EXPECT_EQ(typed.out, "opened a.txt\n");
  EXPECT_EQ(typed.err, "from the app\n");

  auto requests = app_->seen();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].ends_with("}\n")) << requests[0];
  auto request = Request::decode(std::string_view(requests[0]));
  ASSERT_TRUE(request);
  EXPECT_EQ(request->argv, (std::vector<std::string>{"open", "a.txt"}));
  EXPECT_EQ(request->cwd, (home() / "project").string());
  EXPECT_EQ(request->item, "t1");
  EXPECT_EQ(request->workspace, "w");
  // Relayed paths are read in the server's mirror, never on this machine's disk.
  auto place = RemoteRelayMessage::relayedPlace(*request, connection->map(), connection->home());
  EXPECT_TRUE(connection->map().contains(place.cwd)) << place.cwd;
}

TEST_F(RemoteRelayTest, StatusRequestsSurviveAFailingHandler) {
  auto connection = relayed();
  // The app fails: the live request gets no reply, and the command spools it on the server.
  app_->answerWith([](const std::string&) { return std::nullopt; });
  auto notified = vesk("notify done", "VESK_ITEM_ID=t1 ");
  EXPECT_EQ(notified.exitCode, 0) << notified.err;
  ASSERT_TRUE(app_->waitForRequests(1));
  ASSERT_TRUE(test::eventually([&] { return test::readFile(spool()).find("\"notify\",\"done\"") != std::string::npos; }));

  // A new relay hands the spool over; the failing app takes nothing, so nothing is dropped.
  killRelay(connection);
  ASSERT_TRUE(app_->waitForRequests(2));
  EXPECT_EQ(argvOf(app_->seen()[1]), (std::vector<std::string>{"notify", "done"}));

  // Once the app takes it, the relay drops it.
  app_->answerWith([](const std::string&) { return Reply{}.encoded(); });
  killRelay(connection);
  ASSERT_TRUE(app_->waitForRequests(3));
  auto replayed = Request::decode(std::string_view(app_->seen()[2]));
  ASSERT_TRUE(replayed);
  EXPECT_EQ(replayed->argv, (std::vector<std::string>{"notify", "done"}));
  EXPECT_EQ(replayed->item, "t1");
  EXPECT_TRUE(test::eventually([&] { return fs::exists(spool()) && fs::file_size(spool()) == 0; }));

  // Taken once is taken: a further relay replays nothing.
  killRelay(connection);
  auto answered = vesk("open x");
  EXPECT_EQ(answered.exitCode, 0);
  EXPECT_EQ(app_->seen().size(), 4u);
}

TEST_F(RemoteRelayTest, OnlyWhatWasHandedOverIsDropped) {
  auto connection = relayed();
  // A status request spooled while no relay listened.
  const std::string line = std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch()).count()) +
                           " {\"argv\":[\"notify\",\"first\"],\"item\":\"a\"}\n";
  std::ofstream(spool(), std::ios::app) << line;
  fs::permissions(spool(), fs::perms(0600));

  // The app holds the replayed request while another line arrives in the spool.
  std::promise<void> release;
  auto released = release.get_future().share();
  app_->answerWith([released](const std::string&) {
    released.wait();
    return std::string();
  });
  killRelay(connection);
  ASSERT_TRUE(app_->waitForRequests(1));
  const std::string later = "1 {\"argv\":[\"notify\",\"later\"],\"item\":\"b\"}\n";
  std::ofstream(spool(), std::ios::app) << later;
  EXPECT_EQ(test::readFile(spool()), line + later);
  release.set_value();
  EXPECT_TRUE(test::eventually([&] { return test::readFile(spool()) == later; })) << test::readFile(spool());
}

TEST_F(RemoteRelayTest, AKilledRelayComesBackAndOneThatKeepsDyingGoesIdle) {
  RemoteTimings timings = quickTimings();
  timings.relayRestart.quickEndsLimit = 3;
  app_->answerWith([](const std::string&) { return Reply{0, "here\n", ""}.encoded(); });
  auto connection = relayed(timings);
  killRelay(connection);
  EXPECT_FALSE(connection->relayLimited());
  auto served = vesk("ping");
  EXPECT_EQ(served.out, "here\n");
  killRelay(connection);
  killRelay(connection);

  // Three quick ends in a row: an idle relay, no socket served, status requests spooled.
  EXPECT_TRUE(connection->relayLimited());
  auto refused = vesk("ping");
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_EQ(refused.err, "vesk: this terminal isn't connected to Vesk right now.\n");
  EXPECT_EQ(vesk("notify waiting", "VESK_ITEM_ID=t9 ").exitCode, 0);
  const auto before = app_->seen().size();

  // A new connection starts afresh, and the spooled request comes through.
  connection->disconnect();
  ASSERT_TRUE(test::eventually([&] { return connection->state() == RemoteState::idle(); }));
  connection->connect(false);
  ASSERT_TRUE(test::eventually([&] { return connection->state().isReady(); }, 60s));
  EXPECT_FALSE(connection->relayLimited());
  ASSERT_TRUE(app_->waitForRequests(before + 1));
  EXPECT_EQ(argvOf(app_->seen()[before]), (std::vector<std::string>{"notify", "waiting"}));
  EXPECT_EQ(vesk("ping").out, "here\n");
}

TEST_F(RemoteRelayTest, RecordsOfARelayAndWhatTheAppWritesBack) {
  auto connection = relayed();
  // A stand-in for the relay: its records are scripted, and its input is kept.
  const fs::path program = *connection->binDirectory() + "/vesk-remote";
  const fs::path input = folder_ / "relay-input";
  const fs::path pid = folder_ / "relay-pid";
  const std::string request = R"({"argv":["notify","x"],"item":"live","at":5})" "\n";
  const std::string spooled = "900 {\"argv\":[\"hook\",\"y\"],\"item\":\"g\",\"at\":900}\n";
  const fs::path fake = folder_ / "fake-relay";
  std::ofstream(fake) << "#!/bin/sh\n"
                      << "echo $$ > '" << pid.string() << "'\n"
                      << "printf 'P 4242 0\\nnot a header\\nX 1 0\\n'\n"
                      << "printf 'R 7 " << request.size() << "\\n%s' '" << request << "'\n"
                      << "printf 'S 1000 " << spooled.size() << "\\n%s' '" << spooled << "'\n"
                      << "exec cat >> '" << input.string() << "'\n";
  fs::permissions(fake, fs::perms(0755));
  fs::rename(fake, program);  // the running relay keeps its own file

  app_->answerWith([](const std::string&) { return std::string(); });
  ::kill(static_cast<pid_t>(*connection->waitForRelay(5)), SIGKILL);
  ASSERT_TRUE(test::eventually([&] { return connection->waitForRelay(0) == 4242; }));
  ASSERT_TRUE(app_->waitForRequests(2));
  // Each in a task of its own, in no set order.
  EXPECT_THAT(app_->seen(), ::testing::UnorderedElementsAre(request, spooled.substr(4, spooled.size() - 5)));
  // An empty answer has a header and no body; the spool is acknowledged after its replay.
  EXPECT_TRUE(test::eventually([&] {
    auto written = test::readFile(input);
    return written.find("A 7 0\n") != std::string::npos && written.find("K 0 0\n") != std::string::npos;
  })) << test::readFile(input);
  // Heartbeats are empty lines.
  EXPECT_TRUE(test::eventually([&] { return test::readFile(input).find("\n\n\n") != std::string::npos; }));

  // Without a handler: no answer, and the spool is kept for an app that takes it.
  connection->setOnRelayRequest(nullptr);
  fs::remove(input);
  ::kill(std::stoi(test::readFile(pid)), SIGKILL);
  ASSERT_TRUE(test::eventually([&] { return test::readFile(input).find("\n\n\n") != std::string::npos; }));
  const auto written = test::readFile(input);
  EXPECT_EQ(written.find_first_not_of('\n'), std::string::npos) << written;
  EXPECT_EQ(app_->seen().size(), 2u);
}

}  // namespace
}  // namespace remote_relay_test
}  // namespace vesk
