// Connections to a real OpenSSH server on 127.0.0.1: the master, its states
// and retries, commands under each login shell, and the failures a person
// meets.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "VeskCore/remote/remote_connection.h"
#include "manual_timers.h"
#include "support/ssh_server.h"
#include "support/temp_dir.h"
#include "remote_printers.h"
#include "support/eventually.h"

namespace vesk {
namespace ssh_connection_test {
namespace {

using namespace std::chrono_literals;

// Short delays, so that the schedule runs quickly; the order of things is the real one.
RemoteTimings quickTimings() {
  RemoteTimings timings;
  timings.readinessPoll = 0.05;
  timings.endedDelay = 0.05;
  // With waits this short the outage in MasterKilledIsReconnectedOnSchedule gets to its fourth
  // attempt well within the 30 seconds that waitFor() allows.
  timings.retryFirst = 0.1;
  timings.retryCap = 0.4;
  timings.refusalPause = 0.1;
  timings.slotWaitMinimum = 10;
  timings.prepareTimeout = 15;
  timings.process.killAfter = 1;
  return timings;
}

// What a connection told the app, in order.
struct Reports {
  // The connection's callbacks run on whatever thread hands them over, so the fields below are
  // read and written under this lock.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<RemoteState> states;
  int noise = 0;
  int ready = 0;

  void add(const RemoteState& state) {
    std::lock_guard guard(mutex);
    states.push_back(state);
    changed.notify_all();
  }

  // Waits (bounded) until a state satisfying the test has been reported.
  template <typename Test>
  bool waitFor(Test test, std::chrono::seconds limit = 30s) {
    // Looks through the whole history and not just the newest state, so a state that has already
    // passed still counts. A test that waits for something new must call clear() before it sets
    // that off, or an earlier ready or failed ends the wait at once.
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [&] {
      for (const auto& state : states) {
        if (test(state)) return true;
      }
      return false;
    });
  }
  bool waitFor(const RemoteState& wanted, std::chrono::seconds limit = 30s) {
    return waitFor([&](const RemoteState& state) { return state == wanted; }, limit);
  }
  // Accepts a failure with any sentence. The tests compare the sentence afterwards, so a wrong one
  // shows up as a difference and not as a wait that runs out.
  bool waitForFailure() {
    return waitFor([](const RemoteState& state) { return state.kind() == RemoteState::Kind::failed; });
  }
  std::vector<RemoteState> seen() {
    std::lock_guard guard(mutex);
    return states;
  }
  // Forgets the states alone. The counts of noise and ready run on, which is what lets a test
  // check that something was told once.
  void clear() {
    std::lock_guard guard(mutex);
    states.clear();
  }
};

// The master processes on a control socket (the relay's client rides on it too).
std::vector<pid_t> mastersOn(const std::string& controlPath) {
  // Matches on the text of the command line, so the options must stand in just this order. The
  // test that starts a master by hand keeps to it for that reason.
  return test::SshServer::processesWith("-M -N -S " + controlPath);
}

// Asks the connection to try now, and waits until it decided (and, when
// ready, its probe was answered): whatever the try does has begun by then.
bool tried(RemoteConnection& connection) {
  // Shared with the callback, which may still run after the wait below has given up and this
  // function has returned.
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  connection.tryNow([done] { done->set_value(); });
  return future.wait_for(30s) == std::future_status::ready;
}

using test::eventually;

class SshConnectionTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // The callbacks hold a pointer to this fixture, so the connections are ended here, while
    // reports_ still exists.
    for (auto& connection : connections_) {
      connection->disconnect();
      connection->endForQuit();
    }
    // No master of these tests outlives them.
    EXPECT_TRUE(eventually([&] { return test::SshServer::processesWith(folder_.path().string() + "/s-").empty(); }));
  }

