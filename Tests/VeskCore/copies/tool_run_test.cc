/*
 * Runs real programs through Tool::run and Tool::shell, mostly short shell scripts, and compares
 * the Result that comes back: exit code, output, time-out flag and count of dropped bytes. The
 * scripts are written so that their output shows how the run went, such as the order in which two
 * streams were read. Options vary the folder, environment, echo, time limit, bytes kept and the
 * wait after exit. The tests share no state, but they need the machine's own shell tools, and some
 * rely on short real waits.
 */
#include "VeskCore/copies/tool.h"

#include <signal.h>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace vesk {
namespace tool_run_test {
namespace {

Tool::Options echoing() {
  Tool::Options options;
  options.echo = true;
  return options;
}

TEST(Tool, BothStreamsInOneOutputInPipeOrder) {
  // Two separate pipes could be read in another order than they were written; sixteen alternating
  // lines make that show.
  auto r = Tool::run("/bin/sh", {"-c", "for i in 1 2 3 4 5 6 7 8; do echo out$i; echo err$i >&2; done; exit 4"});
  std::string expected;
  for (int i = 1; i <= 8; ++i) expected += "out" + std::to_string(i) + "\nerr" + std::to_string(i) + "\n";
  EXPECT_EQ(r.code, 4);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.output, expected);
}

TEST(Tool, EnvironmentIsLaidOverOurs) {
  test::ScopedEnv ours("VESK_TOOL_TEST_OURS", "kept");
  test::ScopedEnv replaced("VESK_TOOL_TEST_REPLACED", "old");
  Tool::Options options;
  options.environment = {{"VESK_TOOL_TEST_ADDED", "added"}, {"VESK_TOOL_TEST_REPLACED", "new"}};
  auto over = Tool::run("/bin/sh", {"-c", "echo $VESK_TOOL_TEST_OURS $VESK_TOOL_TEST_ADDED $VESK_TOOL_TEST_REPLACED"},
                        options);
  EXPECT_EQ(over.output, "kept added new\n");
  auto plain = Tool::run("/bin/sh", {"-c", "echo $VESK_TOOL_TEST_OURS $VESK_TOOL_TEST_REPLACED"});
  EXPECT_EQ(plain.output, "kept old\n");
}

TEST(Tool, FolderInputAndUnreadableBytes) {
  test::TempDir dir;
  Tool::Options options;
  options.directory = dir.path().string();
  // cat ends only when its input does, so the printf is reached only if the run gives the script
  // an input that ends.
  auto r = Tool::run("/bin/sh", {"-c", "pwd; cat; printf 'a\\377b'"}, options);
  EXPECT_EQ(r.code, 0);
  // Octal 377 is valid nowhere in UTF-8 and comes back as U+FFFD, bytes EF BF BD. The literal is
  // split because "\xBDb" would be read as one hex escape.
  EXPECT_EQ(r.output, dir.path().string() + "\na\xEF\xBF\xBD" "b");
}

TEST(Tool, EchoCopiesOutputAsItComes) {
  testing::internal::CaptureStdout();
  auto r = Tool::run("/bin/sh", {"-c", "echo shown; echo also >&2"}, echoing());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "shown\nalso\n");
  EXPECT_EQ(r.output, "shown\nalso\n");
}

// The first byte of "é" arrives alone; the echo waits for the second rather
// than showing two replacement characters.
TEST(Tool, CharacterSplitAcrossReadsIsEchoedWhole) {
  testing::internal::CaptureStdout();
  // The last \303 never gets its second byte, so it comes out as one replacement character when
  // the output ends.
  auto r = Tool::run("/bin/sh", {"-c", "printf 'caf\\303'; sleep 0.3; printf '\\251!\\n'; printf '\\303'"}, echoing());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "caf\xC3\xA9!\n\xEF\xBF\xBD");
  EXPECT_EQ(r.output, "caf\xC3\xA9!\n\xEF\xBF\xBD");
}

TEST(Tool, ProgramsThatCannotStart) {
  test::TempDir dir;
  auto plain = dir.write("plain", "not a program");
  for (const std::string& path : {(dir / "missing").string(), plain.string()}) {
    EXPECT_EQ(Tool::run(path, {"-p"}), (Tool::Result{127, "Couldn't run " + path + "."}));
  }
  Tool::Options options;
  options.directory = (dir / "no-such-folder").string();
  EXPECT_EQ(Tool::run("/bin/true", {}, options).code, 127);
}

TEST(Tool, ShellRunsOneCommandLine) {
  EXPECT_EQ(Tool::shell("exit 3").code, 3);
  EXPECT_EQ(Tool::shell("echo \"$0\" | tr a-z A-Z").output, "/BIN/BASH\n");
}

TEST(Tool, SignalEndsReportTheSignal) {
  auto r = Tool::run("/bin/sh", {"-c", "kill -9 $$"});
  // The code is the bare signal number, 9, not the 137 (128 + 9) a shell would report.
  EXPECT_EQ(r.code, 9);
  EXPECT_FALSE(r.timedOut);
}

TEST(Tool, TimeLimitStopsTheProgramAndWhatItStarted) {
  Tool::Options options;
  options.timeLimit = 0.2;
  // The background sleep holds the output pipe and wait holds the shell, so both have to end for
  // the run to return early.
  auto r = Tool::run("/bin/sh", {"-c", "echo started; sleep 30 & wait"}, options);
  EXPECT_TRUE(r.timedOut);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.code, SIGTERM);
  EXPECT_EQ(r.output, "started\n");
}

TEST(Tool, OnlyTheLastBytesAreKeptAndTheyStartAtACharacter) {
  Tool::Options options;
  // The script writes 1 + 2000 = 2001 bytes. The last 1001 start with the second half of an "é";
  // that byte goes too, leaving 1000 bytes, or 500 characters, and 1001 dropped.
  options.keptBytes = 1001;
  // "x" and a thousand two-byte characters: the cut would fall inside one.
  auto r = Tool::run("/bin/sh", {"-c", "printf x; i=0; while [ $i -lt 1000 ]; do printf '\\303\\251'; i=$((i+1)); done"},
                     options);
  EXPECT_EQ(r.code, 0);
  std::string expected;
  for (int i = 0; i < 500; ++i) expected += "\xC3\xA9";
  EXPECT_EQ(r.output, expected);
  EXPECT_EQ(r.droppedBytes, 1001u);

  options.keptBytes = 100;
  // 300000 + 4 bytes are written; the 100 kept are 96 times "a" and "END\n".
  auto large = Tool::run("/bin/sh", {"-c", "head -c 300000 /dev/zero | tr '\\0' a; echo END"}, options);
  EXPECT_EQ(large.output.size(), 100u);
  EXPECT_EQ(large.output.substr(96), "END\n");
  EXPECT_EQ(large.droppedBytes, 300004u - 100u);
}

// A child left behind with the output pipe open does not keep the caller waiting.
TEST(Tool, ChildrenLeftBehindDoNotHoldTheRun) {
  test::TempDir dir;
  auto pidFile = dir / "pid";
  Tool::Options options;
  options.drainAfterExit = 0.2;
  auto r = Tool::run("/bin/sh", {"-c", "sleep 30 & echo $! > '" + pidFile.string() + "'; echo done"}, options);
  EXPECT_EQ(r, (Tool::Result{0, "done\n"}));
  // The sleep outlives the run, so the test ends it by the pid the script wrote.
  auto pid = std::stoi(test::readFile(pidFile));
  ::kill(pid, SIGKILL);
}

}  // namespace
}  // namespace tool_run_test
}  // namespace vesk
