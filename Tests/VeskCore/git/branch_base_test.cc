/*
 * Checks how the base of a branch is chosen, put into words and used to list changes. chooseBase
 * picks a ref from a list, Git::branchBase gives the state of a real repository, and
 * Git::branchChanges gives the bases and changed files for a set of folders. The first two tests
 * need no repository. The others build repositories command by command, and each expectation rests
 * on the steps before it, so their order matters. The wording test sets the global language and
 * tables of L10n and has to put them back.
 */
#include "VeskCore/git/branch_base.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "VeskCore/core/l10n.h"
#include "support/git_repository.h"
#include "support/temp_dir.h"

namespace vesk {
namespace branch_base_test {
namespace {

namespace fs = std::filesystem;
using Refs = std::vector<std::pair<std::string, std::string>>;

// git ends its answers with a newline, which would make a commit id differ from the one in a
// state.
std::string trimmed(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

TEST(BranchBaseChoice, OriginsHeadThenTheFixedList) {
  // Each pair is a ref's full name and the target it points to if it is symbolic.
  struct Case {
    const char* name;
    Refs refs;
    std::optional<std::string> base;
  } cases[] = {
      {"symbolic origin HEAD, even unlisted",
       {{"refs/heads/main", ""}, {"refs/remotes/origin/HEAD", "refs/remotes/origin/dev"}},
       "refs/remotes/origin/dev"},
      {"origin HEAD without a target falls back",
       {{"refs/heads/main", ""}, {"refs/remotes/origin/HEAD", ""}, {"refs/remotes/origin/main", ""}},
       "refs/remotes/origin/main"},
      {"the first origin HEAD counts",
       {{"refs/remotes/origin/HEAD", ""},
        {"refs/remotes/origin/HEAD", "refs/remotes/origin/x"},
        {"refs/heads/main", ""}},
       "refs/heads/main"},
      {"list order, not ref order",
       {{"refs/heads/main", ""}, {"refs/remotes/origin/master", ""}},
       "refs/remotes/origin/master"},
      {"only a local master", {{"refs/heads/master", ""}}, "refs/heads/master"},
      {"nothing to choose", {{"refs/heads/trunk", ""}}, std::nullopt},
  };
  // An origin HEAD with a target wins even when that target isn't in the list. Only the first such
  // entry is looked at: in the third case it has no target, so origin/x in the second is passed
  // over and the choice falls to main. After that the fixed list decides, and origin/master comes
  // before a local main although the refs name main first.
  for (const auto& c : cases) EXPECT_EQ(BranchBase::chooseBase(c.refs), c.base) << c.name;

  EXPECT_EQ(BranchBase::shortName("refs/remotes/origin/main"), "origin/main");
  EXPECT_EQ(BranchBase::shortName("refs/heads/feature/x"), "feature/x");
  // A ref under neither prefix comes back whole.
  EXPECT_EQ(BranchBase::shortName("refs/tags/v1"), "refs/tags/v1");
  EXPECT_EQ(BranchBase::shortName("refs/heads/refs/remotes/x"), "refs/remotes/x");  // one prefix only
}

TEST(BranchBaseText, EachStateDescribesItself) {
  struct Case {
    BranchBase::State state;
    const char* description;
    const char* empty;
  } cases[] = {
      {BranchBase::Found{"origin/main", "0123456789abcdef", "0123456"}, "Since origin/main (0123456)",
       "Nothing changed since origin/main."},
      {BranchBase::IsBase{"main"}, "This is main, so only uncommitted work shows", "No uncommitted changes."},
      {BranchBase::Unrelated{"main"}, "Shares no history with main, so only uncommitted work shows",
       "No uncommitted changes."},
      {BranchBase::None{}, "No main branch to compare with, so only uncommitted work shows", "No uncommitted changes."},
      {BranchBase::NoCommits{}, "No commits yet, so everything is new", "No commits yet, and no files."},
  };
  for (const auto& c : cases) {
    BranchBase base{"/r", c.state};
    EXPECT_EQ(base.description(), c.description);
    // No language is set at this point, so the display form must equal the English one. This holds
    // only while other tests leave L10n as they found it.
    EXPECT_EQ(base.displayDescription(), c.description);
    EXPECT_EQ(base.emptyDescription(), c.empty);
  }
  EXPECT_EQ((BranchBase{"/r", BranchBase::Found{"main", "abc", "a"}}).commit(), "abc");
  EXPECT_EQ((BranchBase{"/r", BranchBase::IsBase{"main"}}).commit(), std::nullopt);

  // The display form is looked up by its English wording, the values put in afterwards.
  L10n::setTables(
      {{"zh-Hans", {{"Since %@ (%@)", "自 %@（%@）以来"}, {"Nothing changed since %@.", "自 %@ 以来没有改动。"}}}});
  L10n::setLanguage("zh-Hans");
  BranchBase found{"/r", BranchBase::Found{"main", "abc", "abc1234"}};
  EXPECT_EQ(found.displayDescription(), "自 main（abc1234）以来");
  // description() stays English whatever the language, while the display form and
  // emptyDescription() are translated.
  EXPECT_EQ(found.description(), "Since main (abc1234)");
  EXPECT_EQ(found.emptyDescription(), "自 main 以来没有改动。");
  // This sentence isn't in the table, so the English wording is shown instead.
  EXPECT_EQ((BranchBase{"/r", BranchBase::None{}}).displayDescription(),
            "No main branch to compare with, so only uncommitted work shows");
  // The language and tables are shared by the whole process, and tests that run later would
  // otherwise see these. The checks above are EXPECTs, which don't leave the function when they
  // fail, so this is still reached.
  L10n::setLanguage(std::nullopt);
  L10n::setTables({});
}

struct BranchBaseFixture : ::testing::Test {
  // Takes the root of a repository, not a folder inside it, as the root found must equal the path
  // given.
  BranchBase::State stateOf(const fs::path& repo) {
    BranchBase base = Git::branchBase(repo.string());
    EXPECT_EQ(base.root, repo.string());
    return base.state;
  }
  std::string rev(const fs::path& repo, const std::string& what) { return trimmed(fx.git(repo, {"rev-parse", what})); }
  // Asks git for the abbreviation, as its length depends on the repository and can't be fixed in
  // the test.
  std::string shortRev(const fs::path& repo, const std::string& what) {
    return trimmed(fx.git(repo, {"rev-parse", "--short", what}));
  }

  test::GitFixture fx;
};

TEST_F(BranchBaseFixture, StatesOfRealRepositories) {
  auto empty = fx.repository("empty");
  EXPECT_EQ(stateOf(empty), BranchBase::State(BranchBase::NoCommits{}));

  auto repo = fx.repository("repo");
  fx.write(repo / "a.txt", "1\n");
  fx.commit(repo, "first");
  // There is no remote yet, so the base is the local main, which is also the branch checked out.
  EXPECT_EQ(stateOf(repo), BranchBase::State(BranchBase::IsBase{"main"}));

  // On a branch of the local base: the merge base, with git's abbreviation.
  fx.git(repo, {"checkout", "-q", "-b", "feature"});
  fx.write(repo / "a.txt", "2\n");
  fx.commit(repo, "feature work");
  // main hasn't moved since the branch left it, so the merge base is main's own commit.
  EXPECT_EQ(stateOf(repo), BranchBase::State(BranchBase::Found{"main", rev(repo, "main"), shortRev(repo, "main")}));

  // With origin's branch, the base is the remote one, also on main itself.
  fx.git(repo, {"checkout", "-q", "main"});
  // Has to come before the next commit: that one is then missing from origin/main, and main has
  // something to be compared with.
  fx.bareRemote(repo);
  fx.write(repo / "a.txt", "3\n");
  fx.commit(repo, "local only");
  BranchBase base = Git::branchBase(repo.string());
  auto found = std::get_if<BranchBase::Found>(&base.state);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->name, "origin/main");
  EXPECT_EQ(found->commit, rev(repo, "origin/main"));

  // A symbolic origin HEAD names the base, whatever its name.
  fx.git(repo, {"push", "-q", "origin", "main:dev"});
  // Writes refs/remotes/origin/HEAD as a symbolic ref, the entry that chooseBase looks at first.
  fx.git(repo, {"remote", "set-head", "origin", "dev"});
  base = Git::branchBase(repo.string());
  found = std::get_if<BranchBase::Found>(&base.state);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->name, "origin/dev");
  // dev was pushed from main as it is now, "local only" included, so the merge base is HEAD
  // itself.
  EXPECT_EQ(found->commit, rev(repo, "HEAD"));
  EXPECT_EQ(base.description(), "Since origin/dev (" + found->shortCommit + ")");

