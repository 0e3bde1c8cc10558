/*
 * Checks how git's output becomes one sentence for a person, how branch names and worktree folders
 * are derived, and which files a project lists. The first tests hand plain strings to the helpers.
 * The fixture tests then run real git between a repository, its bare remote and a second clone of
 * it, where the order of commits, pushes and pulls decides which refusal git gives. The last test
 * swaps the connection for a fake server and inspects the command line and time limit it was
 * handed.
 */
#include "VeskCore/git/transfer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "VeskCore/core/shell_quote.h"
#include "VeskCore/git/git_runner.h"
#include "support/fake_servers.h"
#include "support/git_repository.h"
#include "support/expected_error.h"

namespace vesk {
namespace transfer_test {
namespace {

namespace fs = std::filesystem;

// One row of the table below. The name ends up in the test's own name, so it must be unique and
// made of letters, digits or underscores. The message is compared whole, not as a part of the
// result.
struct MessageCase {
  const char* name;
  std::string output;
  std::string message;
};

class FailureMessage : public ::testing::TestWithParam<MessageCase> {};

TEST_P(FailureMessage, OneSentenceOfGitsOutput) {
  EXPECT_EQ(Git::failureMessage(GetParam().output), GetParam().message);
}

// Expected word for word here, in the fixture tests and in the server test, so a change of wording
// is made in one place.
const std::string pullFirst = "The remote has commits you don't have yet. Pull them first, then push.";
const std::string mergeFirst = "Both this branch and the remote have moved on. Merge or rebase first.";

// The known refusals are matched first, and diverging branches win over a rejected push. Otherwise
// the first two error or fatal lines are joined by a space, even behind "remote: ", so "plain" and
// "fatal: three" drop out of FirstTwoImportantLines. Without such lines the last two plain ones
// are taken, hints left out. EveryLineBreak holds eight one-letter lines split by different
// breaks, so only "g h" remains.
INSTANTIATE_TEST_SUITE_P(
    Cases, FailureMessage,
    ::testing::Values(
        MessageCase{"RejectedAndFetchFirst", " ! [rejected]        main -> main (fetch first)\nerror: failed to push",
                    pullFirst},
        MessageCase{"NonFastForward", "hint: Updates were rejected because the tip ... non-fast-forward", pullFirst},
        MessageCase{"DivergingWinsOverRejected", "[rejected]\nhint: Diverging branches can't be fast-forwarded",
                    mergeFirst},
        MessageCase{"NotPossibleToFastForward", "fatal: Not possible to fast-forward, aborting.", mergeFirst},
        MessageCase{"CaseMatters", "fatal: not possible to fast-forward", "fatal: not possible to fast-forward"},
        MessageCase{"OverwrittenByMerge",
                    "error: Your local changes to the following files would be overwritten by merge:\n\ta.txt\n",
                    "Uncommitted changes touch the same files. Commit or stash them first."},
        MessageCase{"ErrorAndFatalWithoutHint",
                    "hint: try again\nerror: src refspec x does not match any\nfatal: the end",
                    "error: src refspec x does not match any fatal: the end"},
        MessageCase{"FirstTwoImportantLines", "error: one\nplain\nremote: error: two\nfatal: three",
                    "error: one remote: error: two"},
        MessageCase{"LastTwoPlainLines", "one\ntwo\nthree\nfour\n", "three four"},
        MessageCase{"OneLine", "  \tConnection closed by peer  \n", "Connection closed by peer"},
        MessageCase{"EveryLineBreak", "a\r\nb\rc\vd\fe\u0085f\u2028g\u2029h", "g h"},
        MessageCase{"OtherSpacesTrimmed", "\u00A0\u3000fatal: far\u2003\n", "fatal: far"},
        MessageCase{"OnlyHints", "hint: a\n   \nhint: b\n", "Git stopped without saying why."},
        MessageCase{"Empty", "", "Git stopped without saying why."},
        MessageCase{"InvalidBytesReplaced", "fatal: caf\xE9", "fatal: caf\uFFFD"}),
    [](const ::testing::TestParamInfo<MessageCase>& c) { return std::string(c.param.name); });

// Bytes beyond ASCII are accepted as part of a name. This is only a first filter: a name that
// passes can still be refused by git itself.
TEST(PlausibleBranch, AQuickCheckBeforeGit) {
  for (const char* name : {"main", "feature/login", "fix-1", "a.b", "v1.0", "\xE4\xB8\xAD\xE6\x96\x87"}) {
    EXPECT_TRUE(Git::isPlausibleBranch(name)) << name;
  }
  // A leading dash would read as an option on git's command line. The last two names show that
  // white space outside ASCII, here U+00A0 and U+2028, is refused like a plain space.
  for (const char* name : {"", "-rf", "feature/", "topic.lock", "a..b", "two words", "a:b", "back\\slash", "tab\there",
                           "a~1", "a^", "what?", "star*", "[x]", "no\u00A0break", "line\u2028sep"}) {
    EXPECT_FALSE(Git::isPlausibleBranch(name)) << name;
  }
}

TEST(WorktreePath, BesideTheMainWorktree) {
  // Slashes in the branch become dashes, so the worktree is one folder directly under
  // app.worktrees and not a nested path. A slash at the end of the main path is dropped first, or
  // the suffix would land inside the repository.
  EXPECT_EQ(Git::worktreePath("/work/app", "feature/login"), "/work/app.worktrees/feature-login");
  EXPECT_EQ(Git::worktreePath("/work/app/", "fix"), "/work/app.worktrees/fix");
  EXPECT_EQ(Git::worktreePath("/app", "a/b/c"), "/app.worktrees/a-b-c");
  EXPECT_EQ(Git::pullArguments(), (std::vector<std::string>{"pull", "--ff-only"}));
}

// A repository with a bare remote and a second clone of it, so that both
// sides can move on.
struct TransferFixture : ::testing::Test {
  // The commit comes before the remote and the clone, so both sides start from the same "first"
  // commit on main. The tests push and pull without naming a remote or branch and therefore rely
  // on the upstream being set here.
  void SetUp() override {
    repo = fx.repository("repo");
    fx.write(repo / "a.txt", "one\n");
    fx.commit(repo, "first");
    bare = fx.bareRemote(repo);
    other = fx / "other";
    fx.git(fx.base(), {"clone", "-q", bare.string(), other.string()});
  }

