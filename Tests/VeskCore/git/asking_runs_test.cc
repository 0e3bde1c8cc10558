/*
 * Runs git commands on a small real repository through Git::asked, which must leave the disk as it
 * was, and through Git::changed, which may write. SetUp builds the repository and records the
 * content of the fixture's folder; the asking tests compare that record with the folder
 * afterwards, so between the two nothing but the run under test may write there. Two tables drive
 * the parameterised tests, one of commands to refuse and one of commands to let through, and each
 * row runs under two settings for programs. The tests at the end cover the index lock, the private
 * index and the changing way.
 */
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "VeskCore/git/git_runner.h"
#include "support/git_repository.h"

namespace vesk {
namespace asking_runs_test {
namespace {

namespace fs = std::filesystem;

// Everything a folder holds, each entry with its kind, mode, size, time and
// bytes: equal before and after a run when the run wrote nothing there.
std::map<std::string, std::string> contentsOf(const fs::path& folder) {
  // Keyed by relative path in a sorted map, so the order in which the folder is walked doesn't
  // matter when two results are compared.
  std::map<std::string, std::string> found;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
    struct stat st {};
    // lstat looks at a link itself and not at its target, so a link that is replaced shows up as
    // well.
    if (::lstat(it->path().c_str(), &st) != 0) {
      ADD_FAILURE() << "can't look at " << it->path();
      continue;
    }
    std::ostringstream entry;
    // The nanoseconds let a rewrite with the same bytes show even within the same second.
    entry << st.st_mode << ' ' << st.st_size << ' ' << st.st_mtim.tv_sec << '.' << st.st_mtim.tv_nsec;
    // Only regular files are opened: reading a pipe, for one, could block the test.
    if (S_ISREG(st.st_mode)) {
      std::ifstream in(it->path(), std::ios::binary);
      // An empty file inserts nothing, which sets the stream's failbit. That does no harm, as
      // nothing is written to entry after this.
      entry << ' ' << in.rdbuf();
    }
    found[fs::relative(it->path(), folder).string()] = entry.str();
  }
  return found;
}

// A repository with two commits, a second branch, a tag and a file touched
// since the index was written (its entry stale): a run that refreshed the
// index, or wrote anything else, shows in contentsOf.
class AskingRuns : public ::testing::Test {
 protected:
  void SetUp() override {
    repo = fx.repository("repo");
    fx.write(repo / "a.txt", "one\n");
    fx.commit(repo);
    // The branch and the tag stay at the first commit while main goes on to the second. The
    // listing rows count on both names, and the rev-list row on the count of 2.
    fx.git(repo, {"branch", "side"});
    fx.git(repo, {"tag", "v0"});
    fx.write(repo / "a.txt", "two\n");
    fx.commit(repo);
    // Same bytes, new time: only a refresh of the index would record it.
    fx.write(repo / "a.txt", "two\n");
    // Five seconds is far enough from the time in the index to count as stale even where file
    // times are coarse.
    fs::last_write_time(repo / "a.txt", fs::last_write_time(repo / "a.txt") + std::chrono::seconds(5));
    // Has to come last, or the setup's own writes would count as the run's. The whole base folder
    // is recorded because rows also name files beside the repository, such as ../out.txt.
    before = contentsOf(fx.base());
  }

