// Local processes as a connection runs them: input, time limits, output
// files and the output marker.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "VeskCore/remote/mux_client.h"
#include "VeskCore/remote/remote_connection.h"
#include "VeskCore/remote/remote_shell.h"
#include "support/temp_dir.h"
#include "remote_printers.h"

namespace vesk {
namespace remote_process_test {
namespace {

// Runs the script through sh -c. The 30 seconds keep a hanging script from blocking the test run;
// tests about time or size set their own limits.
RemoteProcessRequest shell(const std::string& script) {
  RemoteProcessRequest request;
  request.executable = "/bin/sh";
  request.arguments = {"-c", script};
  request.timeout = 30;
  return request;
}

// The scripts below spell the same bytes as \036vesk-out\036, in printf's octal notation.
const std::string marker(RemoteShell::outputMarker);

TEST(RemoteProcessTest, OutputErrorsAndStatus) {
  auto result = RemoteConnection::runProcess(shell("printf out; printf err >&2; exit 3"));
  ASSERT_TRUE(result);
  // The fields are status, output, errors and noise. A failing command is still a result, so the
  // optional is filled and the status tells of the failure.
  EXPECT_EQ(*result, (RemoteResult{3, "out", "err", false}));
  EXPECT_EQ(result->text(), "out");
  EXPECT_FALSE(result->succeeded());
}

TEST(RemoteProcessTest, InputIsDeliveredWholeAndClosed) {
  auto request = shell("wc -c");
  // wc prints its count at the end of its input, so this also fails if the pipe is left open after
  // the last byte.
  request.input = std::string(3 * 1024 * 1024, 'z');  // more than a pipe holds
  auto result = RemoteConnection::runProcess(request);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 0);
  // Some versions of wc pad the number with spaces, which stoll skips.
  EXPECT_EQ(std::stoll(result->output), 3 * 1024 * 1024);

