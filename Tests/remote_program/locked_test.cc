// vesk-remote's locked job: a program run under an exclusive lock of a file,
// held by it and every process it starts.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "VeskCore/core/unique_fd.h"
#include "support/program_run.h"
#include "support/temp_dir.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;

test::ProgramResult remote(const std::vector<std::string>& args) {
  return test::runProgram(test::builtProgram("vesk-remote"), args);
}

TEST(RemoteLocked, WrongArgumentsAreUsageErrors) {
  const std::vector<std::vector<std::string>> rows{
      {"locked"}, {"locked", "f"}, {"locked", "f", "5"}, {"locked", "", "5", "true"},
      {"locked", "f", "-1", "true"}, {"locked", "f", "5", ""}};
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
}  // namespace vesk
