// vesk-remote's locked job: a program run under an exclusive lock of a file,
// held by it and every process it starts.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "VeskCore/core/unique_fd.h"
#include "support/program_run.h"
#include "support/temp_dir.h"

namespace vesk {
namespace locked_test {
namespace {

namespace fs = std::filesystem;

test::ProgramResult remote(const std::vector<std::string>& args) {
  return test::runProgram(test::builtProgram("vesk-remote"), args);
}

TEST(RemoteLocked, WrongArgumentsAreUsageErrors) {
  const std::vector<std::vector<std::string>> rows{
      {"locked"}, {"locked", "f"}, {"locked", "f", "5"}, {"locked", "", "5", "true"},
      {"locked", "f", "-1", "true"}, {"locked", "f", "5", ""},
      // Seconds that are no number are no wait of none.
      {"locked", "f", "soon", "true"}, {"locked", "f", "5s", "true"}, {"locked", "f", "", "true"},
      {"locked", "f", "0x5", "true"}, {"locked", "f", " 5", "true"}};
  test::TempDir dir;
  for (const auto& args : rows) {
    test::ProgramOptions options;
    options.directory = dir.path();
    auto ran = test::runProgram(test::builtProgram("vesk-remote"), args, options);
    EXPECT_EQ(ran.exitCode, 64) << ::testing::PrintToString(args);
  }
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

// The program runs with the lock; its status is the job's; another run of
// the job in it (or anywhere) cannot take the lock meanwhile.
TEST(RemoteLocked, TheProgramAndItsChildrenHoldTheLock) {
  test::TempDir dir;
  const std::string lock = (dir / "store.lock").string();
  const std::string self = test::builtProgram("vesk-remote").string();
  auto ran = remote({"locked", lock, "5", "sh", "-c", "exit 7"});
  EXPECT_EQ(ran.exitCode, 7) << ran.err;
  EXPECT_EQ(fs::status(lock).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  ran = remote({"locked", lock, "5", self, "locked", lock, "0", "true"});
  EXPECT_EQ(ran.exitCode, 75);
  EXPECT_EQ(ran.err, "the lock is held by another run\n");

  // The shell is killed; the child it started goes on holding the lock.
  ran = remote({"locked", lock, "5", "sh", "-c", "sleep 60 >/dev/null 2>&1 & echo $!; kill -9 $$"});
  const pid_t sleeper = static_cast<pid_t>(std::stol(ran.out));
  ASSERT_GT(sleeper, 1);
  EXPECT_EQ(remote({"locked", lock, "0", "true"}).exitCode, 75);
  ::kill(sleeper, SIGKILL);
  // Free once the last holder is gone (it is no child of ours to wait for).
  bool taken = false;
  for (int attempt = 0; attempt < 200 && !taken; ++attempt) {
    taken = remote({"locked", lock, "5", "true"}).exitCode == 0;
  }
  EXPECT_TRUE(taken);
}

// A lock held elsewhere is waited for up to the seconds given, then given up.
TEST(RemoteLocked, ALockHeldElsewhereIsWaitedForThenGivenUp) {
  test::TempDir dir;
  const std::string lock = (dir / "store.lock").string();
  UniqueFd held(::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(held);
  ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
  for (const char* wait : {"0", "1"}) {
    auto ran = remote({"locked", lock, wait, "sh", "-c", "echo ran"});
    EXPECT_EQ(ran.exitCode, 75) << wait;
    EXPECT_EQ(ran.out, "") << wait;
  }
  held.reset();
  auto ran = remote({"locked", lock, "0", "sh", "-c", "echo ran"});
  EXPECT_EQ(ran.exitCode, 0);
  EXPECT_EQ(ran.out, "ran\n");
}

struct Ended {
  bool ended = false;
  int exitCode = -1;
  std::string out;
};

// Runs the program with SIGALRM blocked, as a parent that blocks it hands
// it on; waits for its output to end (killing it after a minute).
Ended runWithAlarmBlocked(const std::vector<std::string>& args) {
  const std::string program = test::builtProgram("vesk-remote").string();
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  pid_t child = ::fork();
  if (child == 0) {
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGALRM);
    ::sigprocmask(SIG_SETMASK, &blocked, nullptr);
    ::dup2(out[1], 1);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(126);
  }
  ::close(out[1]);
  Ended result;
  char buffer[4096];
  for (;;) {
    pollfd wait{out[0], POLLIN, 0};
    if (::poll(&wait, 1, 60'000) <= 0) break;
    ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n <= 0) {
      result.ended = n == 0;
      break;
    }
    result.out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  if (!result.ended) ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (result.ended && WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  return result;
}

// The bounded wait ends even when the job is started with its alarm signal
// blocked; the program then runs with the signals blocked that were.
TEST(RemoteLocked, TheWaitEndsWhateverSignalsTheJobIsStartedWith) {
  test::TempDir dir;
  const std::string lock = (dir / "store.lock").string();
  {
    UniqueFd held(::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(held);
    ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
    Ended waited = runWithAlarmBlocked({"locked", lock, "1", "sh", "-c", "echo ran"});
    ASSERT_TRUE(waited.ended) << "the wait did not end";
    EXPECT_EQ(waited.exitCode, 75);
    EXPECT_EQ(waited.out, "");
  }
  Ended ran = runWithAlarmBlocked({"locked", lock, "5", "grep", "^SigBlk", "/proc/self/status"});
  ASSERT_TRUE(ran.ended);
  EXPECT_EQ(ran.exitCode, 0);
  EXPECT_EQ(ran.out, "SigBlk:\t0000000000002000\n");
}

TEST(RemoteLocked, ALinkOrAMissingProgramRunsNothing) {
  test::TempDir dir;
  fs::create_symlink(dir / "elsewhere", dir / "link.lock");
  auto ran = remote({"locked", (dir / "link.lock").string(), "5", "sh", "-c", "echo ran"});
  EXPECT_EQ(ran.exitCode, 1);
  EXPECT_EQ(ran.out, "");
  EXPECT_FALSE(fs::exists(dir / "elsewhere"));
  ran = remote({"locked", (dir / "store.lock").string(), "5", (dir / "no-such-program").string()});
  EXPECT_EQ(ran.exitCode, 127);
}

}  // namespace
}  // namespace locked_test
}  // namespace vesk
