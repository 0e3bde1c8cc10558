/*
 * Runs the history queries against real temporary repositories and a faked server, and feeds the
 * two output parsers hand-made text. The parser tests fix the layout of log records and
 * name-status tokens that the later tests meet through git itself. The repository tests build a
 * small history step by step, so the expected order, parents and file lists follow from the order
 * of the commits and the dates given to them. The last test looks at the commands the fake server
 * recorded, since there the point is what gets sent.
 */
#include "VeskCore/git/commit_history.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "VeskCore/git/git_queries.h"
#include "VeskCore/git/history_parsers.h"
#include "VeskCore/core/shell_quote.h"
#include "VeskCore/git/git_runner.h"
#include "support/fake_servers.h"
#include "support/git_repository.h"

namespace vesk {
namespace commit_history_test {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using S = ChangeStatus;

// Commit times are whole seconds since the Unix epoch, the unit git prints for %ct.
std::chrono::sys_seconds at(std::int64_t seconds) { return std::chrono::sys_seconds(std::chrono::seconds(seconds)); }

// Log records as git writes them: fields joined by 0x1F, each record ended by NUL.
std::string logOutput(const std::vector<std::vector<std::string>>& records) {
  std::string out;
  for (const auto& fields : records) {
    // An empty record adds no field and leaves a lone NUL, which the parser has to skip.
    for (std::size_t i = 0; i < fields.size(); ++i) out += (i ? "\x1f" : "") + fields[i];
    out += '\0';
  }
  return out;
}

// Three of the six records survive. "ccc" has five fields where six are needed, "ddd" has a time
// that is no number, and the empty record has nothing to read.
TEST(CommitLogParser, ReadsRecords) {
  auto commits = CommitLogParser::parse(logOutput({
                                            {"aaa", "a", "100", "p1 p2", "Ann", "Merge it"},
                                            {"bbb", "b", "200", "", "Bob", "Sub", "ject", "more"},
                                            {"ccc", "c", "300", "", "five fields"},
                                            {"ddd", "d", "noon", "", "Dee", "bad time"},
                                            {},
                                            {"eee", "e", "400", "", "Caf\xE9", ""},
                                        }),
                                        "/r");
  ASSERT_EQ(commits.size(), 3u);
  EXPECT_EQ(commits[0], (CommitSummary{"/r", "aaa", "a", "Merge it", "Ann", at(100), {"p1", "p2"}}));
  EXPECT_TRUE(commits[0].isMerge());
  EXPECT_EQ(commits[0].id(), "/r@aaa");
  // A subject may hold the separator itself, so whatever follows the fifth field belongs to the
  // subject: "Sub", "ject" and "more" are joined again with spaces.
  EXPECT_EQ(commits[1], (CommitSummary{"/r", "bbb", "b", "Sub ject more", "Bob", at(200), {}}));
  EXPECT_FALSE(commits[1].isMerge());
  // The lone byte 0xE9 is not valid UTF-8 and becomes U+FFFD, so the record is kept and its text
  // stays printable.
  EXPECT_EQ(commits[2].author, "Caf\xEF\xBF\xBD");
  EXPECT_EQ(commits[2].subject, "");
}

// Renames and copies take two paths after their status, other entries one. A copy counts as added
// and forgets its source, a type change counts as modified. The last entry, R100, has only one
// path and is dropped, which leaves seven files. The s suffix on the literal is needed because a
// plain C string would end at the first NUL.
TEST(GitNameStatusParser, ReadsTokens) {
  auto files = GitNameStatusParser::parse(
      "R087\0old name.txt\0new name.txt\0C100\0source.txt\0copy.txt\0A\0added\0D\0deleted\0"
      "M\0modified\0T\0typed\0U\0both\0R100\0dangling\0"s,
      "/r");
  ASSERT_EQ(files.size(), 7u);
  EXPECT_EQ(files[0], (ChangedFile{"/r/new name.txt", "/r", "new name.txt", S::renamed, "old name.txt"}));
  EXPECT_EQ(files[1], (ChangedFile{"/r/copy.txt", "/r", "copy.txt", S::added, std::nullopt}));
  EXPECT_EQ(files[2].status, S::added);
  EXPECT_EQ(files[3].status, S::deleted);
  EXPECT_EQ(files[4].status, S::modified);
  EXPECT_EQ(files[5].status, S::modified);
  EXPECT_EQ(files[6], (ChangedFile{"/r/both", "/r", "both", S::conflicted, std::nullopt}));
}

// GoogleTest makes a new fixture object for each test, so repositories made through fx are not
// shared between tests.
struct HistoryFixture : ::testing::Test {
  test::GitFixture fx;
};

TEST_F(HistoryFixture, CommitsOfOneRepository) {
  auto repo = fx.repository();
  fx.write(repo / "root.txt", "1");
  fx.write(repo / "docs/readme.md", "1");
  std::string root = fx.commit(repo, "Root commit");
  fx.git(repo, {"checkout", "-q", "-b", "side"});
  fx.write(repo / "side.txt", "1");
  // The 0x1F in this message reaches the log as an extra field, and the subject has to read back
  // as "Side work".
  std::string side = fx.commit(repo, "Side\x1fwork");
  fx.git(repo, {"checkout", "-q", "main"});
  // Main moves on in a different file, so the branches diverge and the merge cannot conflict.
  fx.write(repo / "root.txt", "2");
  fx.commit(repo, "Main work");
  std::string merge = fx.merge(repo, "side");
  // Committed later with an earlier date: one repository keeps git's order.
  fx.write(repo / "docs/readme.md", "2");
  std::string late = fx.commitAt(repo, "Back-dated", test::GitFixture::kFirstDate - 3600);

  auto commits = Git::recentCommits({repo.string()}, 10);
  std::vector<std::string> subjects;
  for (const auto& c : commits) subjects.push_back(c.subject);
  // Back-dated comes first although its date is the earliest of all: within one repository nothing
  // is sorted again by date.
  EXPECT_EQ(subjects, (std::vector<std::string>{"Back-dated", "Merge side", "Main work", "Side work", "Root commit"}));
  EXPECT_EQ(commits[0].date, at(test::GitFixture::kFirstDate - 3600));
  EXPECT_EQ(commits[0].author, "Test");
  EXPECT_EQ(commits[0].root, repo.string());
  EXPECT_TRUE(commits[1].isMerge());
  EXPECT_TRUE(commits[4].parents.empty());
  EXPECT_EQ(commits[4].oid, root);
  EXPECT_EQ(Git::recentCommits({repo.string()}, 2).size(), 2u);

  // A folder below the top limits the history to it; with the top too, the whole repository.
  auto docs = Git::recentCommits({(repo / "docs").string()}, 10);
  // Only the root commit and the back-dated one touch docs.
  ASSERT_EQ(docs.size(), 2u);
  EXPECT_EQ(docs[0].oid, late);
  // The overlapping folders give five commits, not seven, so the two that touch docs are not
  // listed twice.
  EXPECT_EQ(Git::recentCommits({(repo / "docs").string(), repo.string()}, 10).size(), 5u);

  auto summary = Git::commitSummary(side, repo.string());
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->subject, "Side work");
  EXPECT_EQ(Git::resolveCommit(side.substr(0, 8), repo.string()), side);
  // The back-dated commit is the tip of main, so one step back is the merge.
  EXPECT_EQ(Git::resolveCommit("main~1", repo.string()), merge);
  // An empty id, one that looks like an option and an unknown name must all end as no result.
  for (const std::string bad : {"", "-p", "no-such-commit"}) {
    EXPECT_EQ(Git::resolveCommit(bad, repo.string()), std::nullopt) << bad;
    EXPECT_EQ(Git::commitSummary(bad, repo.string()), std::nullopt) << bad;
  }