  // Makes a connection but doesn't start it. Destination and answer limit are read from the
  // fixture at this point, so a test sets them before the call. The connection is also kept in
  // connections_, where TearDown() finds it.
  std::shared_ptr<RemoteConnection> connectionTo(const std::filesystem::path& config,
                                                 std::optional<std::string> askpass = std::nullopt,
                                                 RemoteTimings timings = quickTimings(),
                                                 std::shared_ptr<TimerSource> timers = nullptr) {
    // Earlier connections' threads read the environment when they start ssh:
    // it changes only for another file, and only once they have ended.
    if (!config_ || configPath_ != config) {
      for (auto& earlier : connections_) {
        earlier->setOnState({});  // its ending is not the new one's to report
        earlier->disconnect();
        earlier->endForQuit();
      }
      config_.reset();  // the earlier value comes back before the new one is set
      config_ = std::make_unique<test::ScopedEnv>("VESK_SSH_CONFIG", config.c_str());
      configPath_ = config;
    }
    RemoteConnectionOptions options;
    options.destination = destination_;
    // The count of connections so far gives each its own socket: s-0, s-1 and so on. None can ride
    // on another's master, and TearDown() finds them all by the common beginning. The name is
    // short because a Unix socket address holds little more than a hundred bytes.
    options.controlPath = (folder_ / ("s-" + std::to_string(connections_.size()))).string();
    options.helperDirectory = (folder_ / "helpers").string();
    options.askpass = askpass;
    options.controlSocket = (folder_ / "control.sock").string();
    options.machineTag = "test";
    options.localRoot = (folder_ / "mirror").string();
    options.serverTemp = (folder_ / "tmp").string();
    options.timings = timings;
    options.timers = std::move(timers);
    // Left alone unless a test sets it, so the other tests run with the built-in limit.
    if (answerLimit_) options.answerLimit = *answerLimit_;
    // Runs the work at once on the calling thread, since no main loop turns in these tests. The
    // callbacks therefore arrive on the connection's threads.
    options.mainQueue = [](std::function<void()> work) { work(); };
    auto connection = RemoteConnection::create(options);
    connection->setOnState([this](const RemoteState& state) { reports_.add(state); });
    connection->setOnShellNoise([this] {
      std::lock_guard guard(reports_.mutex);
      ++reports_.noise;
    });
    connection->setOnReady([this] {
      std::lock_guard guard(reports_.mutex);
      ++reports_.ready;
    });
    // Added after the control path was formed, because the size of this list is the number in the
    // next path.
    connections_.push_back(connection);
    return connection;
  }

  // Connects and waits until the connection is ready. The checks are EXPECT and not ASSERT because
  // GoogleTest's ASSERT needs a function that returns void, so the connection comes back even when
  // it failed.
  std::shared_ptr<RemoteConnection> readyConnection(const test::SshServer& server,
                                                    std::shared_ptr<TimerSource> timers = nullptr) {
    auto connection = connectionTo(server.clientConfig(), std::nullopt, quickTimings(), std::move(timers));
    connection->connect(false);
    // A failure ends the wait too, so a broken setup shows at once, with the server's log, and not
    // after 30 seconds.
    EXPECT_TRUE(reports_.waitFor([](const RemoteState& state) {
      return state.isReady() || state.kind() == RemoteState::Kind::failed;
    }));
    EXPECT_EQ(connection->state(), RemoteState::ready()) << test::readFile(server.folder() / "sshd.log");
    return connection;
  }

  // An executable script in the test folder.
  std::string script(const std::string& name, const std::string& text) {
    auto path = folder_.write(name, "#!/bin/sh\n" + text);
    std::filesystem::permissions(path, std::filesystem::perms(0755));
    return path.string();
  }

  // Declared first and so destroyed last: the sockets, scripts and configurations in it outlast
  // the connections that use them.
  test::TempDir folder_;
  std::string destination_ = test::SshServer::destination;  // of the connections made from now on
  Reports reports_;
  // Holds the variable for one configuration at a time. It stands before connections_, so the
  // connections are released before the environment changes back.
  std::unique_ptr<test::ScopedEnv> config_;
  std::filesystem::path configPath_;  // what config_ names
  std::vector<std::shared_ptr<RemoteConnection>> connections_;
  std::optional<std::size_t> answerLimit_;  // of the connections made from now on
};

TEST_F(SshConnectionTest, ReadyAgainstTheLoopbackServer) {
  test::SshServer server;
  ASSERT_TRUE(server.running()) << server.startError();
  auto connection = readyConnection(server);
  // The whole history and not just the end: exactly one attempt, with no reconnection in between.
  EXPECT_EQ(reports_.seen(), (std::vector<RemoteState>{RemoteState::connecting(), RemoteState::ready()}));
  EXPECT_EQ(connection->home(), server.home().string());
  EXPECT_EQ(connection->shell(), "/bin/bash");  // root's entry in the password database
  EXPECT_TRUE(connection->isMasterRunning());
  // readyConnection() returns on the state, and the ready callback may come a moment later, hence
  // the wait.
  EXPECT_TRUE(eventually([&] {
    std::lock_guard guard(reports_.mutex);
    return reports_.ready == 1;
  }));

  // A command that fails is still a result: the status comes through as 7 and the two streams stay
  // apart. A missing result means that the command couldn't be run at all.
  auto result = connection->run("echo hi; echo there >&2; exit 7", std::nullopt, 10);
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, (RemoteResult{7, "hi\n", "there\n", false}));
  // cat stops when its input ends, so "end" can appear only if the input was closed after the last
  // line.
  auto echoed = connection->run("cat; printf end", std::string("line one\nline two\n"), 10);
  ASSERT_TRUE(echoed);
  EXPECT_EQ(echoed->output, "line one\nline two\nend");

  // An output file takes standard output as it streams.
  const std::string file = (folder_ / "download").string();
  // More than a pipe holds on Linux by default, so the output has to be read while the command
  // still writes. tr turns the zero bytes into x for a simple comparison.
  auto download = connection->run("head -c 300000 /dev/zero | tr '\\0' x", std::nullopt, 10, file);
  ASSERT_TRUE(download);
  EXPECT_EQ(download->status, 0);
  EXPECT_EQ(test::readFile(file), std::string(300000, 'x'));

  connection->disconnect();
  EXPECT_TRUE(reports_.waitFor(RemoteState::idle()));
  EXPECT_TRUE(eventually([&] { return !connection->isMasterRunning(); }));
  // Without a master there is no result, in contrast to the status 7 above.
  EXPECT_EQ(connection->run("true", std::nullopt, 5), std::nullopt);
}

