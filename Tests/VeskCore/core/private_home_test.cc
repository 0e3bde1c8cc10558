// The tests of a suite run in one process: each must start as if alone,
// with its home empty at the same path, the process as the run began, and
// nothing left running by the test before it.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "support/eventually.h"

namespace vesk {
namespace private_home_test {
namespace {

namespace fs = std::filesystem;

fs::path firstHome;
fs::path firstFolder;
pid_t leftRunning = 0;
pid_t leftOrphaned = 0;  // left by a child that ended, so no longer below the test

// Whether the process runs (not ended, nor waiting to be reaped).
bool running(pid_t id) {
  std::ifstream stat("/proc/" + std::to_string(id) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const std::size_t name = text.rfind(')');
  return name != std::string::npos && name + 2 < text.size() && text[name + 2] != 'Z' && text[name + 2] != 'X';
}

// Every file below the home, folders aside.
int filesIn(const fs::path& home) {
  int files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(home)) files += entry.is_directory() ? 0 : 1;
  return files;
}

TEST(PrivateHome, AFirstTestLeavesFilesProcessesAndItsSettings) {
  const char* home = std::getenv("HOME");
  ASSERT_NE(home, nullptr);
  firstHome = home;
  EXPECT_EQ(filesIn(firstHome), 0);
  std::ofstream(firstHome / "left.txt") << "left";
  fs::create_directories(std::getenv("VESK_CONFIG_HOME"));
  std::ofstream(fs::path(std::getenv("VESK_CONFIG_HOME")) / "settings.json") << "{}";
  fs::permissions(firstHome / ".config", fs::perms::owner_read | fs::perms::owner_exec);
  firstFolder = fs::current_path();
  ::setenv("HOME", "/nonexistent", 1);
  ::setenv("VESK_LEFT_BY_A_TEST", "1", 1);
  ::setenv("PATH", "/nonexistent", 1);
  fs::current_path("/");
  ::umask(0777);
  leftRunning = ::fork();
  if (leftRunning == 0) {
    ::execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(leftRunning, 0);
  int ids[2];
  ASSERT_EQ(::pipe(ids), 0);
  const pid_t middle = ::fork();
  if (middle == 0) {
    const pid_t orphan = ::fork();
    if (orphan == 0) {
      ::setsid();
      ::execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    (void)!::write(ids[1], &orphan, sizeof orphan);
    ::_exit(0);
  }
  ASSERT_GT(middle, 0);
  ASSERT_EQ(::read(ids[0], &leftOrphaned, sizeof leftOrphaned), static_cast<ssize_t>(sizeof leftOrphaned));
  ::close(ids[0]);
  ::close(ids[1]);
  ::waitpid(middle, nullptr, 0);
  EXPECT_TRUE(running(leftOrphaned));
  // Left once it runs sleep: a process in the midst of starting a program
  // shows no environment, so nothing can tell whose it is.
  EXPECT_TRUE(test::eventually([] {
    std::ifstream line("/proc/" + std::to_string(leftOrphaned) + "/cmdline");
    std::string text((std::istreambuf_iterator<char>(line)), std::istreambuf_iterator<char>());
    return text.rfind(std::string("sleep\0", 6), 0) == 0;
  }));
}

TEST(PrivateHome, TheNextStartsWithItsHomeEmptyAndNothingOfTheFirstRunning) {
  if (firstHome.empty()) return;  // run alone: nothing came before it
  ASSERT_NE(std::getenv("HOME"), nullptr);
  EXPECT_EQ(fs::path(std::getenv("HOME")), firstHome);
  EXPECT_EQ(std::getenv("VESK_LEFT_BY_A_TEST"), nullptr);
  EXPECT_NE(std::string(std::getenv("PATH")), "/nonexistent");
  EXPECT_EQ(fs::current_path(), firstFolder);
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_NE(mask, 0777);
  EXPECT_TRUE(fs::is_directory(std::getenv("VESK_CONFIG_HOME")));
  EXPECT_EQ(filesIn(firstHome), 0);
  // Ended and reaped before this test began.
  errno = 0;
  EXPECT_EQ(::waitpid(leftRunning, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  EXPECT_FALSE(running(leftOrphaned));
  if (::waitpid(leftRunning, nullptr, WNOHANG) == 0) {
    ::kill(leftRunning, SIGKILL);
    ::waitpid(leftRunning, nullptr, 0);
  }
  if (running(leftOrphaned)) ::kill(leftOrphaned, SIGKILL);
}

}  // namespace
}  // namespace private_home_test
}  // namespace vesk
