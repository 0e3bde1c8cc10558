// Every run of vesk-remote holds a shared lock on its own program file, so
// that the version tidy can prove a version idle by taking the lock
// exclusively. A run that starts while the tidy holds it waits, and goes on
// only when its program is still where it was started from.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "VeskCore/core/unique_fd.h"
#include "remote_harness.h"
#include "support/eventually.h"
#include "support/file_locks.h"
#include "support/program_run.h"
#include "support/temp_dir.h"

namespace vesk {
namespace versions_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::eventually;

// A copy of the program in a version folder of its own.
fs::path installedVersion(const fs::path& bin, const std::string& name) {
  fs::create_directories(bin / name);
  const fs::path program = bin / name / "vesk-remote";
  fs::copy_file(test::builtProgram("vesk-remote"), program);
  fs::permissions(program, fs::perms(0755));
  return program;
}

TEST(RemoteVersions, ARunStartedDuringATidyWaitsAndRunsOnlyFromWhereItStarted) {
  struct Case {
    std::string name;
    bool takenAside;  // the tidy judged the version idle and took its folder aside
  } cases[] = {
      {"the tidy lets the version be", false},
      {"the tidy takes the version aside", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const fs::path program = installedVersion(dir.path(), "v1");
    // The tidy's exclusive lock, as it holds it while judging.
    UniqueFd tidy(::open(program.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(tidy);
    ASSERT_EQ(::flock(tidy.get(), LOCK_EX), 0);
    test::Running run(program, {"version"});
    ASSERT_TRUE(eventually([&] { return test::flockSeen(program, test::FlockSeen::waitedFor); }));
    EXPECT_EQ(run.out(), "");
    if (c.takenAside) fs::rename(dir / "v1", dir / ".vesk-version-gone-1");
    tidy.reset();
    if (c.takenAside) {
      EXPECT_EQ(run.wait(), 75);
      EXPECT_EQ(run.err(), "this version of vesk-remote was being removed as it started; try again\n");
      EXPECT_EQ(run.out(), "");
    } else {
      EXPECT_EQ(run.wait(), 0) << run.err();
      EXPECT_EQ(run.out(), test::readFile(test::builtProgram("vesk-remote").string() + ".version"));
    }
  }
}

// The session keeper closes what it inherited, but not its program's lock:
// a live session keeps its version from the tidy.
TEST(RemoteVersions, ALiveSessionHoldsItsProgramsLock) {
  test::TempDir dir;
  const fs::path program = installedVersion(dir.path(), "v1");
  fs::create_directories(dir / "run");
  fs::permissions(dir / "run", fs::perms(0700));
  const std::string socket = (dir / "run/s.sock").string();
  test::Running attach(program, {"session", "attach", socket, "--", "/bin/sleep", "600"});
  ASSERT_TRUE(eventually([&] { return fs::exists(socket + ".pid"); }));
  attach.closeInput();
  attach.wait();
  // Only the session's server runs the program now.
  EXPECT_TRUE(eventually([&] { return test::flockSeen(program, test::FlockSeen::heldShared); }));
  UniqueFd tidy(::open(program.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(tidy);
  EXPECT_NE(::flock(tidy.get(), LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(test::runProgram(program, {"session", "kill", socket}).exitCode, 0);
  EXPECT_TRUE(eventually([&] { return ::flock(tidy.get(), LOCK_EX | LOCK_NB) == 0; }));
}

}  // namespace
}  // namespace versions_test
}  // namespace vesk