TEST_F(SshConnectionTest, LoginShellsGreetingsAndATrimmedPath) {
  test::SshServer server;
  ASSERT_TRUE(server.running()) << server.startError();
  auto connection = readyConnection(server);
  // Greeting and path are set after the connection is up, so the sessions opened from now on must
  // pick them up and the master stays as it is.
  server.setGreeting("Welcome to the test server!\nLast login: never\n");
  server.setPath("/usr/bin:/bin");
  // tcsh and fish don't read the syntax of sh, so the same script giving the same bytes under all
  // five shows that the login shell's own rules don't reach it.
  for (const char* shell : {"/bin/sh", "/bin/dash", "/bin/bash", "/bin/tcsh", "/usr/bin/fish"}) {
    SCOPED_TRACE(shell);
    // A missing shell counts as a failure and not as a skip, and the loop goes on with the others.
    if (access(shell, X_OK) != 0) {
      ADD_FAILURE() << shell << " is not installed (scripts/bootstrap installs it)";
      continue;
    }
    server.setShell(shell);
    // printf repeats its format for each argument, which gives four fields. They show that an
    // apostrophe survives, that PATH is the one the server set, that two spaces stay two, and that
    // a $HOME printed by an inner command isn't expanded again.
    auto result = connection->run("printf '%s|' \"it's\" \"$PATH\" 'a  b' \"$(printf '$HOME')\"", std::nullopt, 10);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 0) << result->errorText();
    EXPECT_EQ(result->output, "it's|/usr/bin:/bin|a  b|$HOME|");
    // The greeting is noticed but cut off: output and errors hold nothing of it.
    EXPECT_TRUE(result->noise);
    EXPECT_EQ(result->errors, "");
    // The same with input, which must reach the command and not the login shell that starts it.
    auto piped = connection->run("tr a-z A-Z", std::string("shout\n"), 10);
    ASSERT_TRUE(piped);
    EXPECT_EQ(piped->output, "SHOUT\n");
  }
  server.setGreeting("");
  auto quiet = connection->run("echo clean", std::nullopt, 10);
  ASSERT_TRUE(quiet);
  // The flag belongs to the single result, so it is gone as soon as the greeting is.
  EXPECT_FALSE(quiet->noise);
  // Told once for the whole connection, however many commands showed noise.
  EXPECT_TRUE(eventually([&] {
    std::lock_guard guard(reports_.mutex);
    return reports_.noise == 1;
  }));
}

TEST_F(SshConnectionTest, LearnsTheShellOfThePasswordDatabase) {
  test::SshServer server;
  ASSERT_TRUE(server.running()) << server.startError();
  // A getent that names tcsh as the login shell, first on PATH.
  std::filesystem::create_directories(server.folder() / "bin");
  // An entry of the password database has seven fields parted by colons, the last of which is the
  // login shell. The answer differs from root's bash in the first test, so it can't come from
  // anywhere else by chance.
  std::ofstream(server.folder() / "bin/getent") << "#!/bin/sh\necho 'root:x:0:0:root:/root:/usr/bin/tcsh'\n";
  std::filesystem::permissions(server.folder() / "bin/getent", std::filesystem::perms(0755));
  // Set before connecting, because the shell is learnt while the connection is prepared.
  server.setPath((server.folder() / "bin").string() + ":/usr/bin:/bin");
  auto connection = readyConnection(server);
  EXPECT_EQ(connection->shell(), "/usr/bin/tcsh");
  EXPECT_TRUE(connection->isCShell());
}

