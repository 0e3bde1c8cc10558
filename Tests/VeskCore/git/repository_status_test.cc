/*
 * Checks RepositoryStatus on two levels. The first tests feed it status text or set its fields by
 * hand and look at the titles, push arguments and permitted actions derived from them. The later
 * ones build real repositories with GitFixture and read them through Git::repositoryStatus and
 * Git::repositoriesAcross, which need the git states to be made in the order shown.
 */
#include "VeskCore/git/repository_status.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "VeskCore/core/l10n.h"
#include "support/git_repository.h"

namespace vesk {
namespace repository_status_test {
namespace {

namespace fs = std::filesystem;

TEST(RepositoryStatus, ReadsStatusHeaders) {
  RepositoryStatus status("/r/repo");
  // The short id is the first seven digits of the oid, and the two counts lose their signs: "+3
  // -1" gives ahead 3 and behind 1.
  status.read(
      "# branch.oid 0123456789abcdef\n# branch.head feature\n# branch.upstream origin/feature\n"
      "# branch.ab +3 -1\n");
  EXPECT_EQ(status.shortOID, "0123456");
  EXPECT_EQ(status.branch, "feature");
  EXPECT_EQ(status.upstream, "origin/feature");
  EXPECT_EQ(status.ahead, 3);
  EXPECT_EQ(status.behind, 1);
  EXPECT_FALSE(status.isDirty);

  // Later output updates what it names and keeps the rest.
  status.read("# branch.oid (initial)\n# branch.head (detached)\n# branch.ab +x -\n# short\n# other.header a b\n");
  // "(initial)" and "(detached)" are markers, not values, so they clear the id and the branch.
  // Counts without digits, "+x" and "-", replace the earlier 3 and 1 with 0.
  EXPECT_EQ(status.shortOID, std::nullopt);
  EXPECT_EQ(status.branch, std::nullopt);
  EXPECT_EQ(status.upstream, "origin/feature");
  EXPECT_EQ(status.ahead, 0);
  EXPECT_EQ(status.behind, 0);
  EXPECT_FALSE(status.isDirty);

  // An entry that is not a header, here an untracked file, is what makes the status dirty.
  status.read("# branch.ab +2\n\n? untracked.txt\n");
  EXPECT_TRUE(status.isDirty);
  EXPECT_EQ(status.ahead, 0);  // a header of three words has no counts
}

TEST(RepositoryStatus, ChoosesTheRemote) {
  using R = RepositoryStatus;
  // The configured remote wins when it names a real one. "." means the branch tracks a local
  // branch, so it counts as no choice: origin is taken if listed, else the first remote, else
  // nothing.
  EXPECT_EQ(R::chooseRemote("upstream", {"origin", "upstream"}), "upstream");
  EXPECT_EQ(R::chooseRemote(".", {"fork", "origin"}), "origin");
  EXPECT_EQ(R::chooseRemote(std::nullopt, {"fork", "mine"}), "fork");
  EXPECT_EQ(R::chooseRemote(".", {}), std::nullopt);
  EXPECT_EQ(R::chooseRemote(std::nullopt, {}), std::nullopt);
}

TEST(RepositoryStatus, DerivedValues) {
  RepositoryStatus s("/work/project");
  EXPECT_EQ(s.name(), "project");
  // head joins the root, "@" and the short id, so it changes with the commit and ends in a bare
  // "@" before the first one.
  EXPECT_EQ(s.head(), "/work/project@");
  EXPECT_EQ(s.title(), "No commits");
  EXPECT_EQ(s.pushArguments(), (std::vector<std::string>{"push", "-u", "origin", "HEAD"}));

  s.shortOID = "abc1234";
  EXPECT_EQ(s.head(), "/work/project@abc1234");
  // The title falls back from branch to short id to "No commits"; with no branch set, the id
  // shows.
  EXPECT_EQ(s.title(), "abc1234");
  EXPECT_FALSE(s.canPublish() || s.canPush() || s.canPull());  // detached

  s.branch = "main";
  s.remote = "fork";
  EXPECT_EQ(s.title(), "main");
  // Publishing is for a branch without an upstream. Once one is set below, publishing ends,
  // pulling becomes possible, and pushing also needs ahead to be above 0.
  EXPECT_TRUE(s.canPublish());
  EXPECT_FALSE(s.canPull());
  EXPECT_EQ(s.pushArguments(), (std::vector<std::string>{"push", "-u", "fork", "HEAD"}));

  s.upstream = "fork/main";
  EXPECT_FALSE(s.canPublish());
  EXPECT_TRUE(s.canPull());
  EXPECT_FALSE(s.canPush());
  s.ahead = 1;
  EXPECT_TRUE(s.canPush());
  // With an upstream set, a plain push is enough; the longer form with -u exists to create that
  // link.
  EXPECT_EQ(s.pushArguments(), std::vector<std::string>{"push"});
}

// Only the words "No commits" are translated; a branch or a commit id is shown as it is.
TEST(RepositoryStatus, DisplayTitleInTheInterfaceLanguage) {
  // "main" and the id have entries on purpose: if displayTitle looked them up, the test would show
  // "主" or "?".
  L10n::setTables({{"zh-Hans", {{"No commits", "没有提交"}, {"main", "主"}, {"abc1234", "?"}}}});
  L10n::setLanguage("zh-Hans");
  RepositoryStatus s("/work/project");
  EXPECT_EQ(s.displayTitle(), "没有提交");
  EXPECT_EQ(s.title(), "No commits");
  s.shortOID = "abc1234";
  EXPECT_EQ(s.displayTitle(), "abc1234");
  s.branch = "main";
  EXPECT_EQ(s.displayTitle(), "main");
  // L10n's settings are shared by the whole process and this test has no fixture, so it clears
  // them itself.
  L10n::setLanguage(std::nullopt);
  L10n::setTables({});
  EXPECT_EQ(RepositoryStatus("/work/project").displayTitle(), "No commits");
}

TEST(RepositoryStatusOfRepositories, ReadsRealRepositories) {
  test::GitFixture fx;
  auto repo = fx.repository();

  // No commits yet: the branch is the title and nothing can be published.
  auto fresh = Git::repositoryStatus(repo.string());
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->root, repo.string());
  // HEAD names main even before a commit exists, so the branch is known while the id is not.
  EXPECT_EQ(fresh->branch, "main");
  EXPECT_EQ(fresh->shortOID, std::nullopt);
  EXPECT_EQ(fresh->title(), "main");
  EXPECT_FALSE(fresh->isDirty);
  EXPECT_FALSE(fresh->canPublish());
  EXPECT_EQ(fresh->remote, std::nullopt);
  EXPECT_EQ(fresh->gitDirectories, std::vector<std::string>{(repo / ".git").string()});

