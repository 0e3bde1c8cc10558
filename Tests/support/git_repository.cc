#include "support/git_repository.h"

#include <gtest/gtest.h>

#include "support/program_run.h"

namespace vesk::test {

std::string git(const std::filesystem::path& folder, const std::vector<std::string>& args) {
  ProgramOptions options;
  options.directory = folder;
  options.env = {{"GIT_CONFIG_NOSYSTEM", "1"},
                 {"GIT_CONFIG_GLOBAL", "/dev/null"},
                 {"GIT_AUTHOR_NAME", "Test"},
                 {"GIT_AUTHOR_EMAIL", "test@example.com"},
                 {"GIT_COMMITTER_NAME", "Test"},
                 {"GIT_COMMITTER_EMAIL", "test@example.com"}};
  std::vector<std::string> all{"-c", "protocol.file.allow=always"};
  all.insert(all.end(), args.begin(), args.end());
  ProgramResult r = runProgram("/usr/bin/git", all, options);
  EXPECT_EQ(r.exitCode, 0) << "git " << (args.empty() ? "" : args[0]) << ": " << r.err;
  return r.out;
}

void initRepository(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  git(folder, {"init", "-q", "-b", "main"});
}

void commitAll(const std::filesystem::path& folder, const std::string& message) {
  git(folder, {"add", "-A"});
  git(folder, {"commit", "-q", "--allow-empty", "-m", message});
}

}  // namespace vesk::test
