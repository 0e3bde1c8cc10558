// Extra master connections for terminals on a real OpenSSH server: slots
// started, tested, found dead and started again, the terminal's own ssh
// command, passwords asked through the askpass program, and the end of
// every extra master with the connection.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "VeskCore/core/process_run.h"
#include "VeskCore/remote/remote_shell.h"
#include "server_fixture.h"

namespace vesk {
namespace terminal_connection_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Drives real ssh masters by slot number: one call names the slot's socket, one brings up a master
// on it, one asks whether it answers. Slots above zero have sockets of their own, while zero and
// below share the main one. What the connection reports is checked against the process list and
// the file system, so a stale socket or a second master shows up. The password tests at the end
// swap in another server and build their own connection with an askpass script.
class TerminalConnectionTest : public test::RemoteServerTest {
 protected:
  // The background masters of a slot's socket.
  static std::vector<pid_t> masters(const std::string& socket) {
    // The closing space ends the path, so slot 1 does not also find "-t10". A terminal's client
    // carries the same "-S" argument, so counts are taken when no terminal runs.
    return test::SshServer::processesWith("-S " + socket + " ");
  }
};

TEST_F(TerminalConnectionTest, ArgumentsRideOnTheSlotsSocket) {
  auto connection = this->connection();
  const std::string main = connection->controlPath();
  EXPECT_EQ(connection->terminalControlPath(0), main);
  // Negative slots fall back to the main socket too; no "-t-1" path is made.
  EXPECT_EQ(connection->terminalControlPath(-1), main);
  EXPECT_EQ(connection->terminalControlPath(8), main + "-t8");

  // The order matters: client options, then the destination, then the wrapped command as one last
  // argument.
  auto expected = connection->clientArguments(true);
  expected.push_back(test::SshServer::destination);
  expected.push_back(RemoteShell::wrap("echo hi", false));
  EXPECT_EQ(connection->terminalArguments("echo hi", 0), expected);
  EXPECT_EQ(connection->terminalArguments("echo hi", -3), expected);

  auto second = connection->terminalArguments("echo hi", 2);
  auto socket = std::find(second.begin(), second.end(), "-S");
  // The next line reads the element after "-S", which must exist.
  ASSERT_NE(socket, second.end());
  EXPECT_EQ(*(socket + 1), main + "-t2");
  // The count compares whole arguments, so "-t2" paths that merely begin with the main path do not
  // count. A hit would mean the terminal still points at the main master.
  EXPECT_EQ(std::count(second.begin(), second.end(), main), 0);
  EXPECT_EQ(second.back(), expected.back());
}

TEST_F(TerminalConnectionTest, SlotZeroAndBelowNeedNoMaster) {
  auto connection = this->connection();
  // Nothing runs: there is no main master, and still these answer at once.
  EXPECT_TRUE(connection->ensureTerminalConnection(0));
  EXPECT_TRUE(connection->ensureTerminalConnection(-2));
  EXPECT_TRUE(connection->terminalConnectionAnswers(0));
  // Asking and ensuring differ below zero: slot -2 is ensured without work, but slot -1 does not
  // count as answering, while slot 0 does.
  EXPECT_FALSE(connection->terminalConnectionAnswers(-1));
  EXPECT_FALSE(connection->terminalConnectionAnswers(3));
  // The calls above must not have started a main master as a side effect.
  EXPECT_FALSE(fs::exists(connection->controlPath()));
}

TEST_F(TerminalConnectionTest, ASlotMasterStartsAnswersAndIsStartedAgainAfterItDies) {
  auto connection = this->connection();
  const std::string socket = connection->terminalControlPath(1);
  ASSERT_TRUE(connection->ensureTerminalConnection(1));
  EXPECT_TRUE(fs::exists(socket));
  EXPECT_TRUE(connection->terminalConnectionAnswers(1));
  auto first = masters(socket);
  // An assertion, because the pid is taken with front() further down.
  ASSERT_EQ(first.size(), 1u);

  // A terminal rides on it: a tty, the script's output.
  auto terminal = test::runProgram(RemoteConnection::sshExecutable,
                                   connection->terminalArguments("tty >/dev/null && echo on-a-tty", 1));
  // Exit code 0 already proves the tty: outside a terminal, tty fails and && skips the echo.
  EXPECT_EQ(terminal.exitCode, 0) << terminal.err;
  EXPECT_NE(terminal.out.find("on-a-tty"), std::string::npos) << terminal.out;

  // Asked again while it lives: the same master.
  ASSERT_TRUE(connection->ensureTerminalConnection(1));
  EXPECT_EQ(masters(socket), first);

  // Killed, it leaves its socket behind, which no longer answers.
  ::kill(first.front(), SIGKILL);
  // The signal is delivered asynchronously, so the process may be listed a moment longer.
  ASSERT_TRUE(test::eventually([&] { return masters(socket).empty(); }));
  // SIGKILL leaves ssh no chance to remove its socket. That is why the file's existence cannot
  // stand for a living master.
  EXPECT_TRUE(fs::exists(socket));
  EXPECT_FALSE(connection->terminalConnectionAnswers(1));

  ASSERT_TRUE(connection->ensureTerminalConnection(1));
  EXPECT_TRUE(connection->terminalConnectionAnswers(1));
  auto second = masters(socket);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(second, first);
}

TEST_F(TerminalConnectionTest, TerminalsOfOneSlotNeverStartTwoMasters) {
  auto connection = this->connection();
  const std::string socket = connection->terminalControlPath(4);
  std::vector<std::thread> terminals;
  // Atomic, since three threads may raise it at once.
  std::atomic<int> started{0};
  for (int i = 0; i < 3; ++i) {
    terminals.emplace_back([&] {
      // Whichever thread starts the master, the others must also get true and share it.
      if (connection->ensureTerminalConnection(4)) ++started;
    });
  }
  for (auto& thread : terminals) thread.join();
  EXPECT_EQ(started.load(), 3);
  EXPECT_EQ(masters(socket).size(), 1u);
}

TEST_F(TerminalConnectionTest, DisconnectEndsEveryExtraMaster) {
  auto connection = this->connection();
  ASSERT_TRUE(connection->ensureTerminalConnection(1));
  ASSERT_TRUE(connection->ensureTerminalConnection(8));
  // Shows that the process search finds this master now, so an empty result after the disconnect
  // means something.
  ASSERT_EQ(masters(connection->terminalControlPath(8)).size(), 1u);

  connection->disconnect();
  EXPECT_TRUE(test::eventually([&] {
    return masters(connection->terminalControlPath(1)).empty() && masters(connection->terminalControlPath(8)).empty();
  }));
  EXPECT_FALSE(connection->terminalConnectionAnswers(8));
}

TEST_F(TerminalConnectionTest, AFailedStartAnswersFalse) {
  auto connection = this->connection();
  server_->stop();
  EXPECT_FALSE(connection->ensureTerminalConnection(2));
  EXPECT_FALSE(connection->terminalConnectionAnswers(2));
}

// A second server whose key is locked, or whose host key is unknown, reached
// by a connection with a password program.
class TerminalPasswordTest : public test::RemoteServerTest {
 protected:
  // Builds a connection to the given server with its own socket path and askpass program. The old
  // ScopedEnv goes first: in a plain assignment it would be destroyed after the new one had set
  // the variable, and could undo it.
  std::shared_ptr<RemoteConnection> askingConnection(const test::SshServer& other, const std::string& askpass) {
    config_.reset();
    config_ = std::make_unique<test::ScopedEnv>("VESK_SSH_CONFIG", other.clientConfig().c_str());
    RemoteConnectionOptions options;
    options.destination = test::SshServer::destination;
    options.controlPath = (folder_ / "s-asking").string();
    options.helperDirectory = helpers().string();
    options.askpass = askpass;
    options.controlSocket = (folder_ / "control.sock").string();
    options.machineTag = "test";
    options.localRoot = (folder_ / "mirror").string();
    options.serverTemp = serverTemp().string();
    options.timings = quickTimings();
    // Must follow the line above, which replaces all timings.
    options.timings.terminalStartTimeout = 30;
    // Work for the main queue runs at once on the calling thread, as no event loop runs here.
    options.mainQueue = [](std::function<void()> work) { work(); };
    auto made = RemoteConnection::create(options);
    connections_.push_back(made);
    return made;
  }
};

TEST_F(TerminalPasswordTest, TheSlotMasterAsksThroughThePasswordProgram) {
  test::SshServerOptions locked;
  // The same phrase the askpass script below prints; with another one the key would stay locked.
  locked.clientKeyPassphrase = "open sesame";
  test::SshServer other(locked);
  ASSERT_TRUE(other.running()) << other.startError();
  const auto asked = folder_ / "asked";
  const std::string askpass = script(
      "askpass",
      "printf '%s|%s|%s|%s\\n' \"$VESK_ASKPASS_HOST\" \"$VESK_SOCKET\" \"$SSH_ASKPASS_REQUIRE\" \"$DISPLAY\" >> '" +
          asked.string() + "'\necho 'open sesame'\n");
  // With DISPLAY cleared, the ":0" in the record must have been supplied for the askpass program.
  test::ScopedEnv noDisplay("DISPLAY", nullptr);
  auto connection = askingConnection(other, askpass);
  ASSERT_TRUE(connection->ensureTerminalConnection(3));
  EXPECT_TRUE(connection->terminalConnectionAnswers(3));
  // The script appends a line per run, so an exact match also shows that it was asked once.
  EXPECT_EQ(test::readFile(asked), "vesk-test|" + (folder_ / "control.sock").string() + "|force|:0\n");
}

TEST_F(TerminalPasswordTest, AnUnknownHostKeyIsNeverTaken) {
  test::SshServerOptions unknown;
  unknown.emptyKnownHosts = true;
  // With no known hosts, "ask" makes ssh put the host key to the askpass program, which answers
  // no.
  unknown.strictHostKeyChecking = "ask";
  test::SshServer other(unknown);
  ASSERT_TRUE(other.running()) << other.startError();
  auto connection = askingConnection(other, script("askpass", "echo no\n"));
  EXPECT_FALSE(connection->ensureTerminalConnection(1));
  // The refused key must not have been written down either.
  EXPECT_EQ(test::readFile(other.folder() / "known_hosts"), "");
}

}  // namespace
}  // namespace terminal_connection_test
}  // namespace vesk
