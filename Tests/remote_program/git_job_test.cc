// vesk-remote's git jobs as the app runs them on a server: one git command
// run the guarded way (the same guard as a local run), its outcome told on
// standard error; a repository's file read beneath its top without following
// a link; and a list of paths checked by git's own rules.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/git_repository.h"
#include "support/open_watch.h"
#include "support/program_run.h"
#include "support/temp_dir.h"

namespace vesk {
namespace git_job_test {
namespace {

namespace fs = std::filesystem;

// Bytes in lowercase hexadecimal, as the git job writes git's own lines.
std::string hexOf(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

test::ProgramResult remote(const std::vector<std::string>& args, const std::string& input = "",
                           std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  test::ProgramOptions options;
  options.input = input;
  options.timeout = timeout;
  return test::runProgram(test::builtProgram("vesk-remote"), args, options);
}

class RemoteGit : public ::testing::Test {
 protected:
  void SetUp() override {
    repo = fx.repository("repo");
    fx.write(repo / "a.txt", "one\n");
    fx.commit(repo);
    fx.write(repo / "a.txt", "two\n");
  }
  test::GitFixture fx;
  fs::path repo;
};

TEST_F(RemoteGit, WrongArgumentsAreUsageErrors) {
  const std::vector<std::vector<std::string>> rows{
      {"git"},
      {"git", "--", "relative", "status"},
      {"git", "--timeout-ms=soon", "--", "/", "status"},
      {"git", "--records=-1", "--", "/", "status"},
      {"git", "--env==x", "--", "/", "status"},
      {"git", "--env=NOVALUE", "--", "/", "status"},
      {"git", "--unknown", "--", "/", "status"},
      {"git", "/", "status"},
      {"read-beneath", "/"},
      {"read-beneath", "relative", "a", "10"},
      {"read-beneath", "/", "a", "ten"},
      {"git-paths", "extra"},
  };
  for (const auto& args : rows) EXPECT_EQ(remote(args).exitCode, 64) << ::testing::PrintToString(args);
}

// git runs with the pinned settings and the work tree the folder names;
// its exit code is the job's, and its output is git's own.
TEST_F(RemoteGit, RunsGitInTheFolder) {
  auto status = remote({"git", "--timeout-ms=20000", "--", repo.string(), "status", "--porcelain"});
  EXPECT_EQ(status.exitCode, 0) << status.err;
  EXPECT_EQ(status.out, " M a.txt\n");
  EXPECT_EQ(status.err, "");
  auto failing = remote({"git", "--errors", "--", repo.string(), "rev-parse", "--verify", "nothing-here"});
  EXPECT_EQ(failing.exitCode, 128);
  EXPECT_NE(failing.out.find("fatal"), std::string::npos) << failing.out;  // errors joined to the output
  // The caller's entries win; a work tree another setting names is not read.
  fx.git(repo, {"config", "core.worktree", (fx / "elsewhere").string()});
  auto pinned = remote({"git", "--env=VESK_MARK=1", "--", repo.string(), "status", "--porcelain"});
  EXPECT_EQ(pinned.out, " M a.txt\n");
}

// A run that gave no answer says which on its last line of errors: the time
// limit, a refusal with its path, the record limit.
TEST_F(RemoteGit, WhatGaveNoAnswerIsSaid) {
  auto slow = remote({"git", "--timeout-ms=300", "--changing", "--", repo.string(), "-c", "alias.t=!sleep 20", "t"});
  EXPECT_EQ(slow.exitCode, 128);
  EXPECT_EQ(slow.err, "vesk-git: timed-out\n");

  auto limited = remote({"git", "--records=1", "--", repo.string(), "ls-files", "-z", "--others", "--cached"});
  EXPECT_EQ(limited.exitCode, 0);
  EXPECT_EQ(limited.err, "vesk-git: limited\n");

  const fs::path library = fx.repository("library");
  fx.write(library / "l.txt", "l\n");
  fx.commit(library);
  fx.git(repo, {"submodule", "add", "-q", library.string(), "lib"});
  fx.git(repo / "lib", {"config", "core.worktree", (fx / "elsewhere").string()});
  fs::create_directories(fx / "elsewhere");
  auto refused = remote({"git", "--", repo.string(), "status", "--porcelain"});
  EXPECT_EQ(refused.exitCode, 128);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "vesk-git: refused submodule-work-tree \n");
}

// Without --changing the job only asks: a command that could change the
// repository is refused before git starts, and nothing changes.
TEST_F(RemoteGit, OnlyAsksUnlessToldItMayChange) {
  const std::string before = fx.git(repo, {"for-each-ref"});
  auto refused = remote({"git", "--", repo.string(), "branch", "newname"});
  EXPECT_EQ(refused.exitCode, 128);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "vesk-git: refused changes 6e65776e616d65\n");  // "newname"
  auto output = remote({"git", "--", repo.string(), "diff", "--output=" + (fx / "out.txt").string()});
  EXPECT_EQ(output.exitCode, 128);
  EXPECT_FALSE(fs::exists(fx / "out.txt"));
  EXPECT_EQ(fx.git(repo, {"for-each-ref"}), before);

