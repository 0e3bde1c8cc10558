// The tests of a suite run in one process: each must start as if alone,
// with its home empty at the same path and nothing left running by the test
// before it.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace vesk {
namespace private_home_test {
namespace {

namespace fs = std::filesystem;

fs::path firstHome;
pid_t leftRunning = 0;

// Every file below the home, folders aside.
int filesIn(const fs::path& home) {
  int files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(home)) files += entry.is_directory() ? 0 : 1;
  return files;
}

TEST(PrivateHome, AFirstTestLeavesFilesAndAProcessRunning) {
  const char* home = std::getenv("HOME");
  ASSERT_NE(home, nullptr);
  firstHome = home;
  EXPECT_EQ(filesIn(firstHome), 0);
  std::ofstream(firstHome / "left.txt") << "left";
  fs::create_directories(std::getenv("VESK_CONFIG_HOME"));
  std::ofstream(fs::path(std::getenv("VESK_CONFIG_HOME")) / "settings.json") << "{}";
  fs::permissions(firstHome / ".config", fs::perms::owner_read | fs::perms::owner_exec);
  ::setenv("HOME", "/nonexistent", 1);
  leftRunning = ::fork();
  if (leftRunning == 0) {
    ::execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(leftRunning, 0);
}

TEST(PrivateHome, TheNextStartsWithItsHomeEmptyAndNothingOfTheFirstRunning) {
  if (firstHome.empty()) return;  // run alone: nothing came before it
  ASSERT_NE(std::getenv("HOME"), nullptr);
  EXPECT_EQ(fs::path(std::getenv("HOME")), firstHome);
  EXPECT_TRUE(fs::is_directory(std::getenv("VESK_CONFIG_HOME")));
  EXPECT_EQ(filesIn(firstHome), 0);
  // Ended and reaped before this test began.
  errno = 0;
  EXPECT_EQ(::waitpid(leftRunning, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  if (::waitpid(leftRunning, nullptr, WNOHANG) == 0) {
    ::kill(leftRunning, SIGKILL);
    ::waitpid(leftRunning, nullptr, 0);
  }
}

}  // namespace
}  // namespace private_home_test
}  // namespace vesk