  // The root commit against the empty tree: all added, in natural order.
  auto rootFiles = Git::commitChanges(root, repo.string(), {repo.string()});
  ASSERT_EQ(rootFiles.size(), 2u);
  EXPECT_EQ(rootFiles[0], (ChangedFile{(repo / "docs/readme.md").string(), repo.string(), "docs/readme.md", S::added}));
  EXPECT_EQ(rootFiles[1].relative, "root.txt");
  // A merge against its first parent.
  auto merged = Git::commitChanges(merge, repo.string(), {repo.string()});
  // root.txt also differs between the branches, but its change is already in the first parent, so
  // the merge brings in side.txt alone.
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(merged[0].relative, "side.txt");
}

TEST_F(HistoryFixture, CommitsAcrossRepositories) {
  auto first = fx.repository("first");
  auto second = fx.repository("second");
  fx.write(first / "a", "1");
  fx.commitAt(first, "first old", 1000);
  fx.write(second / "b", "1");
  std::string onlyThere = fx.commitAt(second, "second middle", 2000);
  fx.write(first / "a", "2");
  fx.commitAt(first, "first new", 3000);

  // With several repositories the commits are merged by date before the limit cuts. Of the dates
  // 1000, 2000 and 3000 the two newest remain, one from each repository.
  auto commits = Git::recentCommits({first.string(), second.string()}, 2);
  ASSERT_EQ(commits.size(), 2u);
  EXPECT_EQ(commits[0].subject, "first new");
  EXPECT_EQ(commits[1].subject, "second middle");
  EXPECT_EQ(commits[1].root, second.string());

  fs::create_directories(fx / "plain");
  // The search has to pass a folder with no repository and a repository without this commit before
  // it reaches the one that has it.
  auto found = Git::findCommit(onlyThere, {(fx / "plain").string(), first.string(), second.string()});
  ASSERT_TRUE(found);
  EXPECT_EQ(found->root, second.string());
  EXPECT_EQ(Git::findCommit("no-such", {first.string(), second.string()}), std::nullopt);
}

TEST_F(HistoryFixture, CommitChangesInTheGivenFolders) {
  auto repo = fx.repository();
  for (const char* name : {"a/file10.txt", "a/file9.txt", "b/B.txt", "b/a.txt", "c/elsewhere.txt", "moved.txt"}) {
    fx.write(repo / name, std::string(name) + "\n" + std::string(200, 'x'));
  }
  fx.commit(repo);
  for (const char* name : {"a/file10.txt", "a/file9.txt", "b/B.txt", "b/a.txt", "c/elsewhere.txt"}) {
    fx.write(repo / name, "changed");
  }
  // The file is moved without an edit, so git sees an exact rename.
  fx.git(repo, {"mv", "moved.txt", "c/moved.txt"});
  std::string oid = fx.commit(repo);
  fs::create_directory_symlink(repo / "b", fx / "b-link");
  auto other = fx.repository("other");

  // The folders overlap on purpose: b-link leads to the repository's own b, and the repository's
  // top covers a and b again. The last folder belongs to another repository and adds nothing.
  // Files of b therefore appear under the link's path, because the link is listed before the top.
  auto files = Git::commitChanges(oid, repo.string(),
                                  {(repo / "a").string(), (fx / "b-link").string(), repo.string(), other.string()});
  std::vector<std::string> paths;
  for (const auto& f : files) paths.push_back(f.path);
  // Each file once, under the first folder that listed it; natural order of the relative paths.
  EXPECT_EQ(paths, (std::vector<std::string>{(repo / "a/file9.txt").string(), (repo / "a/file10.txt").string(),
                                             (fx / "b-link/a.txt").string(), (fx / "b-link/B.txt").string(),
                                             (repo / "c/elsewhere.txt").string(), (repo / "c/moved.txt").string()}));
  EXPECT_EQ(files[5].status, S::renamed);
  // The old name is relative to the repository's top, even though the file left that folder for c.
  EXPECT_EQ(files[5].oldRelative, "moved.txt");
  EXPECT_TRUE(Git::commitChanges("-x", repo.string(), {repo.string()}).empty());
}

TEST_F(HistoryFixture, FilesAreLocatedThroughLinks) {
  auto repo = fx.repository();
  fx.write(repo / "sub/file.txt", "1");
  fx.commit(repo);
  fs::create_directory_symlink(repo / "sub", fx / "link");
  EXPECT_EQ(Git::locate((fx / "link/file.txt").string()), (Git::Location{repo.string(), "sub/file.txt"}));
  // Neither gone nor deeper exists, so only the link can be resolved, and the rest of the path is
  // kept as written.
  EXPECT_EQ(Git::locate((fx / "link/gone/deeper/new.txt").string()),
            (Git::Location{repo.string(), "sub/gone/deeper/new.txt"}));
  EXPECT_EQ(Git::repositoryRootOfFile((repo / "sub/file.txt").string()), repo.string());
  EXPECT_EQ(Git::locate((fx / "outside.txt").string()), std::nullopt);
}

// An id that could be read as an option reaches no git, here or on a server.
TEST(HistoryMirror, OptionLikeIdsRunNothing) {
  test::TempDir dir;
  test::FakeServers servers((dir / "Remote.noindex").string());
  auto server = servers.add("host");
  server->base = "/home/me/.vesk";
  // The server would answer with success, so the empty results below come from refusing the id and
  // not from a failed command.
  server->answer = RemoteResult{0, "/srv/repo\n", "", false};
  // A path under the mirror's local root stands for the same path on the server, here /srv/repo.
  const std::string folder = server->map().localRoot + "/srv/repo";
  const Git::QueryOptions options{.servers = &servers};
  EXPECT_EQ(Git::findCommit("--output=/tmp/x", {folder}, options), std::nullopt);
  EXPECT_EQ(Git::commitSummary("-p", folder, options), std::nullopt);
  EXPECT_EQ(Git::resolveCommit("-p", folder, options), std::nullopt);
  EXPECT_TRUE(Git::commitChanges("-p", folder, {folder}, options).empty());
  EXPECT_TRUE(server->commands.empty());

  // Ordinary queries run on the server, one run of its git job each.
  Git::recentCommits({folder}, 5, options);
  ASSERT_EQ(server->commands.size(), 2u);
  // The format asks for the six fields in the order the parser reads them, and -z ends each record
  // with NUL. Nothing follows the last --, so no path narrows the log.
  EXPECT_EQ(server->commands[1],
            "/home/me/.vesk/bin/vesk-remote git --timeout-ms=20000 -- /srv/repo log -n 5 -z "
            "--format=%H%x1f%h%x1f%ct%x1f%P%x1f%an%x1f%s --end-of-options --");
}

}  // namespace
}  // namespace commit_history_test
}  // namespace vesk
