#include "VeskCore/git/target_diff.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <unordered_set>

#include "VeskCore/git/commit_history.h"
#include "VeskCore/git/file_diff.h"
#include "support/fake_servers.h"
#include "support/git_repository.h"
#include "support/expected_error.h"

namespace vesk {
namespace target_diff_test {
namespace {

namespace fs = std::filesystem;
using K = DiffLine::Kind;

std::string trimmed(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

std::vector<std::pair<K, std::string>> changed(const FileDiff& diff) {
  std::vector<std::pair<K, std::string>> out;
  for (const DiffLine& line : diff.lines) {
    if (line.kind == K::added || line.kind == K::removed) out.emplace_back(line.kind, line.text);
  }
  return out;
}

TEST(DiffTargetJSON, OneMemberNamedByTheCase) {
  struct Case {
    DiffTarget target;
    const char* json;
  } cases[] = {
      {DiffTarget::commit("abc123"), R"({"commit":{"_0":"abc123"}})"},
      {DiffTarget::range("main", "HEAD~2"), R"({"range":{"from":"main","to":"HEAD~2"}})"},
      {DiffTarget::head(), R"({"head":{}})"},
      {DiffTarget::branch(), R"({"branch":{}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.target.jsonValue().encode().value(), c.json);
    auto decoded = DiffTarget::decode(JSONValue::decode(c.json).value());
    ASSERT_TRUE(decoded) << c.json;
    EXPECT_EQ(*decoded, c.target);
    EXPECT_EQ(std::hash<DiffTarget>()(*decoded), std::hash<DiffTarget>()(c.target));
  }
  EXPECT_EQ(DiffTarget{}, DiffTarget::head());
  EXPECT_NE(DiffTarget::range("a", "b"), DiffTarget::range("b", "a"));
  EXPECT_NE(DiffTarget::commit("a"), DiffTarget::range("a", ""));
  std::unordered_set<DiffTarget> set{DiffTarget::head(), DiffTarget::branch(), DiffTarget::head(),
                                     DiffTarget::commit("x"), DiffTarget::commit("x")};
  EXPECT_EQ(set.size(), 3u);

  for (const char* bad :
       {R"([])", R"({})", R"({"head":{},"branch":{}})", R"({"tree":{}})", R"({"head":true})", R"({"commit":{}})",
        R"({"commit":{"_0":7}})", R"({"range":{"from":"a"}})", R"({"range":{"from":"a","to":null}})"}) {
    EXPECT_FALSE(DiffTarget::decode(JSONValue::decode(bad).value())) << bad;
  }
  EXPECT_EQ(test::errorOf(DiffTarget::decode(JSONValue::decode(R"({"commit":{}})").value())).kind,
            JSONError::Kind::keyNotFound);
}

// A repository of two commits: the root one, then an edit and a rename with an edit.
struct TargetDiffFixture : ::testing::Test {
  void SetUp() override {
    repo = fx.repository();
    fx.write(repo / "a.txt", "one\ntwo\n");
    fx.write(repo / "source.txt", "a\nb\nc\nd\ne\nf\ng\nh\n");
    first = fx.commit(repo, "first");
    fx.write(repo / "a.txt", "one\n2\n");
    fx.git(repo, {"mv", "source.txt", "moved.txt"});
    fx.write(repo / "moved.txt", "a\nb\nc\nd\ne\nf\ng\nH\n");
    second = fx.commit(repo, "second");
  }
  std::string at(const std::string& relative) const { return (repo / relative).string(); }

  test::GitFixture fx;
  fs::path repo;
  std::string first, second;
};

TEST_F(TargetDiffFixture, CommitTargets) {
  // A root commit against the empty tree: every line added, no old version.
  auto root = Git::diff(at("a.txt"), DiffTarget::commit(first));
  ASSERT_TRUE(root);
  EXPECT_EQ(changed(*root), (decltype(changed(*root)){{K::added, "one"}, {K::added, "two"}}));
  EXPECT_EQ(Git::versions(at("a.txt"), DiffTarget::commit(first)), (FileVersions{std::nullopt, "one\ntwo\n"}));

  // A commit that moved a file: both paths, the old one named, its old version read there.
  auto moved = Git::diff(at("moved.txt"), DiffTarget::commit(second.substr(0, 10)));
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->oldRelative, "source.txt");
  EXPECT_EQ(changed(*moved), (decltype(changed(*moved)){{K::removed, "h"}, {K::added, "H"}}));
  EXPECT_EQ(Git::versions(at("moved.txt"), DiffTarget::commit("HEAD")),
            (FileVersions{"a\nb\nc\nd\ne\nf\ng\nh\n", "a\nb\nc\nd\ne\nf\ng\nH\n"}));
  EXPECT_EQ(Git::revisions(DiffTarget::commit("HEAD"), repo.string()), (Git::Revisions{first, "HEAD"}));

  // Ids that name no commit: no diff, and only the working copy.
  fx.write(repo / "a.txt", "working\n");
  for (const std::string bad : {"", "-p", "--output=x", "no-such-commit", "HEAD:a.txt"}) {
    EXPECT_EQ(Git::diff(at("a.txt"), DiffTarget::commit(bad)), std::nullopt) << bad;
    EXPECT_EQ(Git::versions(at("a.txt"), DiffTarget::commit(bad)), (FileVersions{std::nullopt, "working\n"})) << bad;
  }
  // Outside any repository a commit gives nothing; the other targets show the file whole.
  fs::create_directories(fx / "plain");
  fx.write(fx / "plain/loose.txt", "loose\n");
  EXPECT_EQ(Git::diff((fx / "plain/loose.txt").string(), DiffTarget::commit(first)), std::nullopt);
  EXPECT_EQ(Git::diff((fx / "plain/loose.txt").string(), DiffTarget::range(first, second)),
            FileDiff::allAdded("loose\n"));
  EXPECT_EQ(Git::versions((fx / "plain/loose.txt").string(), DiffTarget::branch()),
            (FileVersions{std::nullopt, "loose\n"}));
}

TEST_F(TargetDiffFixture, RangesAreGivenToGitAsTheyAre) {
  auto range = Git::diff(at("a.txt"), DiffTarget::range(first, "main"));
  ASSERT_TRUE(range);
  EXPECT_EQ(changed(*range), (decltype(changed(*range)){{K::removed, "two"}, {K::added, "2"}}));
  EXPECT_EQ(Git::versions(at("moved.txt"), DiffTarget::range(first, second)).old, "a\nb\nc\nd\ne\nf\ng\nh\n");

  // A revision git does not know: the diff fails and is empty, not absent.
  auto failing = Git::diff(at("a.txt"), DiffTarget::range("no-such", "HEAD"));
  ASSERT_TRUE(failing);
  EXPECT_EQ(*failing, FileDiff{});
  EXPECT_EQ(Git::versions(at("a.txt"), DiffTarget::range("no-such", "HEAD")), (FileVersions{std::nullopt, "one\n2\n"}));

  // The head target is the working tree against HEAD.
  fx.write(repo / "a.txt", "one\n2\nthree\n");
  EXPECT_EQ(Git::diff(at("a.txt"), DiffTarget::head()), Git::diff(at("a.txt")));
  EXPECT_EQ(Git::versions(at("a.txt"), DiffTarget::head()), (FileVersions{"one\n2\n", "one\n2\nthree\n"}));
}

TEST_F(TargetDiffFixture, BranchTargets) {
  fx.git(repo, {"checkout", "-q", "-b", "feature"});
  fx.write(repo / "a.txt", "one\n2\ncommitted\n");
  fx.commit(repo, "feature");
  fx.write(repo / "a.txt", "one\n2\ncommitted\nuncommitted\n");
  fx.write(repo / "new.txt", "brand new\n");

  // Committed and uncommitted lines since the base.
  auto branch = Git::diff(at("a.txt"), DiffTarget::branch());
  ASSERT_TRUE(branch);
  EXPECT_EQ(changed(*branch), (decltype(changed(*branch)){{K::added, "committed"}, {K::added, "uncommitted"}}));
  EXPECT_EQ(Git::versions(at("a.txt"), DiffTarget::branch()),
            (FileVersions{"one\n2\n", "one\n2\ncommitted\nuncommitted\n"}));
  // An untracked file is shown whole.
  EXPECT_EQ(Git::diff(at("new.txt"), DiffTarget::branch()), FileDiff::allAdded("brand new\n"));

  // Without a base the branch target compares against HEAD.
  fx.git(repo, {"branch", "-m", "main", "old-main"});
  EXPECT_EQ(Git::revisions(DiffTarget::branch(), repo.string())->from, trimmed(fx.git(repo, {"rev-parse", "HEAD"})));
  EXPECT_EQ(changed(*Git::diff(at("a.txt"), DiffTarget::branch())),
            (decltype(changed(*branch)){{K::added, "uncommitted"}}));

  // Without commits: the working-tree diff, and no old side.
  auto empty = fx.repository("empty");
  fx.write(empty / "first.txt", "first\n");
  EXPECT_EQ(Git::revisions(DiffTarget::branch(), empty.string()), std::nullopt);
  EXPECT_EQ(Git::diff((empty / "first.txt").string(), DiffTarget::branch()), FileDiff::allAdded("first\n"));
  EXPECT_EQ(Git::versions((empty / "first.txt").string(), DiffTarget::branch()),
            (FileVersions{std::nullopt, "first\n"}));
  EXPECT_EQ(Git::revisions(DiffTarget::head(), empty.string()), std::nullopt);
}

// A revision shaped like an option must never reach git as one: "--output"
// makes git's diff and log write a file of the caller's choosing.
TEST_F(TargetDiffFixture, OptionShapedRevisionsWriteNothing) {
  const std::string out = (fx / "written-by-git").string();
  const std::string option = "--output=" + out;
  const std::string root = repo.string();

  EXPECT_EQ(Git::diff(at("a.txt"), DiffTarget::range(option, "HEAD")), Git::diff(at("a.txt")));
  Git::diff(at("a.txt"), DiffTarget::range("HEAD", option));
  Git::diff(at("a.txt"), DiffTarget::commit(option));
  EXPECT_EQ(Git::versions(at("a.txt"), DiffTarget::range(option, option)), (FileVersions{std::nullopt, "one\n2\n"}));
  EXPECT_EQ(Git::revisions(DiffTarget::range("", "HEAD"), root), std::nullopt);
  EXPECT_EQ(Git::blob(option, "a.txt", root), std::nullopt);
  // The lower queries take revisions as given; git reads them as revisions.
  EXPECT_TRUE(Git::namesChanged({option}, root, root).value().empty());
  EXPECT_TRUE(Git::namesChanged({"HEAD", option}, root, root).value().empty());
  EXPECT_EQ(Git::renameSource("a.txt", {option}, root), std::nullopt);
  EXPECT_FALSE(Git::tooLargeToDiff(root, {"a.txt"}, {option}, std::nullopt));
  EXPECT_EQ(Git::parentForDiff(option, root), trimmed(fx.git(repo, {"hash-object", "-t", "tree", "/dev/null"})));
  EXPECT_EQ(Git::findCommit(option, {root}), std::nullopt);
  EXPECT_FALSE(fs::exists(out));

  // The same words still work where they are no option.
  EXPECT_TRUE(Git::blob("HEAD", "a.txt", root));
  EXPECT_EQ(Git::namesChanged({first}, root, root).value().size(), 2u);
}

TEST_F(TargetDiffFixture, VersionsStayWithinTheirLimit) {
  fx.sparseFile(repo / "big.bin", 70 * 1024 * 1024);
  std::string big = fx.commit(repo, "big");
  // A blob past 64 MiB is left out; the working file is cut at 64 MiB.
  auto versions = Git::versions(at("big.bin"), DiffTarget::head());
  EXPECT_EQ(versions.old, std::nullopt);
  ASSERT_TRUE(versions.new_);
  EXPECT_EQ(versions.new_->size(), 67'108'864u);
  EXPECT_EQ(Git::blob(big, "big.bin", repo.string()), std::nullopt);
  EXPECT_EQ(Git::diff(at("big.bin"), DiffTarget::commit(big)), FileDiff::tooLarge());

  EXPECT_EQ(Git::workingCopy(at("no-such.txt")), std::nullopt);
  EXPECT_EQ(Git::workingCopy(repo.string()), std::nullopt);  // a folder is no file
  EXPECT_EQ(Git::workingCopy(at("a.txt")), "one\n2\n");
}

// A submodule's entry whose commit the repository itself holds: that
// commit's log and patch are no version of a file.
TEST_F(TargetDiffFixture, ASubmoduleEntryHasNoFileVersions) {
  fx.git(repo, {"update-index", "--add", "--cacheinfo", "160000," + first + ",lib"});
  fx.git(repo, {"commit", "-q", "-m", "lib at the first commit"});
  fx.git(repo, {"update-index", "--cacheinfo", "160000," + second + ",lib"});
  fx.git(repo, {"commit", "-q", "-m", "lib at the second commit"});
  EXPECT_EQ(Git::versions(at("lib"), DiffTarget::commit("HEAD")), (FileVersions{std::nullopt, std::nullopt}));
  EXPECT_EQ(Git::blob("HEAD", "lib", repo.string()), std::nullopt);
  EXPECT_EQ(Git::blob("HEAD", "a.txt", repo.string()), "one\n2\n");
}

TEST(TargetDiffMirror, WorkingFilesOfAServerAreReadThere) {
  test::TempDir dir;
  test::FakeServers servers((dir / "Remote.noindex").string());
  auto server = servers.add("host");
  const std::string mirror = server->map().localRoot;
  // The mirror holds a stale copy; it must never be read in the server's place.
  fs::create_directories(mirror + "/srv/repo");
  test::GitFixture fx;
  fx.write(mirror + "/srv/repo/a.txt", "local copy\n");
  const Git::QueryOptions options{.servers = &servers};
  server->base = "/home/me/.vesk";

  EXPECT_EQ(Git::workingCopy(mirror + "/srv/repo/a.txt", options), std::nullopt);  // not ready
  EXPECT_EQ(Git::versions(mirror + "/srv/repo/a.txt", DiffTarget::head(), options), FileVersions{});
  // The remote program reads it: a pipe is never waited on, and only a file or a link is read.
  EXPECT_EQ(server->commands.back(), "/home/me/.vesk/bin/vesk-remote read-file /srv/repo/a.txt 67108864");
  EXPECT_EQ(server->timeouts.back(), 120);

  server->answer = RemoteResult{0, "fon the server\n", "", false};
  EXPECT_EQ(Git::workingCopy(mirror + "/srv/repo/a.txt", options), "on the server\n");
  EXPECT_EQ(Git::workingCopy(mirror, options), "on the server\n");
  EXPECT_EQ(server->commands.back(), "/home/me/.vesk/bin/vesk-remote read-file / 67108864");
  server->answer = RemoteResult{0, "l../elsewhere", "", false};
  EXPECT_EQ(Git::workingCopy(mirror + "/srv/repo/link", options), "../elsewhere");
  server->answer = RemoteResult{1, "", "", false};
  EXPECT_EQ(Git::workingCopy(mirror + "/srv/repo/gone.txt", options), std::nullopt);
}

}  // namespace
}  // namespace target_diff_test
}  // namespace vesk