TEST_F(SshConnectionTest, PreparationFailures) {
  test::SshServer server;
  ASSERT_TRUE(server.running()) << server.startError();
  struct Case {
    const char* name;
    std::string shell;
    std::string sentence;
  };
  // /bin/false ends each session without running anything. The script runs commands but sets HOME
  // to a relative path, and that isn't accepted as a home folder.
  const Case cases[] = {
      {"no command runs", "/bin/false", "vesk-test connected, but wouldn't run a command."},
      {"no home", script("relative-home-sh", "HOME=somewhere exec /bin/sh \"$@\"\n"),
       "vesk-test connected, but didn't say where its home folder is."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.setShell(c.shell);
    // Without this the failure of the case before would satisfy waitForFailure() at once.
    reports_.clear();
    auto connection = connectionTo(server.clientConfig());
    connection->connect(false);
    ASSERT_TRUE(reports_.waitForFailure());
    EXPECT_EQ(connection->state(), RemoteState::failed(c.sentence));
    // Refused preparations are not retried on a whim.
    ASSERT_TRUE(tried(*connection));
    EXPECT_EQ(connection->state(), RemoteState::failed(c.sentence));
    // The login itself had succeeded, so a master was running when the preparation failed. It must
    // not be left behind.
    EXPECT_TRUE(eventually([&] { return !connection->isMasterRunning(); }));
  }
}

TEST_F(SshConnectionTest, MasterKilledIsReconnectedOnSchedule) {
  test::SshServer server;
  ASSERT_TRUE(server.running()) << server.startError();
  auto connection = readyConnection(server);
  auto masters = mastersOn(connection->controlPath());
  ASSERT_EQ(masters.size(), 1u);
  // Cleared before the kill, so that the ready waited for next is the one of the new master.
  reports_.clear();
  ::kill(masters[0], SIGKILL);
  ASSERT_TRUE(reports_.waitFor(RemoteState::ready()));
  EXPECT_EQ(reports_.seen(), (std::vector<RemoteState>{RemoteState::reconnecting(1), RemoteState::ready()}));
  auto result = connection->run("echo back", std::nullopt, 10);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->output, "back\n");

  // With the server down each retry fails, and the next waits longer.
  reports_.clear();
  server.stop();
  // The fourth wait is reached after three retries have failed against the stopped server.
  ASSERT_TRUE(reports_.waitFor(RemoteState::reconnecting(4)));
  // While the connection waits for its next retry a command gets no result.
  EXPECT_EQ(connection->run("true", std::nullopt, 5), std::nullopt);
  ASSERT_TRUE(server.start()) << server.startError();
  ASSERT_TRUE(reports_.waitFor(RemoteState::ready()));
  auto seen = reports_.seen();
  // At least the four waits and the final ready. More may have passed before the server was up
  // again, so the number isn't fixed.
  ASSERT_GE(seen.size(), 5u);
  // Checks all but the last state, which is ready: the numbers must run 1, 2, 3 without a gap or a
  // repeat.
  for (std::size_t i = 0; i + 1 < seen.size(); ++i) EXPECT_EQ(seen[i], RemoteState::reconnecting(int(i) + 1));

  // A successful reconnection starts the count again.
  reports_.clear();
  // Looked up again, since the reconnection started a new process with a new id.
  masters = mastersOn(connection->controlPath());
  ASSERT_EQ(masters.size(), 1u);
  ::kill(masters[0], SIGKILL);
  ASSERT_TRUE(reports_.waitFor(RemoteState::ready()));
  // The outage above went to 4 or more, and this one begins at 1.
  EXPECT_EQ(reports_.seen().front(), RemoteState::reconnecting(1));
}

TEST_F(SshConnectionTest, DisconnectCancelsAPendingRetry) {
  test::SshServer server;
  ASSERT_TRUE(server.running()) << server.startError();
  // The retry waits until fire() is called, so disconnect() comes before it by order and not by
  // luck of timing.
  auto timers = std::make_shared<test::ManualTimers>(std::set{WaitPurpose::retry});
  auto connection = readyConnection(server, timers);
  server.stop();
  ASSERT_TRUE(timers->waitForPending(WaitPurpose::retry));
  EXPECT_EQ(connection->state(), RemoteState::reconnecting(1));
  connection->disconnect();
  ASSERT_TRUE(reports_.waitFor(RemoteState::idle()));
  // With the server up again, a master started by mistake could really connect and wouldn't vanish
  // through a refusal.
  ASSERT_TRUE(server.start());
  // The retry's time comes; once the queue has handled whatever was still
  // due, nothing more can start a master.
  timers->fire(WaitPurpose::retry);
  ASSERT_TRUE(tried(*connection));
  // Searches for the socket path alone, which is wider than mastersOn(): a process counts whatever
  // its other options are.
  EXPECT_TRUE(test::SshServer::processesWith(connection->controlPath()).empty()) << "a master was started";
  EXPECT_EQ(connection->state(), RemoteState::idle());
  EXPECT_EQ(reports_.seen().back(), RemoteState::idle());
}