  // The limit is in seconds. It keeps a git that hangs from holding up the whole test run.
  tl::expected<void, Git::TransferFailure> transfer(const fs::path& folder, std::vector<std::string> arguments) {
    return Git::transfer(arguments, folder.string(), {.timeout = 30});
  }

  test::GitFixture fx;
  fs::path repo, bare, other;
};

TEST_F(TransferFixture, GitsRefusalsBecomeSentences) {
  fx.write(repo / "a.txt", "two\n");
  fx.commit(repo, "ours");
  fx.write(other / "b.txt", "theirs\n");
  fx.commit(other, "theirs");

  // The first push wins: it puts "ours" on the remote, which the other clone has not fetched, so
  // that clone's push of "theirs" is rejected.
  EXPECT_TRUE(transfer(repo, {"push"}));
  auto rejected = transfer(other, {"push"});
  ASSERT_FALSE(rejected);
  EXPECT_EQ(test::errorOf(rejected).description(), pullFirst);

  // Each side now has one commit the other lacks, so a fast-forward is impossible. The pull still
  // fetches before it gives up, which is what lets the reset below find "ours" at origin/main.
  auto diverged = transfer(other, Git::pullArguments());
  ASSERT_FALSE(diverged);
  EXPECT_EQ(test::errorOf(diverged).message, mergeFirst);

  // Once only the remote moved on, a pull fast-forwards, unless uncommitted edits are in the way.
  fx.git(other, {"reset", "-q", "--hard", "origin/main"});
  fx.write(repo / "a.txt", "three\n");
  fx.commit(repo, "again");
  EXPECT_TRUE(transfer(repo, {"push"}));
  // The edit has to be in a.txt, the file the incoming commit changes. Git would fast-forward past
  // an uncommitted edit to any unrelated file.
  fx.write(other / "a.txt", "edited here\n");
  auto blocked = transfer(other, Git::pullArguments());
  ASSERT_FALSE(blocked);
  EXPECT_EQ(test::errorOf(blocked).message, "Uncommitted changes touch the same files. Commit or stash them first.");
  // Dropping the edit is the only change before the same pull succeeds, and the log then shows
  // that the branch really moved to the remote's commit.
  fx.git(other, {"checkout", "--", "a.txt"});
  EXPECT_TRUE(transfer(other, Git::pullArguments()));
  EXPECT_EQ(fx.git(other, {"log", "-1", "--format=%s"}), "again\n");
}

TEST_F(TransferFixture, OtherFailuresKeepGitsWords) {
  // None of the known refusals fits, so git's own line comes through. Only its start is compared
  // because more of git's text may follow.
  auto missing = transfer(repo, {"push", "nowhere", "main"});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(test::errorOf(missing).message.starts_with("fatal: 'nowhere' does not appear to be a git repository"))
      << test::errorOf(missing).message;

  // The search path reaches the programs git starts.
  fx.write(repo / "a.txt", "to push\n");
  fx.commit(repo, "to push");
  // The hook calls only-here by its bare name, so its line reads "blocked by the hook" only if the
  // search path given to the transfer reaches a process two steps below it. Exit status 1 makes
  // git abandon the push.
  fx.write(repo / ".git/hooks/pre-push", "#!/bin/sh\necho \"error: blocked by $(only-here)\" >&2\nexit 1\n");
  // Git skips a hook that is not executable, and the push would then succeed.
  fs::permissions(repo / ".git/hooks/pre-push", fs::perms::owner_all);
  fx.write(fx / "bin/only-here", "#!/bin/sh\necho the hook\n");
  fs::permissions(fx / "bin/only-here", fs::perms::owner_all);
  auto hooked =
      Git::transfer({"push"}, repo.string(), {.timeout = 30, .path = (fx / "bin").string() + ":/usr/bin:/bin"});
  ASSERT_FALSE(hooked);
  EXPECT_TRUE(test::errorOf(hooked).message.starts_with("error: blocked by the hook")) << test::errorOf(hooked).message;

  // Git cannot be started in a folder that does not exist, so there is no output to quote and a
  // fixed sentence stands in.
  EXPECT_EQ(test::errorOf(transfer(fx / "no-such-folder", {"push"})).message, "Couldn't run git.");
}

TEST_F(TransferFixture, WorktreesForNewAndExistingBranches) {
  const fs::path place = fx.base() / "repo.worktrees";
  // No branch of this name exists yet, so it is created together with its worktree.
  auto made = Git::addWorktree("feature/new", repo.string());
  ASSERT_TRUE(made) << test::errorOf(made).message;
  EXPECT_EQ(*made, (place / "feature-new").string());
  EXPECT_EQ(fx.git(place / "feature-new", {"branch", "--show-current"}), "feature/new\n");

  // The branch stays at the first commit while main gains another. Its worktree must therefore be
  // at main~1; a branch newly made from HEAD would be at main instead.
  fx.git(repo, {"branch", "existing"});
  fx.write(repo / "a.txt", "moved on\n");
  fx.commit(repo, "main moves on");
  // From inside a linked worktree, the new one still goes beside the main worktree.
  auto checkedOut = Git::addWorktree("existing", *made);
  ASSERT_TRUE(checkedOut) << test::errorOf(checkedOut).message;
  EXPECT_EQ(*checkedOut, (place / "existing").string());
  EXPECT_EQ(fx.git(place / "existing", {"rev-parse", "HEAD"}), fx.git(repo, {"rev-parse", "main~1"}));

  // Git refuses this one itself, since the branch is already checked out in its worktree. The
  // names below are turned down with a sentence of our own.
  auto twice = Git::addWorktree("existing", repo.string());
  ASSERT_FALSE(twice);
  EXPECT_TRUE(test::errorOf(twice).message.starts_with("fatal: ")) << test::errorOf(twice).message;
  EXPECT_EQ(test::errorOf(Git::addWorktree("-b", repo.string())).message, "-b can't be a branch name.");
  EXPECT_EQ(test::errorOf(Git::addWorktree("bad name", repo.string())).message, "bad name can't be a branch name.");
  fs::create_directories(fx / "plain");
  EXPECT_EQ(test::errorOf(Git::addWorktree("x", (fx / "plain").string())).message, "This folder isn't in a git repository.");
  EXPECT_FALSE(fs::exists(place / "-b"));
}

TEST(ProjectFiles, TrackedAndAddableFilesUnderTheFolder) {
  test::GitFixture fx;
  auto repo = fx.repository();
  fx.write(repo / ".gitignore", "*.log\n");
  fx.write(repo / "top.txt", "1");
  fx.write(repo / "src/main.cc", "1");
  fx.write(repo / "src/deep/util.cc", "1");
  fx.commit(repo, "first");
  // new.cc and "space name.cc" are never added, yet they are listed because git could add them.
  // debug.log matches .gitignore and stays out.
  fx.write(repo / "src/new.cc", "1");
  fx.write(repo / "src/debug.log", "ignored");
  fx.write(repo / "other/untracked.txt", "1");
  fx.write(repo / "src/space name.cc", "1");

  auto files = Git::projectFiles((repo / "src").string());
  ASSERT_TRUE(files);
  // Sorted before comparing, so the test does not depend on the order of the list. The paths are
  // absolute, even though only a subfolder was asked for.
  std::vector<std::string> sorted = *files;
  std::sort(sorted.begin(), sorted.end());
  const std::string src = (repo / "src").string();
  EXPECT_EQ(sorted, (std::vector<std::string>{src + "/deep/util.cc", src + "/main.cc", src + "/new.cc",
                                              src + "/space name.cc"}));
  // The four files under src, plus top.txt, other/untracked.txt and .gitignore itself.
  EXPECT_EQ(Git::projectFiles(repo.string())->size(), 7u);

  fs::create_directories(fx / "plain");
  EXPECT_EQ(Git::projectFiles((fx / "plain").string()), std::nullopt);

  // A file in conflict is one file, whatever stages the index holds.
  auto conflicted = fx.conflicted();
  // The index can hold a conflicted path up to three times, as base, ours and theirs, so a plain
  // listing of it would repeat the name.
  auto listed = Git::projectFiles(conflicted.string());
  ASSERT_TRUE(listed);
  EXPECT_EQ(std::count(listed->begin(), listed->end(), (conflicted / "both.txt").string()), 1);
}

TEST(TransferMirror, PushesOnTheServerWithoutThePath) {
  test::TempDir dir;
  test::FakeServers servers((dir / "Remote.noindex").string());
  auto server = servers.add("host");
  server->base = "/home/me/.vesk";
  server->answer = RemoteResult{1, "To host:repo\n ! [rejected] main -> main (fetch first)\n", "", false};
  // A path below the mirror's local root stands for the same path on the server, so this folder
  // becomes /srv/repo in the command.
  const std::string folder = server->map().localRoot + "/srv/repo";
  auto failed = Git::transfer({"push"}, folder, {.timeout = 15, .path = "/local/bin", .servers = &servers});
  ASSERT_FALSE(failed);
  EXPECT_EQ(test::errorOf(failed).message, pullFirst);
  ASSERT_EQ(server->commands.size(), 1u);
  // The person's own work, run by the server's git job with their programs kept.
  EXPECT_EQ(server->commands[0],
            "/home/me/.vesk/bin/vesk-remote git --timeout-ms=15000 --errors --persons --changing --env=GIT_TERMINAL_PROMPT=0 -- "
            "/srv/repo push");
  // The 15 seconds travel in the command as 15000 ms, while the connection waits ten seconds
  // longer, so the limit on the server runs out first.
  EXPECT_EQ(server->timeouts[0], 25);
}

}  // namespace
}  // namespace transfer_test
}  // namespace vesk
