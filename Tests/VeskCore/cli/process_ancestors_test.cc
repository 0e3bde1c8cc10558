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
namespace {

TEST(ProcessAncestors, WalksUpFromAProcessWhoseNameHoldsParentheses) {
  // A program named "a) b (c" makes the name field of its stat line hard to split.
  test::TempDir dir;
  auto odd = dir / "a) b (c";
  std::filesystem::create_symlink("/bin/sleep", odd);
  std::string path = odd.string();
  std::vector<char*> argv{path.data(), const_cast<char*>("30"), const_cast<char*>(""), nullptr};
  pid_t child = 0;
  ASSERT_EQ(posix_spawn(&child, path.c_str(), nullptr, nullptr, argv.data(), environ), 0);
  // The child shows its own arguments once exec has happened.
  std::vector<std::vector<std::string>> chain;
  for (int i = 0; i < 200; ++i) {
    chain = processAncestorsFrom(child);
    if (!chain.empty() && chain[0].size() == 2 && chain[0][1] == "30") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_GE(chain.size(), 2u);
  EXPECT_EQ(chain[0], (std::vector<std::string>{path, "30"}));  // the empty argument is dropped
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
}  // namespace vesk
