// The session server seen through its socket: a test client speaks the frames.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "session_harness.h"
#include "support/program_run.h"

namespace vesk::test {
namespace session_server_test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const std::string kMark = "\x1b[1m\x1b[7m%\x1b[27m\x1b[1m\x1b[0m";

// Attaches until the replay holds text (the program may still be printing).
std::vector<Frame> attachWhenReplayHolds(const SessionPlace& place, const std::string& text) {
  std::vector<Frame> frames;
  waitUntil(
      [&] {
        FrameClient client(place.socket);
        frames = client.attach();
        return outputOf(frames).find(text) != std::string::npos;
      },
      8000ms);
  return frames;
}

TEST(SessionServer, ReplaysOutputFromTheStartAndSaysWhoItIs) {
  SessionPlace place;
  ASSERT_EQ(place.start({"/bin/sh", "-c", "printf 'one\\ntwo\\n'; exec sleep 30"}), 0);
  auto frames = attachWhenReplayHolds(place, "two");
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.front().type, 'D');
  EXPECT_EQ(frames.front().payload.rfind("one\r\ntwo\r\n", 0), 0u) << "no mode frame before a replay from the start";
  const Frame& ready = frames.back();
  ASSERT_EQ(ready.type, 'R');
  ASSERT_EQ(ready.payload.size(), 6u);
  EXPECT_EQ(ready.payload[0], 1);
  EXPECT_EQ(ready.payload[1], 1);
  auto b = reinterpret_cast<const unsigned char*>(ready.payload.data());
  long id = static_cast<long>(b[2]) << 24 | b[3] << 16 | b[4] << 8 | b[5];
  EXPECT_EQ(id, place.serverId());
  EXPECT_TRUE(processExists(place.programId()));
}

TEST(SessionServer, QuietSessionReplaysNothing) {
  SessionPlace place;
  ASSERT_EQ(place.start({"/bin/sleep", "30"}), 0);
  FrameClient client(place.socket);
  auto frames = client.attach();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].type, 'R');
  EXPECT_EQ(frames[0].payload[0], 0);
}

TEST(SessionServer, TypedInputReachesAShell) {
  SessionPlace place;
  ASSERT_EQ(place.start({"/bin/sh"}), 0);
  FrameClient client(place.socket);
  client.attach();
  client.send('D', "echo hel''lo-$((2+3))\n");
  EXPECT_THAT(client.readUntil("hello-5"), HasSubstr("hello-5\r\n"));
}

TEST(SessionServer, PartialLineMarkReachesLiveClientsButNotReplays) {
  SessionPlace place;
  std::string script =
      "read x; printf 'before\\n\\033[1m\\033[7m%%\\033[27m\\033[1m\\033[0m   \\r \\rmiddle\\n"
      "\\033[1m\\033[7m%%\\033[27m\\033[1m\\033[0mkept\\nafter\\n'; exec sleep 30";
  ASSERT_EQ(place.start({"/bin/sh", "-c", script}), 0);
  FrameClient live(place.socket);
  live.attach();
  live.send('D', "go\n");
  std::string seen = live.readUntil("after");
  EXPECT_THAT(seen, HasSubstr(kMark + "   \r \rmiddle"));

  FrameClient later(place.socket);
  std::string replay = outputOf(later.attach());
  EXPECT_THAT(replay, HasSubstr("before\r\nmiddle\r\n"));
  EXPECT_THAT(replay, HasSubstr(kMark + "kept"));
  EXPECT_THAT(replay, Not(HasSubstr(kMark + "   ")));
}

TEST(SessionServer, ForgetFrameEmptiesTheReplay) {
  SessionPlace place;
  ASSERT_EQ(place.start({"/bin/sh", "-c", "echo early; read x; echo got-$x; exec sleep 30"}), 0);
  attachWhenReplayHolds(place, "early");
  {
    FrameClient client(place.socket);
    client.attach();
    client.send('C');
    client.send('W', "xx");  // a size frame of the wrong length is ignored
    client.send('D', "yes\n");  // frames are handled in order: this comes after the forget
    client.readUntil("got-yes");
  }
  FrameClient later(place.socket);
  std::string replay = outputOf(later.attach());
  EXPECT_THAT(replay, Not(HasSubstr("early")));
  EXPECT_THAT(replay, HasSubstr("got-yes"));
}