  // An orphan branch shares nothing with the base.
  fx.git(repo, {"checkout", "-q", "--orphan", "alone"});
  // An orphan branch has no commit until this one, and without a commit there is no history to
  // call unrelated.
  fx.commit(repo, "alone");
  EXPECT_EQ(stateOf(repo), BranchBase::State(BranchBase::Unrelated{"origin/dev"}));

  auto trunk = fx.repository("trunk");
  // Switched before the first commit, so main never comes into being and there is no name to
  // choose as the base.
  fx.git(trunk, {"checkout", "-q", "-b", "trunk"});
  fx.commit(trunk, "first");
  EXPECT_EQ(stateOf(trunk), BranchBase::State(BranchBase::None{}));
  fx.git(trunk, {"branch", "master"});
  // Moves trunk one past master. The base is then behind the branch, at the first commit.
  fx.commit(trunk, "second");
  EXPECT_EQ(stateOf(trunk),
            BranchBase::State(BranchBase::Found{"master", rev(trunk, "master"), shortRev(trunk, "master")}));
}

TEST_F(BranchBaseFixture, BranchChangesSinceTheBase) {
  auto repo = fx.repository("repo");
  fx.write(repo / "app/kept.txt", "1\n");
  fx.write(repo / "app/file10.txt", "1\n");
  fx.write(repo / "app/file9.txt", "1\n");
  fx.write(repo / "docs/readme.md", "1\n");
  fx.commit(repo, "base");
  fx.git(repo, {"checkout", "-q", "-b", "feature"});
  fx.write(repo / "app/file10.txt", "committed\n");
  fx.write(repo / "docs/readme.md", "committed\n");
  fx.commit(repo, "feature");
  // Left uncommitted beside the committed change to file10.txt, so the result has to join both
  // kinds.
  fx.write(repo / "app/file9.txt", "uncommitted\n");
  fx.write(repo / "app/new.txt", "untracked\n");
  fx.write(repo / "docs/new.md", "untracked elsewhere\n");

  // Only the folder's files, committed or not, untracked ones included, in natural order.
  auto changes = Git::branchChanges({(repo / "app").string()});
  ASSERT_EQ(changes.bases.size(), 1u);
  EXPECT_EQ(changes.bases[0].commit(), trimmed(fx.git(repo, {"rev-parse", "main"})));
  std::vector<std::pair<std::string, ChangeStatus>> files;
  for (const auto& f : changes.files) files.emplace_back(f.relative, f.status);
  // Natural order puts file9 before file10, where a comparison by character would put it after.
  // Names are relative to the repository's root although only app was asked for, and nothing from
  // docs shows.
  EXPECT_EQ(files, (decltype(files){{"app/file9.txt", ChangeStatus::modified},
                                    {"app/file10.txt", ChangeStatus::modified},
                                    {"app/new.txt", ChangeStatus::untracked}}));
  EXPECT_EQ(changes.files[0].path, (repo / "app/file9.txt").string());

  // Two folders of one repository: one base, each file once; a repository on its base shows uncommitted work only.
  auto other = fx.repository("other");
  fx.write(other / "o.txt", "1\n");
  fx.commit(other, "first");
  fx.write(other / "o.txt", "2\n");
  // A folder outside any repository: it adds neither a base nor files, which is why four folders
  // give two bases below.
  fs::create_directories(fx / "plain");
  changes = Git::branchChanges({(fx / "plain").string(), repo.string(), (repo / "app").string(), other.string()});
  ASSERT_EQ(changes.bases.size(), 2u);
  // The bases follow the order of the folders given. This repository is on main itself, so only
  // its uncommitted o.txt is listed.
  EXPECT_EQ(changes.bases[1], (BranchBase{other.string(), BranchBase::IsBase{"main"}}));
  std::vector<std::string> names;
  for (const auto& f : changes.files) names.push_back(f.relative);
  // The whole repository is asked for this time, so both files in docs appear. Those in app show
  // once although two of the folders cover them.
  EXPECT_EQ(names, (std::vector<std::string>{"app/file9.txt", "app/file10.txt", "app/new.txt", "docs/new.md",
                                             "docs/readme.md", "o.txt"}));
}

// A file whose time changed but whose bytes did not is no change, and
// finding that out writes nothing into the repository (git would refresh
// and write its index, running the repository's hook for that).
TEST_F(BranchBaseFixture, FilesOnlyTouchedAreNoChangesAndTheIndexIsLeft) {
  auto repo = fx.repository("repo");
  fx.write(repo / "kept.txt", "1\n");
  fx.write(repo / "changed.txt", "1\n");
  fx.commit(repo, "base");
  fx.git(repo, {"checkout", "-q", "-b", "feature"});
  fx.write(repo / "changed.txt", "2\n");
  fx.commit(repo, "feature");
  // A new time with the same bytes makes the index entry stale, which is what would tempt git to
  // refresh it.
  fs::last_write_time(repo / "kept.txt", fs::last_write_time(repo / "kept.txt") + std::chrono::seconds(5));
  // git runs this hook after it writes an index, and the hook then leaves a file in the working
  // folder. It is installed after the last commit, since the commits write the index themselves
  // and would set it off.
  fx.write(repo / ".git/hooks/post-index-change", "#!/bin/sh\ntouch \"$GIT_DIR/../hook-ran\"\n");
  // git passes over a hook that isn't executable, and the check for hook-ran would then prove
  // nothing.
  fs::permissions(repo / ".git/hooks/post-index-change", fs::perms::owner_all);
  // Read after all the setup, so that a difference can only come from branchChanges.
  const std::string index = test::readFile(repo / ".git/index");
  const auto indexTime = fs::last_write_time(repo / ".git/index");

  auto changes = Git::branchChanges({repo.string()});
  std::vector<std::string> names;
  for (const auto& f : changes.files) names.push_back(f.relative);
  EXPECT_EQ(names, std::vector<std::string>{"changed.txt"});
  EXPECT_EQ(test::readFile(repo / ".git/index"), index);
  // The time is compared as well as the bytes, since an index written again with the same content
  // would pass the check above.
  EXPECT_EQ(fs::last_write_time(repo / ".git/index"), indexTime);
  EXPECT_FALSE(fs::exists(repo / "hook-ran"));
}

}  // namespace
}  // namespace branch_base_test
}  // namespace vesk