// A client configuration like the server's, pointing at another port.
std::filesystem::path configForPort(const test::SshServer& server, int port, const test::TempDir& folder) {
  std::string text = test::readFile(server.clientConfig());
  const std::string from = "Port " + std::to_string(server.port());
  // Replaces the first match, and the text must hold one: without it find() gives npos and
  // replace() throws std::out_of_range. With the port in its name the new file has its own path,
  // by which connectionTo() notices the change.
  text.replace(text.find(from), from.size(), "Port " + std::to_string(port));
  return folder.write("ssh_config_" + std::to_string(port), text);
}

TEST_F(SshConnectionTest, FailuresGiveTheirSentences) {
  struct Case {
    const char* name;
    test::SshServerOptions server;
    enum { normal, closedPort, silentListener } port;
    std::string sentence;
    bool retriedByTryNow;
  };
  test::SshServerOptions wrongKey;
  // The server runs as usual but doesn't know the client's key, so the login is refused after the
  // connection is made.
  wrongKey.authorizeKey = false;
  test::SshServerOptions wrongHostKey;
  wrongHostKey.knownHostKey = false;
  const Case cases[] = {
      {"wrong key", wrongKey, Case::normal, "vesk-test didn't accept your key or password.", false},
      {"wrong host key", wrongHostKey, Case::normal, "vesk-test's identity couldn't be confirmed, so Vesk didn't connect.",
       false},
      {"closed port", {}, Case::closedPort, "vesk-test refused the connection. SSH may not be running there.", true},
      {"silent listener", {}, Case::silentListener, "vesk-test didn't answer.", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::SshServer server(c.server);
    ASSERT_TRUE(server.running()) << server.startError();
    std::filesystem::path config = server.clientConfig();
    int listener = -1;
    // Nothing listens on this port, so the kernel refuses the connection at once and the case
    // needs no timeout.
    if (c.port == Case::closedPort) config = configForPort(server, test::freeLoopbackPort(), folder_);
    if (c.port == Case::silentListener) {
      // Accepts connections in the kernel and never says a word.
      listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      // The port stays zero, which lets bind() pick a free one. getsockname() reads it back for
      // the configuration.
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t length = sizeof address;
      ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
      ASSERT_EQ(::listen(listener, 8), 0);
      ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
      config = configForPort(server, ntohs(address.sin_port), folder_);
    }
    reports_.clear();
    RemoteTimings timings = quickTimings();
    timings.connectTimeout = 2;  // how long the silent listener is waited for
    auto connection = connectionTo(config, std::nullopt, timings);
    connection->connect(false);
    ASSERT_TRUE(reports_.waitForFailure());
    EXPECT_EQ(connection->state(), RemoteState::failed(c.sentence));
    EXPECT_EQ(reports_.seen().front(), RemoteState::connecting());

    // Only a failure the person cannot fix from here is tried again.
    reports_.clear();
    ASSERT_TRUE(tried(*connection));
    // A real second attempt starts with connecting again and then fails the same way, as nothing
    // has changed on the other side.
    if (c.retriedByTryNow) {
      ASSERT_TRUE(reports_.waitForFailure());
      EXPECT_EQ(reports_.seen().front(), RemoteState::connecting());
    } else {
      // tried() returns once the decision is made, and an attempt would have reported connecting
      // by then. An empty history therefore means that none began.
      EXPECT_TRUE(reports_.seen().empty());
    }
    // Closed after the second attempt, which needs the silent listener as much as the first one
    // did.
    if (listener >= 0) ::close(listener);
  }
}

TEST_F(SshConnectionTest, AskpassGetsThePassphraseQuestionAsSshWroteIt) {
  test::SshServerOptions options;
  options.clientKeyPassphrase = "open sesame";
  test::SshServer server(options);
  ASSERT_TRUE(server.running()) << server.startError();
  const auto asked = folder_ / "asked";
  // ssh gives the question as the first argument and reads the answer from standard output. The
  // script notes the question and three variables, one to a line. It appends them, so a second
  // question would add lines and break the comparison below.
  const std::string askpass = script(
      "askpass", "printf '%s\\n%s\\n%s\\n%s\\n' \"$1\" \"$VESK_ASKPASS_HOST\" \"$VESK_SOCKET\" \"$SSH_ASKPASS_REQUIRE\" >> '" +
                     asked.string() + "'\necho 'open sesame'\n");
  auto connection = connectionTo(server.clientConfig(), askpass);
  connection->connect(false);
  ASSERT_TRUE(reports_.waitFor(RemoteState::ready()));
  EXPECT_EQ(test::readFile(asked), "Enter passphrase for key '" + (server.folder() / "client_key").string() + "': \n" +
                                       "vesk-test\n" + (folder_ / "control.sock").string() + "\nforce\n");

  // Quiet: nothing is asked, so the key stays locked.
  std::filesystem::remove(asked);
  reports_.clear();
  // Uses the same configuration, so the first connection stays up. The new one has its own control
  // socket and must log in for itself.
  auto quiet = connectionTo(server.clientConfig(), askpass);
  // With true the connection may not ask anything, and the locked key is then no use for the
  // login.
  quiet->connect(true);
  ASSERT_TRUE(reports_.waitForFailure());
  EXPECT_EQ(quiet->state(), RemoteState::failed("vesk-test didn't accept your key or password."));
  // The file was removed before this attempt and the script writes it whenever it runs, so its
  // absence shows that no question was asked.
  EXPECT_FALSE(std::filesystem::exists(asked));
}

TEST_F(SshConnectionTest, AnUnknownHostKeyIsAskedAboutAndNeverTakenSilently) {
  test::SshServerOptions options;
  options.emptyKnownHosts = true;
  options.strictHostKeyChecking = "ask";
  test::SshServer server(options);
  ASSERT_TRUE(server.running()) << server.startError();
  const auto asked = folder_ / "asked";
  // Answers no, as a person who doesn't know the key might. The question is kept for the checks
  // below.
  const std::string askpass = script("askpass", "printf '%s' \"$1\" > '" + asked.string() + "'\necho no\n");
  auto connection = connectionTo(server.clientConfig(), askpass);
  connection->connect(false);
  ASSERT_TRUE(reports_.waitForFailure());
  EXPECT_EQ(connection->state(), RemoteState::failed("vesk-test's identity couldn't be confirmed, so Vesk didn't connect."));
  const std::string question = test::readFile(asked);
  EXPECT_NE(question.find("The authenticity of host '[127.0.0.1]:" + std::to_string(server.port())), std::string::npos)
      << question;
  EXPECT_NE(question.find("Are you sure you want to continue connecting (yes/no/[fingerprint])?"), std::string::npos);
  // ssh adds a host's key to this file once it is accepted. It must hold as little after the
  // refusal as it did before.
  EXPECT_EQ(test::readFile(server.folder() / "known_hosts"), "");
}

TEST_F(SshConnectionTest, RefusedSessionsAreTriedAgain) {
  test::SshServerOptions options;
  options.maxSessions = 2;  // the relay's session and one command
  test::SshServer server(options);
  ASSERT_TRUE(server.running()) << server.startError();
  auto connection = readyConnection(server);
  // The relay must have its session first. Otherwise both commands could fit into the two
  // sessions, and nothing would be refused.
  ASSERT_TRUE(connection->waitForRelay(10));
  // The first command holds its session until the server has refused the second.
  const std::string started = (folder_ / "first-started").string();
  const std::string log = (server.folder() / "sshd.log").string();
  std::optional<RemoteResult> first, second;
  // The first command watches the server's log and ends when the refusal is written there. It
  // gives up after 600 rounds of 0.05 seconds, about 30 seconds, which is within its limit of 60.
  std::thread slow([&] {
    first = connection->run("touch '" + started + "'; n=0; until grep -q 'no more sessions' '" + log +
                                "' || [ $n -ge 600 ]; do sleep 0.05; n=$((n+1)); done; echo first",
                            std::nullopt, 60);
  });
  // The file shows that the first command has its session, so the second one is sure to find both
  // taken.
  if (eventually([&] { return std::filesystem::exists(started); })) {
    second = connection->run("echo second", std::nullopt, 60);
  }
  // Joined before the first ASSERT: leaving the test with the thread still joinable would end the
  // whole program.
  slow.join();
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  EXPECT_EQ(*first, (RemoteResult{0, "first\n", "", false}));
  EXPECT_EQ(*second, (RemoteResult{0, "second\n", "", false}));
  // Without this the test would also pass if the server had let both commands in.
  EXPECT_NE(test::readFile(server.folder() / "sshd.log").find("no more sessions"), std::string::npos)
      << "the second command was never refused";
}

TEST_F(SshConnectionTest, ACommandPastItsLimitEndsOnTheServerToo) {
  test::SshServer server;
  ASSERT_TRUE(server.running()) << server.startError();
  auto connection = readyConnection(server);
  struct Case {
    const char* name;
    std::string script;
    std::string mark;
  };
  // The odd durations double as marks by which these processes are found in the process list. The
  // second script ignores TERM, and so do the sleeps it starts, so it takes a signal that can't be
  // ignored to end it.
  const Case cases[] = {
      {"sleeping", "echo started; sleep 3607; echo never", "sleep 3607"},
      {"ignoring termination", "trap '' TERM; while :; do sleep 3608; done", "sleep 3608"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = connection->run(c.script, std::nullopt, 1);
    ASSERT_TRUE(result);
    // The first script had already printed "started", yet the result holds no output: a command
    // past its limit gives the status 124 and the sentence alone.
    EXPECT_EQ(*result, (RemoteResult{124, "", "Timed out.", false}));
    EXPECT_TRUE(eventually([&] { return test::SshServer::processesWith(c.mark).empty(); }))
        << "left running on the server";
  }
  // The slots were given back.
  for (int i = 0; i < 3; ++i) {
    // Had the ended commands kept their slots, these would have to wait for one or go without a
    // result.
    auto after = connection->run("echo fine", std::nullopt, 10);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->output, "fine\n");
  }
}

// A hostile server that answers without end (on its output or its errors)
// holds no more of the app's memory than the answer limit: the command is
// ended there, on the server too, and fails with a sentence.
TEST_F(SshConnectionTest, AnEndlessAnswerIsCutAtItsLimit) {
  test::SshServer server;
  ASSERT_TRUE(server.running()) << server.startError();
  // 1048576 bytes. Set before readyConnection(), because the options take it over when the
  // connection is made.
  answerLimit_ = 1 << 20;
  auto connection = readyConnection(server);
  struct Case {
    const char* name;
    std::string script;
    std::string mark;
  };
  // yes repeats its word without end, and the word is also the mark by which the process is found.
  // The scripts cover both streams.
  const Case cases[] = {
      {"output", "yes endless-answer-3610", "endless-answer-3610"},
      {"errors", "yes endless-errors-3611 >&2", "endless-errors-3611"},
      {"errors of a transfer", "yes endless-file-3612 >&2", "endless-file-3612"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::string> file;
    // With a file the output goes to disk, but the errors are still gathered in memory, so the
    // limit must hold for them here as well.
    if (std::string(c.name) == "errors of a transfer") file = (folder_ / "answer").string();
    // The time limit of 600 is far off, so it is the size of the answer that ends the command. The
    // status 125 tells it from the 124 of a timeout.
    auto result = connection->run(c.script, std::nullopt, 600, file);
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, (RemoteResult{125, "", "The server's answer was too long, so the command was ended.", false}));
    EXPECT_TRUE(eventually([&] { return test::SshServer::processesWith(c.mark).empty(); }))
        << "left running on the server";
  }
  // An answer within the limit, and the slots given back.
  for (int i = 0; i < 3; ++i) {
    auto after = connection->run("head -c 1000000 /dev/zero | wc -c", std::nullopt, 30);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->output, "1000000\n");
  }
}