// The program marks its end in a file once its last line is printed; the
// keeper then takes in the rest, and an attach that replays the last line
// shows the newest lines. Nothing here depends on how fast the bytes go
// through: each wait is for the event checked, with a limit only a hung
// keeper reaches.
TEST(SessionServer, LongOutputReplaysTheNewestLinesAfterRestoringModes) {
  constexpr auto kHung = std::chrono::milliseconds(240000);
  SessionPlace place;
  const std::string printed = (place.dir / "printed").string();
  std::string script =
      "printf '\\033[?2004h\\033[?1049h\\033[?25l\\033[?25h\\033[?1l\\033[>1u'; "
      "yes '<012345678901234567890123456789012345678901234567890123456789012345678>' | head -c 5000000; "
      "echo; echo DONE; : > '" + printed + "'; exec sleep 300";
  ASSERT_EQ(place.start({"/bin/sh", "-c", script}), 0);
  ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(printed); }, kHung));
  // A replay cut short (a client that reads too slowly is let go) is asked for again.
  std::vector<Frame> frames;
  ASSERT_TRUE(waitUntil(
      [&] {
        FrameClient client(place.socket);
        frames = client.attach(kHung);
        return !frames.empty() && frames.back().type == 'R' && outputOf(frames).ends_with("DONE\r\n");
      },
      kHung));
  ASSERT_GE(frames.size(), 3u);
  EXPECT_EQ(frames[0].payload, "\x1b[?1l\x1b[?25h\x1b[?1049h\x1b[?2004h\x1b[>1u");
  std::string replay = outputOf(std::vector<Frame>(frames.begin() + 1, frames.end()));
  // "<" begins each line and appears nowhere else in it.
  EXPECT_EQ(replay.rfind("<0123456789", 0), 0u) << "the replay starts at a line start";
  EXPECT_LE(replay.size(), 4194304u);
  EXPECT_GT(replay.size(), 4194304u - 4097u);
  EXPECT_EQ(replay.substr(replay.size() - 6), "DONE\r\n");
  for (const auto& frame : frames) EXPECT_LE(frame.payload.size(), 65536u);
  EXPECT_EQ(frames.back().payload[0], 1);
}

TEST(SessionServer, NewestAttachWins) {
  SessionPlace place;
  ASSERT_EQ(place.start({"/bin/sh"}), 0);
  FrameClient first(place.socket);
  first.attach();
  FrameClient second(place.socket);
  second.attach();
  EXPECT_TRUE(first.closedWithin(3000ms));
  second.send('D', "echo still-$((40+2))\n");
  EXPECT_THAT(second.readUntil("still-42"), HasSubstr("still-42"));
}

TEST(SessionServer, ProgramKilledFromOutsideEndsTheSession) {
  SessionPlace place;
  ASSERT_EQ(place.start({"/bin/sh", "-c", "echo up; exec sleep 30"}), 0);
  FrameClient client(place.socket);
  client.attach();
  long server = place.serverId();
  ASSERT_EQ(kill(static_cast<pid_t>(place.programId()), SIGKILL), 0);
  EXPECT_EQ(client.exitStatus(), 128 + SIGKILL);
  for (const char* suffix : {"", ".pid", ".server"}) EXPECT_FALSE(std::filesystem::exists(place.file(suffix))) << suffix;
  EXPECT_TRUE(std::filesystem::exists(place.file(".lock")));
  EXPECT_TRUE(waitUntil([&] { return !processExists(server); }, 3000ms));
}

// A keeper that ends removes only the files it made: when a newer keeper
// has taken the socket's name (the old socket was lost), whichever way the
// old one ends, the new one's socket, ".server" and ".pid" files stay.
TEST(SessionServer, AKeeperThatEndsLeavesTheFilesOfTheKeeperThatReplacedIt) {
  struct Case {
    std::string name;
    bool endRequest;  // else its program is killed
  } cases[] = {{"program killed", false}, {"asked to end", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionPlace place;
    ASSERT_EQ(place.start({"/bin/sh", "-c", "echo first; exec sleep 60"}), 0);
    long oldServer = place.serverId(), oldProgram = place.programId();
    // The old keeper's connection, kept from before its socket went.
    FrameClient old(place.socket);
    ASSERT_TRUE(old.connected());
    old.attach();
    std::filesystem::remove(place.socket);
    ASSERT_EQ(place.start({"/bin/sh", "-c", "echo second; exec sleep 60"}), 0);
    long newServer = place.serverId(), newProgram = place.programId();
    ASSERT_NE(newServer, oldServer);
    if (c.endRequest) {
      old.send('K');
    } else {
      ASSERT_EQ(kill(static_cast<pid_t>(oldProgram), SIGKILL), 0);
    }
    EXPECT_TRUE(old.closedWithin(10000ms));
    EXPECT_TRUE(waitUntil([&] { return !processExists(oldServer); }, 10000ms));
    EXPECT_EQ(place.serverId(), newServer);
    EXPECT_EQ(place.programId(), newProgram);
    EXPECT_EQ(outputOf(attachWhenReplayHolds(place, "second")).find("first"), std::string::npos);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(place.dir.path()), std::filesystem::directory_iterator()),
              4) << "the socket, its lock, \".server\" and \".pid\"";
  }
}