  fx.write(repo / "a.txt", "1");
  std::string first = fx.commit(repo);
  // The upstream stays at the first commit, so the two commits that follow make ahead 2.
  fx.bareRemote(repo);
  fx.commit(repo, "second");
  std::string third = fx.commit(repo, "third");
  fx.write(repo / "untracked.txt", "?");
  auto ahead = Git::repositoryStatus(repo.string());
  ASSERT_TRUE(ahead);
  EXPECT_EQ(ahead->shortOID, third.substr(0, 7));
  EXPECT_EQ(ahead->upstream, "origin/main");
  EXPECT_EQ(ahead->ahead, 2);
  EXPECT_EQ(ahead->behind, 0);
  EXPECT_TRUE(ahead->isDirty);
  EXPECT_EQ(ahead->remote, "origin");
  EXPECT_TRUE(ahead->canPush());

  // The remote has a commit this branch lacks.
  fx.git(repo, {"push", "-q"});
  // The push left the remote at "third". Dropping that commit locally and adding "diverged" on top
  // of "second" leaves one commit on each side, hence ahead 1 and behind 1.
  fx.git(repo, {"reset", "-q", "--hard", "HEAD~1"});
  fx.commit(repo, "diverged");
  auto both = Git::repositoryStatus(repo.string());
  ASSERT_TRUE(both);
  EXPECT_EQ(both->ahead, 1);
  EXPECT_EQ(both->behind, 1);

  // A branch that tracks a local branch pushes to origin among several remotes.
  fx.git(repo, {"remote", "add", "fork", (fx / "remote.git").string()});
  fx.git(repo, {"config", "branch.main.remote", "."});
  EXPECT_EQ(Git::repositoryStatus(repo.string())->remote, "origin");

  // Detaching leaves no branch to push, pull or publish, though the upstream configuration of main
  // still exists.
  fx.git(repo, {"checkout", "-q", "--detach", first});
  auto detached = Git::repositoryStatus(repo.string());
  ASSERT_TRUE(detached);
  EXPECT_EQ(detached->branch, std::nullopt);
  EXPECT_EQ(detached->shortOID, first.substr(0, 7));
  EXPECT_EQ(detached->title(), first.substr(0, 7));
  EXPECT_FALSE(detached->canPush() || detached->canPull() || detached->canPublish());
}

TEST(RepositoryStatusOfRepositories, WorktreesAndSeveralFolders) {
  test::GitFixture fx;
  auto repo = fx.repository();
  fx.write(repo / "sub/a.txt", "1");
  fx.commit(repo);
  auto linked = fx.linkedWorktree(repo, "linked", "side");
  auto status = Git::repositoryStatus(linked.string());
  ASSERT_TRUE(status);
  EXPECT_EQ(status->branch, "side");
  // A linked worktree has two git directories, the shared one first and then its own under
  // worktrees. Its HEAD and index live in the second, its branches in the first.
  EXPECT_EQ(status->gitDirectories,
            (std::vector<std::string>{(repo / ".git").string(), (repo / ".git/worktrees/linked").string()}));

  fs::create_directories(fx / "plain");
  // Four folders give two results: "sub" and the repository share a root and are merged, and
  // "plain" lies in no repository and is dropped. The order is that of first appearance, so the
  // repository found through "sub" comes before the linked worktree.
  auto all =
      Git::repositoriesAcross({(repo / "sub").string(), (fx / "plain").string(), repo.string(), linked.string()});
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].root, repo.string());
  EXPECT_EQ(all[1].root, linked.string());
  EXPECT_EQ(Git::repositoryStatus((fx / "plain").string()), std::nullopt);
}

}  // namespace
}  // namespace repository_status_test
}  // namespace vesk