TEST_F(SshConnectionTest, AMasterLeftByAnEarlierRunIsEnded) {
  test::SshServer server;
  ASSERT_TRUE(server.running()) << server.startError();
  // Made but not connected yet: it is needed first for the path of its control socket.
  auto connection = connectionTo(server.clientConfig());
  // An earlier run's master on the same socket.
  ProcessCommand command;
  command.executable = RemoteConnection::sshExecutable;
  // The order -M, -N, -S is the one mastersOn() looks for, so this master would be counted too if
  // it stayed. ControlPersist=no keeps it from going into the background, where the spawned
  // process would no longer be the master.
  command.arguments = {"-F", server.clientConfig().string(), "-M", "-N", "-S", connection->controlPath(), "-o",
                       "ControlPersist=no", test::SshServer::destination};
  auto old = ChildProcess::spawn(command);
  ASSERT_TRUE(old);
  // The socket shows that the old master is up. Connecting earlier could miss it, and the test
  // would prove nothing.
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(connection->controlPath()); }));
  connection->connect(false);
  ASSERT_TRUE(reports_.waitFor(RemoteState::ready()));
  EXPECT_TRUE(eventually([&] { return old->hasEnded(); }));
  auto masters = mastersOn(connection->controlPath());
  // One is left, and since the old process has ended it is the new connection's own.
  EXPECT_EQ(masters.size(), 1u);
}