TEST(SessionServer, ProgramEndingNormallyGivesItsStatusAfterItsLastOutput) {
  SessionPlace place;
  ASSERT_EQ(place.start({"/bin/sh", "-c", "read x; echo last words; exit 6"}), 0);
  FrameClient client(place.socket);
  client.attach();
  client.send('D', "\n");
  EXPECT_EQ(client.exitStatus(), 6);
  EXPECT_THAT(client.output(), HasSubstr("last words"));
}

// Whoever takes in the session's processes: the system, or the test's own
// process as a parent that takes in orphans (a subreaper, as some test
// runners are) and reaps none of them while it looks.
TEST(SessionServer, EndRequestHangsUpAndRemovesTheFiles) {
  struct Case {
    const char* name;
    bool takenInByTheTest;
  } cases[] = {{"taken in by the system", false}, {"taken in by the test, which does not reap them", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.takenInByTheTest) {
      ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    }
    SessionPlace place;
    // The program ignores the hang-up, so it must be killed.
    ASSERT_EQ(place.start({"/bin/sh", "-c", "trap '' HUP; echo up; while :; do sleep 1; done"}), 0);
    attachWhenReplayHolds(place, "up");
    long server = place.serverId(), program = place.programId();
    FrameClient client(place.socket);
    client.attach();
    client.send('K');
    bool exitFrame = false;
    while (auto frame = client.next(5000ms)) exitFrame = exitFrame || frame->type == 'X';
    EXPECT_TRUE(client.closedWithin(100ms));
    EXPECT_FALSE(exitFrame) << "an ended session sends no exit status";
    EXPECT_TRUE(waitUntil([&] { return !processExists(server) && !processExists(program); }, 3000ms));
    for (const char* suffix : {"", ".pid", ".server"}) {
      EXPECT_FALSE(std::filesystem::exists(place.file(suffix))) << suffix;
    }
    if (c.takenInByTheTest) {
      ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 0), 0);
      // Those taken in that ended are reaped now, by the one that took them in.
      for (long id : {server, program}) (void)waitpid(static_cast<pid_t>(id), nullptr, WNOHANG);
    }
  }
}

struct ResizeCase {
  const char* argv0;
  bool resizedAgain;  // a repeated size still reaches the program
};

std::string resizeCaseName(const ::testing::TestParamInfo<ResizeCase>& param) {
  const char* labels[] = {"Editor", "LoginShell", "ShellByPath"};
  return labels[param.index];
}

class SessionResize : public ::testing::TestWithParam<ResizeCase> {};

TEST_P(SessionResize, RepeatedSizeRedrawsAnythingButAShell) {
  SessionPlace place;
  // Prints the size at each WINCH in one write, with the terminal's echo
  // off so that no typed line lands inside it, and "got" for each line typed. A WINCH
  // sent before a line is written is handled before the loop takes the next
  // line, so once the answer to a second line has come, every WINCH the
  // keeper sent before the first has been printed.
  ASSERT_EQ(place.start({"/usr/bin/python3", "-c",
                         "import os, signal, sys, termios\n"
                         "def winch(*_):\n"
                         "    size = os.get_terminal_size(0)\n"
                         "    os.write(1, b'WINCH %d %d\\n' % (size.lines, size.columns))\n"
                         "signal.signal(signal.SIGWINCH, winch)\n"
                         "mode = termios.tcgetattr(0)\n"
                         "mode[3] &= ~termios.ECHO\n"
                         "termios.tcsetattr(0, termios.TCSANOW, mode)\n"
                         "print('ready', flush=True)\n"
                         "for line in sys.stdin:\n"
                         "    os.write(1, b'got %s\\n' % line.strip().encode())\n"},
                        {"--argv0", GetParam().argv0}),
            0);
  FrameClient client(place.socket);
  client.attach();
  client.readUntil("ready");
  client.sendSize(30, 100);
  EXPECT_THAT(client.readUntil("WINCH 30 100"), HasSubstr("WINCH 30 100"));
  client.send('D', "first\n");
  client.readUntil("got first");
  const std::size_t before = client.output().size();
  client.sendSize(30, 100);
  // Frames are handled in order: these lines are written after the size.
  for (const char* line : {"second", "third"}) {
    client.send('D', std::string(line) + "\n");
    EXPECT_THAT(client.readUntil(std::string("got ") + line), HasSubstr(std::string("got ") + line));
  }
  std::size_t count = 0;
  const std::string& out = client.output();
  for (std::size_t at = out.find("WINCH 30 100", before); at != std::string::npos; at = out.find("WINCH 30 100", at + 1)) {
    ++count;
  }
  if (GetParam().resizedAgain) {
    EXPECT_GE(count, 1u) << out;
  } else {
    EXPECT_EQ(count, 0u) << out;
  }
}