  test::GitFixture fx;
  fs::path repo;
  std::map<std::string, std::string> before;
};

struct RefusedRow {
  const char* name;
  std::vector<std::string> arguments;
  std::string word;  // the word the refusal names
};

// GoogleTest takes only letters, digits and underscores in these names, and each must be unique
// within its suite.
std::string rowName(const ::testing::TestParamInfo<RefusedRow>& info) { return info.param.name; }
void PrintTo(const RefusedRow& row, std::ostream* out) { *out << row.name; }

// AskingRuns already derives from Test, so the parameter comes from WithParamInterface.
// TestWithParam would bring in Test a second time and make it ambiguous.
class RefusedAsking : public AskingRuns, public ::testing::WithParamInterface<RefusedRow> {};

// A command that could change anything, through the asking way: no git
// starts, nothing is written, and the answer is a refusal naming the word.
TEST_P(RefusedAsking, RefusesBeforeGitStarts) {
  const RefusedRow& row = GetParam();
  // The refusal may not depend on which programs a run is allowed to start, so both settings must
  // give the same answer.
  for (Git::Programs programs : {Git::Programs::none, Git::Programs::persons}) {
    Git::RunOptions options = Git::RunOptions::query(20);
    options.programs = programs;
    options.includeErrors = true;
    auto ran = Git::asked(row.arguments, repo.string(), options);
    ASSERT_TRUE(ran);
    Git::Ran refused{128, "", false, false};
    refused.refused = Git::Unanswered{Git::Unanswered::Why::changes, row.word};
    // The whole result is compared and not just the word, so a run that was refused but also
    // carried something else would fail.
    EXPECT_EQ(*ran, refused);
    EXPECT_EQ(ran->unanswered(), refused.refused);
    // The same word comes from the arguments alone, with no repository and no run.
    EXPECT_EQ(Git::changingWord(row.arguments), row.word);
  }
  EXPECT_EQ(contentsOf(fx.base()), before);
}

// The word is the argument that turns the command into a changing one. For commit that is the
// command itself, but branch can also list, so there it is "newname" or "-D". An option joined to
// its value is named whole. A config key with a value is refused by its key, while the key alone
// is let through in the other table. Unknown commands are refused too, and so is an alias, under
// its own name "st" even though it stands for status.
INSTANTIATE_TEST_SUITE_P(
    Commands, RefusedAsking,
    ::testing::Values(
        RefusedRow{"commit", {"commit", "--allow-empty", "-m", "x"}, "commit"},
        RefusedRow{"diff_output_joined", {"diff", "--output=../out.txt"}, "--output=../out.txt"},
        RefusedRow{"diff_output_apart", {"diff", "HEAD", "--output", "../out.txt"}, "--output"},
        RefusedRow{"log_output", {"log", "-p", "--output=../out.txt"}, "--output=../out.txt"},
        RefusedRow{"show_output", {"show", "--output=../out.txt", "HEAD"}, "--output=../out.txt"},
        RefusedRow{"branch_new", {"branch", "newname"}, "newname"},
        RefusedRow{"branch_delete", {"branch", "-D", "side"}, "-D"},
        RefusedRow{"branch_move", {"branch", "-m", "side", "other"}, "-m"},
        RefusedRow{"tag_new", {"tag", "v1"}, "v1"},
        RefusedRow{"tag_delete", {"tag", "-d", "v0"}, "-d"},
        RefusedRow{"stash_bare", {"stash"}, "stash"},
        RefusedRow{"stash_push", {"stash", "push"}, "push"},
        RefusedRow{"stash_drop", {"stash", "drop"}, "drop"},
        RefusedRow{"stash_list_output", {"stash", "list", "--output=../out.txt"}, "--output=../out.txt"},
        RefusedRow{"config_set", {"config", "set", "user.name", "x"}, "set"},
        RefusedRow{"config_key_value", {"config", "user.name", "x"}, "user.name"},
        RefusedRow{"config_unset", {"config", "--unset", "core.bare"}, "--unset"},
        RefusedRow{"config_add", {"config", "--add", "vesk.x", "y"}, "--add"},
        RefusedRow{"config_edit", {"config", "edit"}, "edit"},
        RefusedRow{"worktree_add", {"worktree", "add", "../wt"}, "add"},
        RefusedRow{"worktree_prune", {"worktree", "prune"}, "prune"},
        RefusedRow{"worktree_bare", {"worktree"}, "worktree"},
        RefusedRow{"remote_add", {"remote", "add", "o", "../x"}, "add"},
        RefusedRow{"symbolic_ref_set", {"symbolic-ref", "HEAD", "refs/heads/side"}, "refs/heads/side"},
        RefusedRow{"symbolic_ref_delete", {"symbolic-ref", "-d", "HEAD"}, "-d"},
        RefusedRow{"update_ref", {"update-ref", "refs/heads/x", "HEAD"}, "update-ref"},
        RefusedRow{"reset", {"reset", "--hard", "HEAD~1"}, "reset"},
        RefusedRow{"checkout", {"checkout", "side"}, "checkout"},
        RefusedRow{"add", {"add", "-A"}, "add"},
        RefusedRow{"update_index", {"update-index", "--refresh"}, "update-index"},
        RefusedRow{"write_tree", {"write-tree"}, "write-tree"},
        RefusedRow{"hash_object_written", {"hash-object", "-w", "a.txt"}, "-w"},
        RefusedRow{"merge_tree", {"merge-tree", "--write-tree", "main", "side"}, "merge-tree"},
        RefusedRow{"gc", {"gc"}, "gc"},
        RefusedRow{"fetch", {"fetch", "origin"}, "fetch"},
        RefusedRow{"unknown_command", {"frobnicate"}, "frobnicate"},
        RefusedRow{"alias", {"-c", "alias.st=status", "st"}, "st"},
        RefusedRow{"unknown_global_option", {"--exec-path=/tmp", "status"}, "--exec-path=/tmp"},
        RefusedRow{"no_command", {"-c", "core.bare=false"}, "(no command)"},
        RefusedRow{"nothing", {}, "(no command)"}),
    rowName);

struct AskingRow {
  const char* name;
  std::vector<std::string> arguments;
  std::string output;  // a part of what git puts out
};

std::string askingName(const ::testing::TestParamInfo<AskingRow>& info) { return info.param.name; }
void PrintTo(const AskingRow& row, std::ostream* out) { *out << row.name; }

class PassingAsking : public AskingRuns, public ::testing::WithParamInterface<AskingRow> {};

// A command in a reading form runs and answers, for runs of no programs and
// of the person's, and writes nothing: not even the index it could refresh.
TEST_P(PassingAsking, RunsAndWritesNothing) {
  const AskingRow& row = GetParam();
  // Checked apart from the runs: a reading form has no changing word.
  EXPECT_EQ(Git::changingWord(row.arguments), std::nullopt);
  for (Git::Programs programs : {Git::Programs::none, Git::Programs::persons}) {
    Git::RunOptions options = Git::RunOptions::query(20);
    options.programs = programs;
    auto ran = Git::asked(row.arguments, repo.string(), options);
    ASSERT_TRUE(ran);
    EXPECT_EQ(ran->failure(), std::nullopt) << ran->fatalLine;
    EXPECT_NE(ran->output.find(row.output), std::string::npos) << ran->output;
  }
  EXPECT_EQ(contentsOf(fx.base()), before);
}

// Several rows are the reading twins of refused ones: symbolic-ref with one name reads and with
// two it sets, and hash-object without -w only computes an id. After "--" an argument is a path,
// so "--output=x" is no option there. The ls-files row gives its length because a string made from
// a plain literal would stop at the zero byte, which is part of what -z puts out.
INSTANTIATE_TEST_SUITE_P(
    Commands, PassingAsking,
    ::testing::Values(AskingRow{"status", {"status", "--porcelain"}, ""},
                      AskingRow{"diff", {"diff", "--stat"}, ""},
                      AskingRow{"diff_after_separator", {"diff", "HEAD", "--", "--output=x"}, ""},
                      AskingRow{"log", {"log", "-1", "--format=%s"}, "commit"},
                      AskingRow{"show", {"show", "--stat", "HEAD"}, "a.txt"},
                      AskingRow{"rev_parse", {"rev-parse", "--abbrev-ref", "HEAD"}, "main"},
                      AskingRow{"ls_files", {"ls-files", "-z"}, std::string("a.txt\0", 6)},
                      AskingRow{"cat_file", {"cat-file", "-t", "HEAD"}, "commit"},
                      AskingRow{"for_each_ref", {"for-each-ref", "--format=%(refname)"}, "refs/heads/side"},
                      AskingRow{"merge_base", {"merge-base", "main", "side"}, ""},
                      AskingRow{"blame", {"blame", "--porcelain", "a.txt"}, "a.txt"},
                      AskingRow{"branch", {"branch"}, "side"},
                      AskingRow{"branch_listing", {"branch", "--list", "s*", "--format=%(refname:short)"}, "side"},
                      AskingRow{"branch_current", {"branch", "--show-current"}, "main"},
                      AskingRow{"branch_contains", {"branch", "--contains", "side", "-v"}, "side"},
                      AskingRow{"tag_listing", {"tag", "-l", "v*"}, "v0"},
                      AskingRow{"tag_bare", {"tag"}, "v0"},
                      AskingRow{"stash_list", {"stash", "list"}, ""},
                      AskingRow{"worktree_list", {"worktree", "list", "--porcelain"}, "worktree "},
                      AskingRow{"config_get", {"config", "--get", "core.bare"}, "false"},
                      AskingRow{"config_key", {"config", "core.bare"}, "false"},
                      AskingRow{"config_list", {"config", "-z", "--list", "--local"}, "core.bare"},
                      AskingRow{"remote", {"remote", "-v"}, ""},
                      AskingRow{"symbolic_ref", {"symbolic-ref", "-q", "--short", "HEAD"}, "main"},
                      AskingRow{"rev_list", {"rev-list", "--count", "HEAD"}, "2"},
                      AskingRow{"ls_tree", {"ls-tree", "HEAD"}, "a.txt"},
                      AskingRow{"count_objects", {"count-objects", "-v"}, "count"},
                      AskingRow{"hash_object", {"hash-object", "-t", "tree", "/dev/null"}, "4b825dc"},
                      AskingRow{"global_options", {"-c", "core.quotePath=false", "--no-pager", "status"}, "main"}),
    askingName);

// The caller's environment can't give an asking run the lock it would
// write the index with.
TEST_F(AskingRuns, TakesNoOptionalLockWhateverTheCallerSays) {
  Git::RunOptions options = Git::RunOptions::query(20);
  // 1 is what lets git take optional locks, and status would then write the refreshed index. The
  // asking run has to win over this value.
  options.extraEnvironment["GIT_OPTIONAL_LOCKS"] = "1";
  auto ran = Git::asked({"status", "--porcelain"}, repo.string(), options);
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran->status, 0);
  EXPECT_EQ(contentsOf(fx.base()), before);
  // The changing way takes it, and git refreshes the index.
  ran = Git::changed({"status", "--porcelain"}, repo.string(), options);
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran->status, 0);
  // This also proves the setup: the index really was stale and contentsOf does see a refresh.
  // Without it, the equal comparisons could pass merely because there was nothing to write. It
  // comes last, as before no longer describes the folder from here on.
  EXPECT_NE(contentsOf(fx.base()), before);
}

// A private index is a copy that a comparison may refresh: the person's is
// left as it was, and a file only touched is no change.
TEST_F(AskingRuns, APrivateIndexStillRefreshes) {
  Git::RunOptions options = Git::RunOptions::query(20);
  // The record covers the whole base folder, so the copy may not be left anywhere in it after the
  // run, not even beside the person's index.
  options.privateIndex = true;
  auto ran = Git::asked({"diff", "--name-only"}, repo.string(), options);
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran->status, 0);
  EXPECT_EQ(ran->output, "");
  EXPECT_EQ(contentsOf(fx.base()), before);
}

// The changing way runs what the asking way refuses.
TEST_F(AskingRuns, TheChangingWayChanges) {
  auto ran = Git::changed({"branch", "newname"}, repo.string(), Git::RunOptions::query(20));
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran->status, 0);
  // git marks the current branch with "* " and indents the others by two spaces, so this also
  // shows that the new branch was not checked out.
  EXPECT_EQ(test::git(repo, {"branch", "--list", "newname"}), "  newname\n");
}

}  // namespace
}  // namespace asking_runs_test
}  // namespace vesk
