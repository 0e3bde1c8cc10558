// Real git repositories made by tests: git run in a folder with a fixed
// identity, fixed dates and no user or system configuration; and GitFixture,
// which owns a temporary folder of repositories and builds the states the
// git tests need (renames, conflicts, merges, worktrees, remotes, odd names).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "support/temp_dir.h"

namespace vesk::test {

// Runs git in `folder` with `env` added; fails the test (with git's errors)
// when git does.
std::string git(const std::filesystem::path& folder, const std::vector<std::string>& args,
                const std::map<std::string, std::string>& env = {});

// The same, answering git's exit code instead of failing the test.
int gitStatus(const std::filesystem::path& folder, const std::vector<std::string>& args,
              const std::map<std::string, std::string>& env = {});

// Makes `folder` (and its parents) a new repository on branch "main".
void initRepository(const std::filesystem::path& folder);

// Stages everything in the repository and commits it.
void commitAll(const std::filesystem::path& folder, const std::string& message = "commit");

class GitFixture {
 public:
  // The first commit's author and committer time; each later one a minute on.
  static constexpr std::int64_t kFirstDate = 1'700'000'000;

  GitFixture() = default;
  GitFixture(const GitFixture&) = delete;
  GitFixture& operator=(const GitFixture&) = delete;

  // The fixture's folder, links resolved.
  const std::filesystem::path& base() const { return dir_.path(); }
  std::filesystem::path operator/(std::string_view name) const { return dir_ / name; }

  // A new repository on branch "main" at base/name.
  std::filesystem::path repository(const std::string& name = "repo");

  // git in `folder`, with the date the next commit gets; fails the test when git does.
  std::string git(const std::filesystem::path& folder, const std::vector<std::string>& args);
  // The same, answering the exit code.
  int gitStatus(const std::filesystem::path& folder, const std::vector<std::string>& args);

  // Writes a file, making its folders; the name may hold any bytes but "/" and NUL.
  void write(const std::filesystem::path& file, std::string_view contents);
  // A file of `size` bytes that takes no room on disk.
  void sparseFile(const std::filesystem::path& file, std::int64_t size);

  // Stages everything and commits at the next date; answers the commit's id.
  std::string commit(const std::filesystem::path& repo, const std::string& message = "commit");
  // The same at a chosen committer and author time, in seconds since 1970.
  std::string commitAt(const std::filesystem::path& repo, const std::string& message, std::int64_t seconds);
  // Merges `branch` into the current branch with a merge commit; answers its id.
  std::string merge(const std::filesystem::path& repo, const std::string& branch);

  // A repository in the middle of a merge that stopped on conflicts: "both.txt"
  // UU, "added.txt" AA, and "gone.txt" renamed differently on each side: DD,
  // with "ours-name.txt" AU and "theirs-name.txt" UA.
  std::filesystem::path conflicted(const std::string& name = "conflicted");

  // A bare repository at base/name.git made the remote "origin" of `repo`, its
  // branch "main" pushed and tracked.
  std::filesystem::path bareRemote(const std::filesystem::path& repo, const std::string& name = "remote");

  // A linked worktree of `repo` at base/name on a new branch.
  std::filesystem::path linkedWorktree(const std::filesystem::path& repo, const std::string& name,
                                       const std::string& branch);

 private:
  std::map<std::string, std::string> dates() const;

  TempDir dir_;
  std::int64_t next_ = kFirstDate;
};

}  // namespace vesk::test
