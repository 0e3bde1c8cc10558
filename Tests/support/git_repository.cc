/*
 * Builds git repositories for tests by running the real git program with a fixed identity and no
 * system or user configuration. The free functions run one command each, while GitFixture adds a
 * clock, next_, that supplies author and committer dates. Its commit and merge methods run git,
 * move the clock on by 60 seconds and then read HEAD for the new id. The larger builders, for
 * conflicts, remotes and worktrees, are sequences of these steps.
 */
#include "support/git_repository.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/program_run.h"

namespace vesk::test {

namespace {

ProgramResult runGit(const std::filesystem::path& folder, const std::vector<std::string>& args,
                     const std::map<std::string, std::string>& env) {
  ProgramOptions options;
  options.directory = folder;
  options.env = {{"GIT_CONFIG_NOSYSTEM", "1"},
                 {"GIT_CONFIG_GLOBAL", "/dev/null"},
                 {"GIT_AUTHOR_NAME", "Test"},
                 {"GIT_AUTHOR_EMAIL", "test@example.com"},
                 {"GIT_COMMITTER_NAME", "Test"},
                 {"GIT_COMMITTER_EMAIL", "test@example.com"},
                 {"GIT_EDITOR", "true"},
                 {"GIT_MERGE_AUTOEDIT", "no"}};
  // Assigned after the defaults, so a caller's value replaces one of the same name.
  for (const auto& [name, value] : env) options.env[name] = value;
  // The -c options must stand before the subcommand, so the caller's arguments follow them.
  // Allowing the file protocol lets submodules be cloned from local folders, which git otherwise
  // refuses.
  std::vector<std::string> all{"-c", "protocol.file.allow=always", "-c", "init.defaultBranch=main"};
  all.insert(all.end(), args.begin(), args.end());
  return runProgram("/usr/bin/git", all, options);
}

}  // namespace

std::string git(const std::filesystem::path& folder, const std::vector<std::string>& args,
                const std::map<std::string, std::string>& env) {
  ProgramResult r = runGit(folder, args, env);
  // EXPECT records the failure and carries on, so callers still get whatever git printed, trailing
  // newline included.
  EXPECT_EQ(r.exitCode, 0) << "git " << (args.empty() ? "" : args[0]) << ": " << r.err;
  return r.out;
}

int gitStatus(const std::filesystem::path& folder, const std::vector<std::string>& args,
              const std::map<std::string, std::string>& env) {
  return runGit(folder, args, env).exitCode;
}

void initRepository(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  git(folder, {"init", "-q", "-b", "main"});
}

void commitAll(const std::filesystem::path& folder, const std::string& message) {
  git(folder, {"add", "-A"});
  // With --allow-empty a clean tree still gives a commit. No date is passed, so nothing here pins
  // the commit's id.
  git(folder, {"commit", "-q", "--allow-empty", "-m", message});
}

std::map<std::string, std::string> GitFixture::dates() const {
  // The "@" makes git read the number as seconds since 1970: the first date is "@1700000000
  // +0000".
  const std::string date = "@" + std::to_string(next_) + " +0000";
  return {{"GIT_AUTHOR_DATE", date}, {"GIT_COMMITTER_DATE", date}};
}

std::filesystem::path GitFixture::repository(const std::string& name) {
  auto folder = base() / name;
  initRepository(folder);
  return folder;
}

// Reads the clock without moving it, so two commits made directly through this method share one
// date.
std::string GitFixture::git(const std::filesystem::path& folder, const std::vector<std::string>& args) {
  return test::git(folder, args, dates());
}

int GitFixture::gitStatus(const std::filesystem::path& folder, const std::vector<std::string>& args) {
  return test::gitStatus(folder, args, dates());
}

void GitFixture::write(const std::filesystem::path& file, std::string_view contents) {
  std::filesystem::create_directories(file.parent_path());
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << file;
  // A short write fails the test too. ASSERT leaves only this function; the caller runs on.
  ASSERT_EQ(::write(fd, contents.data(), contents.size()), static_cast<ssize_t>(contents.size())) << file;
  ::close(fd);
}

void GitFixture::sparseFile(const std::filesystem::path& file, std::int64_t size) {
  std::filesystem::create_directories(file.parent_path());
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << file;
  // Growing the empty file leaves a hole that reads as zeros.
  ASSERT_EQ(::ftruncate(fd, size), 0) << file;
  ::close(fd);
}

std::string GitFixture::commit(const std::filesystem::path& repo, const std::string& message) {
  return commitAt(repo, message, next_);
}

std::string GitFixture::commitAt(const std::filesystem::path& repo, const std::string& message, std::int64_t seconds) {
  const std::string date = "@" + std::to_string(seconds) + " +0000";
  test::git(repo, {"add", "-A"});
  test::git(repo, {"commit", "-q", "--allow-empty", "-m", message},
            {{"GIT_AUTHOR_DATE", date}, {"GIT_COMMITTER_DATE", date}});
  // Moves even when the caller chose the time: commit, commitAt, commit gives the last one
  // 1700000120.
  next_ += 60;
  std::string oid = test::git(repo, {"rev-parse", "HEAD"});
  while (!oid.empty() && oid.back() == '\n') oid.pop_back();
  return oid;
}

std::string GitFixture::merge(const std::filesystem::path& repo, const std::string& branch) {
  // Without --no-ff, git would only move the branch forward when it could, making no merge commit.
  git(repo, {"merge", "-q", "--no-ff", "-m", "Merge " + branch, branch});
  next_ += 60;
  std::string oid = test::git(repo, {"rev-parse", "HEAD"});
  while (!oid.empty() && oid.back() == '\n') oid.pop_back();
  return oid;
}

std::filesystem::path GitFixture::conflicted(const std::string& name) {
  auto repo = repository(name);
  write(repo / "both.txt", "base\n");
  write(repo / "gone.txt", "the file both sides rename\n");
  // Both branches need this common ancestor; added.txt is left out of it so that each side adds
  // its own.
  commit(repo, "base");
  git(repo, {"checkout", "-q", "-b", "theirs"});
  write(repo / "both.txt", "theirs\n");
  write(repo / "added.txt", "theirs\n");
  git(repo, {"mv", "gone.txt", "theirs-name.txt"});
  commit(repo, "theirs");
  git(repo, {"checkout", "-q", "main"});
  write(repo / "both.txt", "ours\n");
  write(repo / "added.txt", "ours\n");
  git(repo, {"mv", "gone.txt", "ours-name.txt"});
  commit(repo, "ours");
  // Uses gitStatus because a non-zero exit is the wanted result here.
  EXPECT_NE(gitStatus(repo, {"merge", "-q", "theirs"}), 0) << "the merge was meant to stop on conflicts";
  return repo;
}

std::filesystem::path GitFixture::bareRemote(const std::filesystem::path& repo, const std::string& name) {
  auto bare = base() / (name + ".git");
  test::git(base(), {"init", "-q", "--bare", "-b", "main", bare.string()});
  git(repo, {"remote", "add", "origin", bare.string()});
  // Needs a commit on main, or there is nothing to push.
  git(repo, {"push", "-q", "-u", "origin", "main"});
  return bare;
}

std::filesystem::path GitFixture::linkedWorktree(const std::filesystem::path& repo, const std::string& name,
                                                 const std::string& branch) {
  auto folder = base() / name;
  // With -b, git refuses a branch that already exists.
  git(repo, {"worktree", "add", "-q", "-b", branch, folder.string()});
  return folder;
}

}  // namespace vesk::test