  auto made = remote({"git", "--changing", "--", repo.string(), "branch", "newname"});
  EXPECT_EQ(made.exitCode, 0) << made.err;
  EXPECT_NE(fx.git(repo, {"for-each-ref"}), before);
}

// The file at a path below a folder, every component entered without
// following a link: a file, a link's own target, and nothing through a link.
TEST_F(RemoteGit, ReadsBeneathTheFolderWithoutFollowingLinks) {
  fx.write(fx / "secret/key", "PRIVATE\n");
  fs::create_directory_symlink("../secret", repo / "lnk");
  fs::create_symlink("../secret/key", repo / "key-link");
  auto file = remote({"read-beneath", repo.string(), "a.txt", "100"});
  EXPECT_EQ(file.exitCode, 0);
  EXPECT_EQ(file.out, "ftwo\n");
  EXPECT_EQ(remote({"read-beneath", repo.string(), "a.txt", "2"}).out, "ftw");
  // A link is read as a link, whether to a file or a folder.
  auto link = remote({"read-beneath", repo.string(), "key-link", "100"});
  EXPECT_EQ(link.exitCode, 0);
  EXPECT_EQ(link.out, "l../secret/key");
  EXPECT_EQ(remote({"read-beneath", repo.string(), "lnk", "100"}).out, "l../secret");
  for (const std::string relative : {"lnk/key", "../secret/key", "missing", ".git/config", "lnk/"}) {
    auto through = remote({"read-beneath", repo.string(), relative, "100"});
    EXPECT_EQ(through.exitCode, 1) << relative;
    EXPECT_EQ(through.out, "") << relative;
  }
  // A named pipe is no file: nothing waits on it, nor opens it.
  ASSERT_EQ(::mkfifo((repo / "pipe").c_str(), 0600), 0);
  test::OpenWatch pipeOpens(repo / "pipe");
  auto pipe = remote({"read-beneath", repo.string(), "pipe", "100"}, "", std::chrono::seconds(10));
  EXPECT_FALSE(pipe.timedOut);
  EXPECT_EQ(pipe.exitCode, 1);
  EXPECT_FALSE(pipeOpens.opened());
}

// The output limit stops git: a blob of a megabyte read with a limit of ten
// bytes comes back cut within one read, git killed (exit 128, no outcome).
TEST_F(RemoteGit, TheOutputLimitStopsGit) {
  fx.write(repo / "big.txt", std::string(1 << 20, 'x'));
  fx.commit(repo);
  auto whole = remote({"git", "--", repo.string(), "cat-file", "blob", "HEAD:big.txt"});
  EXPECT_EQ(whole.out.size(), 1u << 20);
  auto cut = remote({"git", "--output-limit=10", "--", repo.string(), "cat-file", "blob", "HEAD:big.txt"});
  EXPECT_GT(cut.out.size(), 10u);
  EXPECT_LE(cut.out.size(), 10u + 65536u);
  EXPECT_EQ(cut.exitCode, 128);
}

// A git that fails says so with its first fatal line; where git finds no
// repository, the last line says that.
TEST_F(RemoteGit, AFailureCarriesGitsOwnLine) {
  auto failed = remote({"git", "--", repo.string(), "rev-parse", "--verify", "nothing-here"});
  EXPECT_EQ(failed.exitCode, 128);
  EXPECT_EQ(failed.err, "vesk-git: failed " + hexOf("fatal: Needed a single revision") + "\n");
  fs::create_directories(fx / "plain");
  auto none = remote({"git", "--", (fx / "plain").string(), "rev-parse", "--show-toplevel"});
  EXPECT_EQ(none.exitCode, 128);
  EXPECT_TRUE(none.err.starts_with("vesk-git: no-repository " + hexOf("fatal: not a git repository"))) << none.err;
}

// A working file is read as here: a file's first bytes, a link's own
// target, and a named pipe is never waited on.
TEST_F(RemoteGit, ReadsAFileWithoutWaitingOnAPipe) {
  EXPECT_EQ(remote({"read-file", (repo / "a.txt").string(), "100"}).out, "ftwo\n");
  EXPECT_EQ(remote({"read-file", (repo / "a.txt").string(), "2"}).out, "ftw");
  fs::create_symlink("a.txt", repo / "link");
  EXPECT_EQ(remote({"read-file", (repo / "link").string(), "100"}).out, "la.txt");
  ASSERT_EQ(::mkfifo((repo / "pipe").c_str(), 0600), 0);
  test::OpenWatch pipeOpens(repo / "pipe");
  auto pipe = remote({"read-file", (repo / "pipe").string(), "100"}, "", std::chrono::seconds(10));
  EXPECT_FALSE(pipe.timedOut);
  EXPECT_EQ(pipe.exitCode, 1);
  EXPECT_EQ(pipe.out, "");
  EXPECT_FALSE(pipeOpens.opened());
  EXPECT_EQ(remote({"read-file", (repo / "missing").string(), "100"}).exitCode, 1);
  EXPECT_EQ(remote({"read-file", "relative", "100"}).exitCode, 64);
}

// An index copied for a snapshot's store: whole and with its time, never
// from a pipe (which would hold the snapshot and its lock).
TEST_F(RemoteGit, CopiesAFileWholeAndNeverFromAPipe) {
  const fs::path index = repo / ".git/index";
  const fs::path copy = fx / "store/index";
  fs::create_directories(copy.parent_path());
  auto copied = remote({"copy-file", index.string(), copy.string()});
  EXPECT_EQ(copied.exitCode, 0) << copied.err;
  EXPECT_EQ(test::readFile(copy), test::readFile(index));
  EXPECT_EQ(fs::last_write_time(copy), fs::last_write_time(index));

  fs::remove(index);
  ASSERT_EQ(::mkfifo(index.c_str(), 0600), 0);
  fs::remove(copy);
  test::OpenWatch pipeOpens(index);
  auto pipe = remote({"copy-file", index.string(), copy.string()}, "", std::chrono::seconds(10));
  EXPECT_FALSE(pipe.timedOut);
  EXPECT_EQ(pipe.exitCode, 1);
  EXPECT_FALSE(pipeOpens.opened());
  EXPECT_FALSE(fs::exists(copy));
  EXPECT_EQ(remote({"copy-file", "relative", copy.string()}).exitCode, 64);
}

TEST(RemoteGitPaths, ChecksEveryPathByGitsRules) {
  EXPECT_EQ(remote({"git-paths"}, std::string("a.txt\0sub/b.txt\0", 16)).exitCode, 0);
  EXPECT_EQ(remote({"git-paths"}, "").exitCode, 0);
  EXPECT_EQ(remote({"git-paths"}, std::string("a.txt\0../secret/key\0", 20)).exitCode, 1);
  EXPECT_EQ(remote({"git-paths"}, std::string("sub/.GIT/config\0", 16)).exitCode, 1);
}

}  // namespace
}  // namespace git_job_test
}  // namespace vesk