  // A command that never reads its input still ends, and so does this run.
  auto ignoring = shell("exec 0<&-; echo done");
  // The script closes its input at once, so most of this megabyte has no reader. The failed write
  // must neither end the test process nor hide the output.
  ignoring.input = std::string(1024 * 1024, 'z');
  auto quick = RemoteConnection::runProcess(ignoring);
  ASSERT_TRUE(quick);
  EXPECT_EQ(quick->output, "done\n");
}

TEST(RemoteProcessTest, TimeLimitEndsEvenAProcessThatIgnoresTermination) {
  // The empty trap makes the shell ignore SIGTERM, so the run has to go on to SIGKILL, which
  // cannot be ignored.
  auto request = shell("trap '' TERM; printf early; while :; do sleep 1; done");
  request.timeout = 0.3;
  RemoteProcessLimits limits;
  limits.killAfter = 0.2;
  auto outcome = runRemoteProcess(request, limits);
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(outcome->timedOut);
  // What was printed before the limit is dropped: "early" does not appear in the result.
  EXPECT_EQ(outcome->result, (RemoteResult{124, "", "Timed out.", false}));
}

// A local process that answers without end is ended at the answer limit.
TEST(RemoteProcessTest, AnEndlessAnswerEndsTheProcessAtTheLimit) {
  for (const std::string stream : {"", " >&2"}) {
    SCOPED_TRACE(stream.empty() ? "output" : "errors");
    // With the redirection the flood goes to the error stream, so the limit is checked on both.
    auto request = shell("yes" + stream);
    // Far longer than the flood needs, so that the size and not the time ends the process.
    request.timeout = 600;
    request.answerLimit = 1 << 20;
    auto outcome = runRemoteProcess(request);
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(outcome->answerTooLong);
    EXPECT_FALSE(outcome->timedOut);
    EXPECT_EQ(outcome->result,
              (RemoteResult{125, "", "The server's answer was too long, so the command was ended.", false}));
  }
  // Up to the limit the answer is whole.
  auto request = shell("head -c 1048576 /dev/zero");
  // The limit is inclusive: 1 << 20 is 1048576, exactly what head writes, and nothing is cut.
  request.answerLimit = 1 << 20;
  auto whole = runRemoteProcess(request);
  ASSERT_TRUE(whole);
  EXPECT_FALSE(whole->answerTooLong);
  EXPECT_EQ(whole->result.output.size(), 1u << 20);
}

TEST(RemoteProcessTest, MarkedOutputLosesItsGreeting) {
  auto request = shell("printf 'Welcome\\n'; printf '\\036vesk-out\\036'; printf 'a\\036vesk-out\\036b'");
  request.marked = true;
  auto result = RemoteConnection::runProcess(request);
  ASSERT_TRUE(result);
  // The first marker ends the greeting and is removed with it. A second one is data and stays, and
  // "Welcome" in front of the first sets noise.
  EXPECT_EQ(result->output, "a" + marker + "b");
  EXPECT_TRUE(result->noise);
}

TEST(RemoteProcessTest, OutputFiles) {
  test::TempDir dir;
  const std::string file = (dir / "out").string();
  // Longer than some of the new contents, so a file that is not emptied first would show
  // leftovers. The cases share this file for the same reason.
  dir.write("out", "old contents that must go");
  struct Case {
    const char* name;
    bool marked;
    std::string script;
    std::string contents;
    bool noise;
  };
  std::string counted;  // what `seq 1 400000` prints: megabytes, each byte where it belongs
  // The text comes to 2688895 bytes, many times what a pipe holds, so a lost or reordered chunk
  // shows up in the comparison.
  for (int i = 1; i <= 400000; ++i) counted += std::to_string(i) + "\n";
  // Noise means text before a marker. With no marker at all, "plain" is the answer itself and is
  // written whole. In an unmarked run the marker bytes are data too.
  const Case cases[] = {
      {"marked, megabytes after the marker", true, "printf '\\036vesk-out\\036'; seq 1 400000", counted, false},
      // The marker arrives split over two writes.
      {"marked", true, "printf 'motd\\n\\036ves'; sleep 0.1; printf 'k-out\\036data'; head -c 200000 /dev/zero",
       "data" + std::string(200000, '\0'), true},
      {"marked without marker", true, "printf plain", "plain", false},
      {"unmarked", false, "printf '\\036vesk-out\\036raw'", marker + "raw", false},
  };
  for (const auto& c : cases) {
    auto request = shell(c.script);
    request.marked = c.marked;
    request.outputFile = file;
    auto result = RemoteConnection::runProcess(request);
    ASSERT_TRUE(result) << c.name;
    EXPECT_EQ(result->status, 0) << c.name;
    // The bytes went to the file, so none are kept in memory as well.
    EXPECT_EQ(result->output, "") << c.name;
    EXPECT_EQ(result->noise, c.noise) << c.name;
    EXPECT_EQ(test::readFile(file), c.contents) << c.name;
  }
  // A file that cannot be made leaves the command running, its output discarded.
  auto request = shell("printf x; exit 4");
  request.outputFile = (dir / "missing/folder/out").string();
  request.marked = true;
  auto result = RemoteConnection::runProcess(request);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 4);
}

TEST(RemoteProcessTest, AProgramThatCannotStartAnswersNothing) {
  RemoteProcessRequest request;
  request.executable = "/nonexistent/ssh";
  // No result at all differs from a failed command: here there was no process to give a status.
  EXPECT_EQ(RemoteConnection::runProcess(request), std::nullopt);
}

TEST(RemoteProcessTest, LeftoverSocketsAreEndedAndRemoved) {
  test::TempDir dir;
  dir.write("s-old", "");
  dir.write("s-kept", "");
  dir.write("other", "");
  // Of the three files just "s-old" goes: "s-kept" is on the list to keep, and "other" lacks the
  // "s-" prefix. Plain files stand in for sockets, so removal does not depend on a master that
  // answers.
  RemoteConnection::endLeftovers(dir.path().string(), {"s-kept"}, 2);
  EXPECT_FALSE(std::filesystem::exists(dir / "s-old"));
  EXPECT_TRUE(std::filesystem::exists(dir / "s-kept"));
  EXPECT_TRUE(std::filesystem::exists(dir / "other"));
  RemoteConnection::endLeftovers((dir / "missing").string(), {}, 2);  // nothing to read, nothing ended
}


TEST(MuxCommandTest, WithoutAMasterNothingConnectsAnew) {
  test::TempDir dir;
  struct Case {
    const char* name;
    std::string socket;
    std::string errors;  // the start of what ssh would say
  };
  // The 120 letters alone exceed the 108 bytes that Linux gives a socket path, so this case fails
  // before a connection can be tried.
  const Case cases[] = {
      {"no socket", (dir / "s-none").string(), "Control socket connect(" + (dir / "s-none").string() + "): "},
      {"path too long", (dir / std::string(120, 'x')).string(), "Control socket connect("},
  };
  for (const auto& c : cases) {
    MuxCommandRequest request;
    request.controlPath = c.socket;
    request.command = "true";
    request.timeout = 5;
    auto outcome = runMuxCommand(request);
    ASSERT_TRUE(outcome) << c.name;
    // 255 is the status ssh itself uses for its own errors, so callers can treat both ways of
    // running a command alike.
    EXPECT_EQ(outcome->result.status, 255) << c.name;
    // Just the start is compared, since the system's own error text may follow.
    EXPECT_TRUE(outcome->result.errors.starts_with(c.errors)) << c.name << ": " << outcome->result.errors;
    EXPECT_FALSE(outcome->timedOut) << c.name;
  }
}

TEST(MuxCommandTest, ASocketThatIsNoMaster) {
  test::TempDir dir;
  const std::string path = (dir / "s-fake").string();
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The extra byte is the terminating null. The path must fit into sun_path with it.
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Once the socket listens, the system queues connections, so the client may connect before the
  // peer thread reaches accept.
  ASSERT_EQ(::listen(listener.get(), 4), 0);
  // One peer hangs up at once; another never answers.
  std::thread peer([&] {
    // Accepts come in the order of the two runs below: the first connection belongs to hungUp, the
    // second to silent.
    UniqueFd first(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    first.reset();
    UniqueFd second(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    char byte;
    // Reads and drops what the client sends, without a reply, until the client closes its end; the
    // thread ends after that.
    while (::read(second.get(), &byte, 1) > 0) {
    }
  });
  MuxCommandRequest request;
  request.controlPath = path;
  request.command = "true";
  request.timeout = 5;
  auto hungUp = runMuxCommand(request);
  ASSERT_TRUE(hungUp);
  EXPECT_EQ(hungUp->result.status, 255);
  // A peer that hangs up is reported as a failed connection without waiting out the five seconds.
  EXPECT_FALSE(hungUp->timedOut);

  request.timeout = 0.3;
  auto silent = runMuxCommand(request);
  ASSERT_TRUE(silent);
  EXPECT_TRUE(silent->timedOut);
  EXPECT_EQ(silent->result, timedOutResult());
  ::shutdown(listener.get(), SHUT_RDWR);
  // The thread uses listener by reference, so it has to end before this scope does.
  peer.join();
}

}  // namespace
}  // namespace remote_process_test
}  // namespace vesk