TEST_F(SshConnectionTest, EndForQuitEndsTheMasterAndKeepsTheState) {
  test::SshServer server;
  ASSERT_TRUE(server.running()) << server.startError();
  // Holds back the handling of the master's end, so that it arrives after the quit for certain.
  auto timers = std::make_shared<test::ManualTimers>(std::set{WaitPurpose::masterEnd});
  auto connection = readyConnection(server, timers);
  connection->endForQuit();
  EXPECT_TRUE(eventually([&] { return test::SshServer::processesWith(connection->controlPath()).empty(); }));
  // The master's end arrives after the quit and is ignored once handled.
  ASSERT_TRUE(timers->waitForPending(WaitPurpose::masterEnd));
  // Exactly one wait was pending. With zero fired, the check of the state below would say nothing.
  ASSERT_EQ(timers->fire(WaitPurpose::masterEnd), 1u);
  ASSERT_TRUE(tried(*connection));
  // Outside a quit the end of a master leads to reconnecting. Here the state must stay as it was.
  EXPECT_EQ(connection->state(), RemoteState::ready());
}

TEST_F(SshConnectionTest, TryNowOnAReadyConnectionProbesIt) {
  test::SshServer server;
  ASSERT_TRUE(server.running()) << server.startError();
  auto connection = readyConnection(server);
  reports_.clear();
  ASSERT_TRUE(tried(*connection));  // the probe succeeds: nothing changes
  EXPECT_TRUE(reports_.seen().empty());
  // Sessions refused: the probe fails, the master is ended and reconnected.
  server.setShell("/bin/false");
  // The master itself keeps running, but no new session can run a command. The probe opens one and
  // so finds out what the master's process alone wouldn't show.
  connection->tryNow();
  // A failed probe is treated like a lost connection and not like a refused preparation: the
  // result is a retry and not a failure.
  ASSERT_TRUE(reports_.waitFor(RemoteState::reconnecting(1)));
}