INSTANTIATE_TEST_SUITE_P(Programs, SessionResize,
                         ::testing::Values(ResizeCase{"myeditor", true}, ResizeCase{"-bash", false},
                                           ResizeCase{"/usr/bin/zsh", false}),
                         resizeCaseName);

TEST(SessionServer, StateReportsFolderForegroundAndCommand) {
  SessionPlace place;
  std::filesystem::path folder = place.dir / "a b;c";
  std::filesystem::create_directory(folder);
  ASSERT_EQ(place.start({"/bin/sh"}, {"--cwd", folder.string(), "--report", "tag-1"}), 0);
  FrameClient client(place.socket);
  auto frames = client.attach();
  auto report = client.next();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->payload.rfind("\x1b]6973;n=tag-1;cwd=", 0), 0u) << "a report follows the ready frame at once";
  std::string encoded = folder.string();
  for (std::size_t at; (at = encoded.find(' ')) != std::string::npos;) encoded.replace(at, 1, "%20");
  for (std::size_t at; (at = encoded.find(';')) != std::string::npos;) encoded.replace(at, 1, "%3B");
  std::string program = std::to_string(place.programId());
  // The first report may come before the program has started; a later one corrects it.
  std::string expected =
      "\x1b]6973;n=tag-1;cwd=" + encoded + ";fg=" + program + ";shell=" + program + ";cmd=/bin/sh%00\x07";
  EXPECT_THAT(client.readUntil(expected, 3000ms), HasSubstr(expected));

  client.send('D', "cd /\n");
  std::string out = client.readUntil("cwd=/;", 4000ms);
  EXPECT_THAT(out, HasSubstr("\x1b]6973;n=tag-1;cwd=/;fg=" + program + ";"));
  // Nothing changed since: no further report.
  std::size_t before = client.output().size();
  while (client.next(1600ms)) {
  }
  EXPECT_THAT(client.output().substr(before), Not(HasSubstr("6973")));
}

TEST(SessionServer, SessionWithoutTagSendsNoReports) {
  SessionPlace place;
  ASSERT_EQ(place.start({"/bin/sh", "-c", "echo hi; exec sleep 30"}), 0);
  FrameClient client(place.socket);
  client.attach();
  while (client.next(900ms)) {
  }
  EXPECT_THAT(client.output(), Not(HasSubstr("6973")));
}

TEST(SessionServer, InterruptClearsInputTheProgramNeverRead) {
  SessionPlace place;
  // Without line editing, typed input piles up unread instead of being dropped.
  // Short sleeps: an interrupt that reaches the shell just before it starts a
  // long one would wait for that sleep to end.
  ASSERT_EQ(place.start({"/bin/sh", "-c",
                         "stty -icanon -echo; trap 'echo INTERRUPTED; exit 5' INT; echo ready; "
                         "while :; do sleep 0.1; done"}),
            0);
  FrameClient client(place.socket);
  client.attach();
  client.readUntil("ready");
  const std::string chunk(60000, 'a');
  for (int i = 0; i < 19; ++i) client.send('D', chunk);  // more than the typed queue holds
  client.send('D', std::string("\x03", 1));
  EXPECT_EQ(client.exitStatus(8000ms), 5);
  EXPECT_THAT(client.output(), HasSubstr("INTERRUPTED"));
}

TEST(SessionServer, ProgramThatCannotStartEndsWith127) {
  SessionPlace place;
  AttachProcess attach({"attach", place.socket.string(), "--", "/nonexistent/program"});
  EXPECT_EQ(attach.wait(), 127);
  EXPECT_THAT(attach.readUntil("directory"),
              HasSubstr("vesk-session: can't run /nonexistent/program: No such file or directory\r"));
}

}  // namespace
}  // namespace session_server_test
}  // namespace vesk::test
