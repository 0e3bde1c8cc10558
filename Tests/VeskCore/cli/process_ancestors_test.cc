#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "VeskCore/cli/process_ancestors.h"
#include "support/temp_dir.h"

extern char** environ;

namespace vesk {
namespace process_ancestors_test {
namespace {

TEST(ProcessAncestors, WalksUpFromAProcessWhoseNameHoldsParentheses) {
  // A program named "a) b (c" makes the name field of its stat line hard to split.
  test::TempDir dir;
  auto odd = dir / "a) b (c";
  std::filesystem::create_symlink("/bin/sh", odd);
  std::string path = odd.string();
  std::string script = "sleep 30; :";
  std::vector<char*> argv{path.data(), const_cast<char*>("-c"), script.data(), const_cast<char*>(""), nullptr};
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  pid_t child = 0;
  ASSERT_EQ(posix_spawn(&child, path.c_str(), nullptr, &attributes, argv.data(), environ), 0);
  posix_spawnattr_destroy(&attributes);
  // The child shows its own arguments once exec has happened.
  std::vector<std::vector<std::string>> chain;
  for (int i = 0; i < 1000; ++i) {  // up to 5 s on a busy machine
    chain = processAncestorsFrom(child);
    if (!chain.empty() && chain[0].size() == 3 && chain[0][1] == "-c") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::kill(-child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_GE(chain.size(), 2u);
  EXPECT_EQ(chain[0], (std::vector<std::string>{path, "-c", script})) << testing::PrintToString(chain);  // the empty argument is dropped
  ASSERT_FALSE(chain[1].empty());
  EXPECT_NE(chain[1][0].find("cli_tests"), std::string::npos) << chain[1][0];  // its parent is this test
  EXPECT_LE(chain.size(), 16u);
}

TEST(ProcessAncestors, StopsAtTheFirstProcess) {
  EXPECT_TRUE(processAncestorsFrom(1).empty());
  EXPECT_TRUE(processAncestorsFrom(0).empty());
  auto mine = processAncestors();
  ASSERT_FALSE(mine.empty());
  EXPECT_EQ(mine, processAncestorsFrom(static_cast<int>(::getppid())));
}

}  // namespace
}  // namespace process_ancestors_test
}  // namespace vesk