// A destination ssh would read as an option, or one that holds what no
// server name holds, never reaches ssh: the connection fails at once, with
// a sentence of ours in place of ssh's usage text.
TEST_F(SshConnectionTest, ADestinationSshWouldMisreadIsRefused) {
  test::SshServer server;
  ASSERT_TRUE(server.running()) << server.startError();
  // Several destinations below carry a command that creates this file. If ssh or a shell ran one
  // of them, the file would give it away.
  const std::string ran = (folder_ / "ran").string();
  const std::string sentence = RemoteConnection::refusedDestinationSentence;
  // The port 65536 is one past the highest there is. The last three hold characters of two or
  // three bytes in UTF-8, so a check of single ASCII characters wouldn't catch them.
  const std::pair<const char*, std::string> cases[] = {
      {"an option", "-oProxyCommand=touch " + ran},
      {"an option without a value", "-V"},
      {"an option after the scheme", "ssh://-oProxyCommand=true"},
      {"an option after a user", "ssh://u@-x"},
      {"an option in brackets", "ssh://[-x]:22"},
      {"an option as the user", "-u@vesk-test"},
      {"only the scheme", "ssh://"},
      {"empty", ""},
      {"a user and no host", "root@"},
      {"dot", "."},
      {"dot dot", ".."},
      {"dot dot after the scheme", "ssh://.."},
      {"a port that is no number", "ssh://vesk-test:2x"},
      {"a port out of range", "ssh://vesk-test:65536"},
      {"a shell sign", "vesk-test;touch " + ran},
      {"a command substitution", "vesk-test$(touch " + ran + ")"},
      {"a backquote", "vesk-test`true`"},
      {"a quote in the user", "a'b@vesk-test"},
      {"a space", "vesk-test true"},
      {"a tab", "vesk-test\t"},
      {"a line feed", "vesk-test\nother"},
      {"an escape sequence", "\x1b[2Kvesk-test"},
      {"DEL", "vesk-test\x7f"},
      {"a C1 control", "vesk\xc2\x9btest"},
      {"a no-break space", "vesk\xc2\xa0test"},
      {"a line separator", "vesk\xe2\x80\xa8test"},
  };
  for (const auto& [name, destination] : cases) {
    SCOPED_TRACE(name);
    // Read when connectionTo() builds the options, so it has to be set before that call.
    destination_ = destination;
    reports_.clear();
    auto connection = connectionTo(server.clientConfig());
    connection->connect(false);
    ASSERT_TRUE(reports_.waitForFailure());
    // The refusal follows the usual path of states, so the app needs no special case: connecting
    // comes first, then the failure with its sentence.
    EXPECT_EQ(reports_.seen(), (std::vector<RemoteState>{RemoteState::connecting(), RemoteState::failed(sentence)}));
    EXPECT_TRUE(mastersOn(connection->controlPath()).empty());
    // Nothing else gives it to ssh either.
    EXPECT_FALSE(connection->ensureTerminalConnection(1));
    EXPECT_EQ(connection->forwardToMac(22, std::nullopt), std::nullopt);
    // Only the person can mend it: no retry.
    reports_.clear();
    ASSERT_TRUE(tried(*connection));
    EXPECT_TRUE(reports_.seen().empty());
  }
  // Checked once after all the cases, by which time each has made its attempt and its retry.
  EXPECT_FALSE(std::filesystem::exists(ran));

  // A name with a "-" inside, and a user, is a name like any other.
  destination_ = "ssh://root@vesk-test";
  reports_.clear();
  auto connection = connectionTo(server.clientConfig());
  connection->connect(false);
  ASSERT_TRUE(reports_.waitFor([](const RemoteState& state) {
    return state.isReady() || state.kind() == RemoteState::Kind::failed;
  }));
  EXPECT_EQ(connection->state(), RemoteState::ready());
}

}  // namespace
}  // namespace ssh_connection_test
}  // namespace vesk
