/*
 * Checks how branches and worktrees that hold work of their own are found, counted and described.
 * The first tests cover the pure parts, the worktree list parser and the texts of a WorkLine. The
 * fixture tests then build real repositories with fixed commit dates, pass the same clock to
 * Git::otherWork, and compare its lines with what git reports. The last test replaces the server
 * with scripted answers, to follow server paths into the local mirror and to force the slower
 * branch-by-branch way of asking. Order matters in the repository tests, since each checkout,
 * merge or commit builds on the branch left current before it.
 */
#include "VeskCore/git/other_work.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <unordered_set>

#include "VeskCore/core/l10n.h"
#include "support/fake_servers.h"
#include "support/git_repository.h"

namespace vesk {
namespace other_work_test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

// In seconds, the unit of the commit dates below.
constexpr std::int64_t day = 86'400;

Clock::time_point at(std::int64_t seconds) { return Clock::time_point(std::chrono::seconds(seconds)); }

// Git ends its output with a line feed, which would make a hash read from it differ from the one
// in a WorkLine.
std::string trimmed(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// Keeps the order of the lines, so comparing the names also checks how the lines are sorted.
std::vector<std::string> branches(const std::vector<WorkLine>& lines) {
  std::vector<std::string> names;
  for (const WorkLine& line : lines) names.push_back(line.branch);
  return names;
}

// The pointer leads into `lines` and is good only while that vector is neither changed nor
// reassigned; a branch that isn't listed gives null.
const WorkLine* find(const std::vector<WorkLine>& lines, const std::string& branch) {
  for (const WorkLine& line : lines) {
    if (line.branch == branch) return &line;
  }
  return nullptr;
}

TEST(WorkLineParse, PorcelainWorktreeList) {
  using namespace std::string_literals;
  // Fields end in a NUL and an empty field ends an entry. The `s` suffix keeps those NULs in the
  // string, where a plain literal would be cut at the first one. The last entry has no closing NUL
  // and still counts, but its ref is outside refs/heads/, so it gets no branch.
  auto entries = WorkLine::parseWorktrees(
      "worktree /r/main\0HEAD 1111\0branch refs/heads/main\0\0"
      "worktree /r/bare\0bare\0\0"
      "worktree /r/detached\0HEAD 2222\0detached\0\0"
      "worktree /r/with space\0HEAD 3333\0branch refs/heads/feature/x\0locked reason\nover lines\0\0"
      "branch refs/heads/orphan-line\0"
      "worktree /r/a line\nworktree /r/fake\0branch refs/heads/fed\0\0"
      "worktree /r/last\0branch refs/remotes/origin/y"s);
  EXPECT_EQ(entries, (std::vector<WorkLine::Worktree>{
                         {"/r/main", "main"},
                         {"/r/bare", std::nullopt},
                         {"/r/detached", std::nullopt},
                         {"/r/with space", "orphan-line"},  // the last branch line before the next entry
                         {"/r/a line\nworktree /r/fake", "fed"},  // a line feed is part of the path
                         {"/r/last", std::nullopt}}));
  EXPECT_TRUE(WorkLine::parseWorktrees("").empty());
}

// Root, branch and base stay fixed and the date is left at its default, so two lines built from
// the same arguments are equal.
WorkLine line(std::int64_t files, std::int64_t uncommitted, std::int64_t commits, bool merged,
              std::optional<std::string> worktree = std::nullopt) {
  WorkLine l;
  l.root = "/r";
  l.branch = "feature/x";
  l.base = "main";
  l.files = files;
  l.uncommitted = uncommitted;
  l.commits = commits;
  l.merged = merged;
  l.worktree = std::move(worktree);
  return l;
}

// Covers the wording for each mix of counts. Merged shows only when nothing is uncommitted: with 3
// files, 2 uncommitted and 4 commits the text says not merged even though the flag is set. Parts
// with a zero count are left out, and a line with no parts at all reads "nothing yet".
TEST(WorkLineText, SummariesAndRequests) {
  struct Case {
    const char* name;
    WorkLine line;
    const char* summary;
  } cases[] = {
      {"merged and clean", line(3, 0, 0, true), "3 files changed \u00B7 merged into main"},
      {"uncommitted wins over merged", line(3, 2, 4, true),
       "3 files changed \u00B7 2 not committed \u00B7 4 commits, not merged"},
      {"nothing at all", line(0, 0, 0, false), "nothing yet"},
      {"one file, no commits", line(1, 0, 0, false), "1 file changed"},
      {"one of each", line(1, 1, 1, false), "1 file changed \u00B7 1 not committed \u00B7 1 commit, not merged"},
      {"only uncommitted", line(0, 5, 0, true), "5 not committed"},
      {"commits only", line(0, 0, 12, false), "12 commits, not merged"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.line.summary(), c.summary) << c.name;
    // No translation table is set yet, so the display text has to equal the English one.
    EXPECT_EQ(c.line.displaySummary(), c.summary) << c.name;
  }

  // The request grows with the line: a worktree adds the sentence about removing it, and
  // uncommitted files add the clause that names where they lie.
  EXPECT_EQ(line(1, 0, 1, false).mergeRequest(),
            "Please merge the branch `feature/x` into `main`. Resolve any conflicts, and tell me if anything needs my "
            "decision.");
  EXPECT_EQ(line(1, 0, 1, false, "/r.worktrees/feature-x").mergeRequest(),
            "Please merge the branch `feature/x` into `main`. Resolve any conflicts, and tell me if anything needs my "
            "decision. Remove the worktree at /r.worktrees/feature-x once it's in.");
  EXPECT_EQ(line(1, 2, 1, false, "/w").mergeRequest(),
            "Please merge the branch `feature/x` into `main`, including what's not committed yet in /w. Resolve any "
            "conflicts, and tell me if anything needs my decision. Remove the worktree at /w once it's in.");
  EXPECT_EQ(line(0, 0, 0, true, "/w").cleanUpRequest(),
            "The branch `feature/x` is already merged into `main`. Please remove its worktree at /w and delete the "
            "branch.");
  EXPECT_EQ(line(0, 0, 0, true).cleanUpRequest(),
            "The branch `feature/x` is already merged into `main`. Please delete it.");

  WorkLine a = line(1, 0, 1, false);
  EXPECT_EQ(a.id(), "/r#feature/x");
  EXPECT_TRUE(a.isUnfinished());
  EXPECT_FALSE(line(0, 0, 0, true).isUnfinished());
  // Uncommitted files keep a line unfinished even when its commits are merged.
  EXPECT_TRUE(line(0, 1, 0, true).isUnfinished());
  WorkLine b = a;
  EXPECT_EQ(std::hash<WorkLine>()(a), std::hash<WorkLine>()(b));
  // The date takes part in equality but not in the id, so a and b still name the same branch and
  // yet count as two values in the set.
  b.date = std::chrono::sys_seconds(std::chrono::seconds(5));
  EXPECT_NE(a, b);
  EXPECT_EQ((std::unordered_set<WorkLine>{a, b, a}.size()), 2u);

  // Only the two phrases used below are translated. The display text follows the chosen language,
  // while summary() has to stay English.
  L10n::setTables({{"zh-Hans", {{"%@ files changed", "改动了 %@ 个文件"}, {"merged into %@", "已合并到 %@"}}}});
  L10n::setLanguage("zh-Hans");
  EXPECT_EQ(line(3, 0, 0, true).displaySummary(), "改动了 3 个文件 \u00B7 已合并到 main");
  EXPECT_EQ(line(3, 0, 0, true).summary(), "3 files changed \u00B7 merged into main");
  // The language and tables are set through static calls and outlive this test, so they're put
  // back; tests that run later in the same process compare English text.
  L10n::setLanguage(std::nullopt);
  L10n::setTables({});
}

// A repository on main with branches of every kind, the clock a day after its last commit.
struct OtherWorkFixture : ::testing::Test {
  void SetUp() override { repo = fx.repository("repo"); }

  // A branch from main's tip with `commits` commits, each changing `file`; answers its tip.
  std::string branch(const std::string& name, int commits, std::int64_t date, const std::string& file = "") {
    // Names main as the starting point, so the new branch doesn't depend on what is checked out.
    fx.git(repo, {"checkout", "-q", "-b", name, "main"});
    std::string tip;
    // Each commit gets its own content, so there is something to commit, and a date one second
    // after the previous one, so the order by date is settled. With `commits` at 0 the returned
    // tip is empty.
    for (int i = 0; i < commits; ++i) {
      fx.write(repo / (file.empty() ? name + ".txt" : file), name + std::to_string(i) + "\n");
      tip = fx.commitAt(repo, name + " " + std::to_string(i), date + i);
    }
    fx.git(repo, {"checkout", "-q", "main"});
    return tip;
  }
  std::string git(const fs::path& folder, const std::vector<std::string>& args) {
    return trimmed(fx.git(folder, args));
  }

  test::GitFixture fx;
  fs::path repo;
  // Counted from a fixed date instead of the machine's clock, so the ages of the branches are the
  // same on every run.
  const std::int64_t now = test::GitFixture::kFirstDate + 100 * day;
};

TEST_F(OtherWorkFixture, BranchesAndWorktreesWithWorkOfTheirOwn) {
  fx.write(repo / "base.txt", "base\n");
  fx.write(repo / "shared/one.txt", "1\n");
  fx.commitAt(repo, "base", now - 40 * day);

  branch("fresh", 2, now - 3600);
  fx.git(repo, {"checkout", "-q", "fresh"});
  // A third commit that touches two more files, so the commit count (3) and the file count (3)
  // each need all of the branch and not just its tip.
  fx.write(repo / "shared/one.txt", "changed on fresh\n");
  fx.write(repo / "shared/two.txt", "new on fresh\n");
  fx.commitAt(repo, "fresh wide", now - 1800);
  fx.git(repo, {"checkout", "-q", "main"});

  // This branch and the next are both 31 days old. Only the second is expected in the list: it has
  // a worktree, with one changed and one untracked file in it.
  branch("stale", 1, now - 31 * day);
  branch("stale-in-worktree", 1, now - 31 * day - 10);
  auto staleTree = fx / "stale-tree";
  fx.git(repo, {"worktree", "add", "-q", staleTree.string(), "stale-in-worktree"});
  fx.write(staleTree / "base.txt", "dirty\n");
  fx.write(staleTree / "untracked.txt", "new\n");

  branch("merged-kept", 1, now - 2 * day);
  branch("merged-gone", 1, now - 2 * day - 10);
  branch("open", 1, now - 5 * day);
  auto openTree = fx / "open-tree";
  fx.git(repo, {"worktree", "add", "-q", openTree.string(), "open"});
  // The fast-forward has to come first, as it works only while main is still an ancestor of the
  // branch. The second merge makes a merge commit, so both ways of being merged are covered.
  fx.git(repo, {"merge", "-q", "--ff-only", "merged-kept"});
  fx.git(repo, {"merge", "-q", "--no-ff", "-m", "merge", "merged-gone"});
  auto keptTree = fx / "kept-tree";
  // Of the two merged branches only this one gets a worktree, and only this one is expected in the
  // list, as something left to clean up.
  fx.git(repo, {"worktree", "add", "-q", keptTree.string(), "merged-kept"});
  // A detached worktree at fresh's commit isn't on the branch, so fresh is still expected to have
  // no worktree.
  fx.git(repo, {"worktree", "add", "-q", "--detach", (fx / "detached").string(), "fresh"});

  // The open worktree is no other work, and its repository is the same one: each line once.
  auto lines = Git::otherWork({repo.string(), openTree.string()}, at(now));
  EXPECT_EQ(branches(lines), (std::vector<std::string>{"fresh", "merged-kept", "stale-in-worktree"}));

  const WorkLine* fresh = find(lines, "fresh");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->root, repo.string());
  EXPECT_EQ(fresh->base, "main");
  EXPECT_EQ(fresh->tip, git(repo, {"rev-parse", "fresh"}));
  // Main has moved on since fresh was made, so the start of its work is the merge base and not
  // main's tip.
  EXPECT_EQ(fresh->from, git(repo, {"merge-base", "main", "fresh"}));
  EXPECT_EQ(fresh->commits, 3);
  EXPECT_EQ(fresh->files, 3);  // fresh.txt and the two shared files
  EXPECT_EQ(fresh->uncommitted, 0);
  EXPECT_FALSE(fresh->merged);
  EXPECT_FALSE(fresh->worktree);
  EXPECT_EQ(fresh->subject, "fresh wide");
  EXPECT_EQ(fresh->date, std::chrono::sys_seconds(std::chrono::seconds(now - 1800)));
  EXPECT_EQ(fresh->summary(), "3 files changed \u00B7 3 commits, not merged");

  const WorkLine* kept = find(lines, "merged-kept");
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->merged);
  EXPECT_EQ(kept->worktree, keptTree.string());
  // A merged tip is its own merge base with main, which leaves no commits and no files in between.
  EXPECT_EQ(kept->from, kept->tip);
  EXPECT_EQ(kept->commits, 0);
  EXPECT_EQ(kept->files, 0);
  EXPECT_FALSE(kept->isUnfinished());
  EXPECT_EQ(kept->summary(), "merged into main");

  const WorkLine* stale = find(lines, "stale-in-worktree");
  ASSERT_TRUE(stale);
  EXPECT_EQ(stale->worktree, staleTree.string());
  EXPECT_EQ(stale->uncommitted, 2);
  EXPECT_EQ(stale->commits, 1);
  // Files counts what the branch committed, here stale-in-worktree.txt alone; the two uncommitted
  // files in the worktree are counted apart from it.
  EXPECT_EQ(stale->summary(), "1 file changed \u00B7 2 not committed \u00B7 1 commit, not merged");

  // The files of a line: the worktree's own changes with it, between from and tip without.
  std::vector<std::string> files;
  // The committed file and the two uncommitted ones come as one list, with paths inside the
  // worktree and not in the main folder.
  for (const auto& f : Git::changes(*stale)) files.push_back(f.path);
  EXPECT_EQ(files,
            (std::vector<std::string>{(staleTree / "base.txt").string(), (staleTree / "stale-in-worktree.txt").string(),
                                      (staleTree / "untracked.txt").string()}));
  files.clear();
  for (const auto& f : Git::changes(*fresh)) files.push_back(f.relative);
  EXPECT_EQ(files, (std::vector<std::string>{"fresh.txt", "shared/one.txt", "shared/two.txt"}));

  // On another branch, main becomes other work; the current branch does not.
  fx.git(repo, {"checkout", "-q", "fresh"});
  // Now fresh is the current branch and drops out, while open appears because its worktree is no
  // longer among the folders passed in.
  EXPECT_EQ(branches(Git::otherWork({repo.string()}, at(now))),
            (std::vector<std::string>{"merged-kept", "open", "stale-in-worktree"}));

  // Folders outside any repository add nothing.
  fs::create_directories(fx / "plain");
  EXPECT_TRUE(Git::otherWork({(fx / "plain").string()}, at(now)).empty());
}

TEST_F(OtherWorkFixture, TwentyLinesAtMostAcrossRepositories) {
  fx.write(repo / "base.txt", "base\n");
  fx.commitAt(repo, "base", now - 10 * day);
  // Branches b100 to b124, each a minute older than the one before, so a higher number means an
  // older branch.
  for (int i = 0; i < 25; ++i) branch("b" + std::to_string(100 + i), 1, now - 3600 - i * 60);
  auto other = fx.repository("other");
  fx.write(other / "base.txt", "base\n");
  fx.commitAt(other, "base", now - 10 * day);
  fx.git(other, {"branch", "elsewhere"});
  fx.git(other, {"checkout", "-q", "elsewhere"});
  fx.write(other / "x.txt", "x\n");
  fx.commitAt(other, "elsewhere", now - 60);
  fx.git(other, {"checkout", "-q", "main"});

  auto lines = Git::otherWork({repo.string(), other.string()}, at(now));
  // The first repository uses up all twenty places, so elsewhere is missing although its commit is
  // newer than any of the others: the order is by repository first, then by date.
  ASSERT_EQ(lines.size(), 20u);
  EXPECT_EQ(lines.front().branch, "b100");  // newest first
  EXPECT_EQ(lines.back().branch, "b119");

  // The second repository comes after the first and fills what room is left.
  lines = Git::otherWork({other.string(), repo.string()}, at(now));
  ASSERT_EQ(lines.size(), 20u);
  EXPECT_EQ(lines.front().branch, "elsewhere");
  EXPECT_EQ(lines.front().root, other.string());
  // One place goes to elsewhere and nineteen are left, b100 to b118.
  EXPECT_EQ(lines.back().branch, "b118");
  EXPECT_EQ(lines[1].id(), repo.string() + "#b100");
}

// Merge bases git has to choose between, and histories that share nothing:
// every count as git itself gives it.
TEST_F(OtherWorkFixture, CountsAgreeWithGitOnTangledHistories) {
  fx.write(repo / "base.txt", "base\n");
  fx.commitAt(repo, "base", now - 10 * day);

  // Criss-cross: main and cross each merged the other's first commit.
  branch("cross", 1, now - 9 * day);
  fx.write(repo / "main.txt", "main\n");
  fx.commitAt(repo, "main moves", now - 9 * day + 10);
  fx.git(repo, {"checkout", "-q", "-b", "cross-work", "cross"});
  // main~0 is main's tip itself. With main taking in cross a few steps on, both first commits are
  // merge bases and neither is an ancestor of the other.
  fx.git(repo, {"merge", "-q", "--no-ff", "-m", "take main", "main~0"});
  fx.write(repo / "cross.txt", "after the merge\n");
  fx.commitAt(repo, "cross goes on", now - 9 * day + 100);
  fx.git(repo, {"checkout", "-q", "main"});
  fx.git(repo, {"merge", "-q", "--no-ff", "-m", "take cross", "cross"});
  fx.git(repo, {"branch", "-q", "-D", "cross"});

  // A branch that took main in, then went on.
  branch("synced", 1, now - 8 * day, "synced.txt");
  fx.write(repo / "main.txt", "main again\n");
  fx.commitAt(repo, "main again", now - 8 * day + 10);
  fx.git(repo, {"checkout", "-q", "synced"});
  // Moves the merge base up to main's present tip, so main's own change to main.txt must not be
  // counted among the files of synced.
  fx.git(repo, {"merge", "-q", "--no-ff", "-m", "sync", "main"});
  fx.write(repo / "synced.txt", "more\n");
  fx.commitAt(repo, "more", now - 8 * day + 20);

  // No history in common.
  fx.git(repo, {"checkout", "-q", "--orphan", "alone"});
  fx.write(repo / "alone.txt", "alone\n");
  fx.commitAt(repo, "alone 1", now - 7 * day);
  fx.write(repo / "alone.txt", "alone 2\n");
  fx.commitAt(repo, "alone 2", now - 7 * day + 10);
  // Forced, so nothing left in the index or work tree from the orphan branch can stop the switch.
  fx.git(repo, {"checkout", "-q", "-f", "main"});

  // Two plain branches sharing commits: each counts all of its own.
  branch("stack-1", 2, now - 6 * day);
  fx.git(repo, {"checkout", "-q", "-b", "stack-2", "stack-1"});
  fx.write(repo / "stack.txt", "on top\n");
  fx.commitAt(repo, "stack 2", now - 6 * day + 100);
  fx.git(repo, {"checkout", "-q", "main"});

  auto lines = Git::otherWork({repo.string()}, at(now));
  EXPECT_EQ(branches(lines), (std::vector<std::string>{"stack-2", "stack-1", "alone", "synced", "cross-work"}));
  for (const WorkLine& l : lines) {
    // Git finds no merge base for alone, so there is nothing to compare its start with.
    if (l.branch != "alone") {
      // For cross-work git prints just one of the two merge bases, and the line has to settle on
      // the same one.
      EXPECT_EQ(l.from, git(repo, {"merge-base", "main", l.tip})) << l.branch;
    }
    EXPECT_EQ(std::to_string(l.commits), git(repo, {"rev-list", "--count", "main.." + l.tip})) << l.branch;
    // Uses the untrimmed output, since the files are counted by their line feeds and the last one
    // must not be lost.
    std::string names = fx.git(repo, {"diff", "--name-only", l.from, l.tip});
    EXPECT_EQ(l.files, std::count(names.begin(), names.end(), '\n')) << l.branch;
    EXPECT_FALSE(l.merged) << l.branch;
  }
  EXPECT_EQ(find(lines, "alone")->commits, 2);
  // With no common history the start falls back to the tip, so no files are counted, though both
  // commits are and the branch isn't taken as merged.
  EXPECT_EQ(find(lines, "alone")->from, find(lines, "alone")->tip);
  EXPECT_EQ(find(lines, "stack-2")->commits, 3);
}

TEST_F(OtherWorkFixture, NoLinesWithoutAFoundBase) {
  // Moves off main before the first commit, so main never comes to exist as a branch.
  fx.git(repo, {"checkout", "-q", "-b", "trunk"});
  fx.commitAt(repo, "first", now - day);
  fx.git(repo, {"branch", "side"});
  EXPECT_TRUE(Git::otherWork({repo.string()}, at(now)).empty());  // no main or master
  auto empty = fx.repository("empty");
  EXPECT_TRUE(Git::otherWork({empty.string()}, at(now)).empty());
}

TEST(OtherWorkMirror, ServerWorktreesBecomeMirrorPaths) {
  test::TempDir dir;
  test::FakeServers servers((dir / "Remote.noindex").string());
  auto server = servers.add("host");
  server->base = "/home/me/.vesk";
  const std::string mirror = server->map().localRoot;
  const std::int64_t now = 1'800'000'000;
  bool historyFails = false;
  // Stands in for the server by matching parts of the command, first match wins. The longer
  // `for-each-ref --sort` therefore has to be tested before the plain `for-each-ref`, which would
  // match it too.
  server->respond = [&](const std::string& command) -> std::optional<RemoteResult> {
    auto has = [&](const char* part) { return command.find(part) != std::string::npos; };
    auto answer = [](std::string out) { return RemoteResult{0, std::move(out), "", false}; };
    if (has(" rev-parse --show-toplevel --path-format=absolute --git-common-dir")) {
      return answer("/srv/repo\n/srv/repo/.git\n");
    }
    if (has(" rev-parse --verify --quiet ")) return answer("aaaa\n");
    // The repository's common folder, and each worktree's, which is the same.
    if (has(" rev-parse --path-format=absolute --git-common-dir")) return answer("/srv/repo/.git\n");
    if (has(" for-each-ref --sort")) {
      // Each record is branch, tip, date and subject, parted by NULs and ended by a line feed. The
      // explicit lengths keep the NULs in: "feature", "bbbb" and their two NULs make 13.
      return answer(std::string("feature\0bbbb\0", 13) + std::to_string(now - 60) + std::string("\0Work\n", 6) +
                    std::string("detached-one\0dddd\0", 18) + std::to_string(now - 120) +
                    std::string("\0Elsewhere\n", 11));
    }
    if (has(" for-each-ref")) return answer(std::string("refs/heads/main\0\n", 17));
    if (has(" symbolic-ref --quiet --short HEAD")) return answer("main\n");
    if (has(" symbolic-ref --quiet HEAD")) return answer("refs/heads/main\n");
    if (has(" worktree list --porcelain -z")) {
      using namespace std::string_literals;
      return answer(
          "worktree /srv/repo\0HEAD aaaa\0branch refs/heads/main\0\0"
          "worktree /srv/trees/feature\0HEAD bbbb\0branch refs/heads/feature\0\0"s);
    }
    if (has(" rev-list --parents")) {
      if (historyFails) return RemoteResult{128, "", "fatal: out of memory", false};
      // Each row is a commit and its parent. The parent cccc has no row of its own, which makes it
      // the start of feature's work, with a single commit after it.
      return answer("bbbb cccc\ndddd cccc\n");
    }
    // Asked one by one when the history as a whole is not to be had.
    if (has(" merge-base --is-ancestor --end-of-options dddd main")) return answer("");
    // Start and count differ on purpose from what the history gives (eeee and 4 against cccc and
    // 1), so the results show which way was taken.
    if (has(" merge-base --end-of-options main bbbb")) return answer("eeee\n");
    if (has(" rev-list --count --end-of-options main..bbbb")) return answer("4\n");
    if (has(" --name-only")) return answer("a.txt\nb.txt\n");
    if (has(" -- /srv/trees/feature status --porcelain")) return answer(" M a.txt\n?? c.txt\n");
    // Exit status 1 with no output is also git's way of saying no to --is-ancestor, which is how
    // feature comes out as not merged.
    return RemoteResult{1, "", "", false};
  };

  auto lines = Git::otherWork({mirror + "/srv/repo"}, at(now), {.servers = &servers});
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].root, mirror + "/srv/repo");
  // The server's path comes back with the mirror's root put in front, like the root of the line.
  EXPECT_EQ(lines[0].worktree, mirror + "/srv/trees/feature");
  EXPECT_EQ(lines[0].from, "cccc");
  EXPECT_EQ(lines[0].commits, 1);
  EXPECT_EQ(lines[0].files, 2);
  EXPECT_EQ(lines[0].uncommitted, 2);
  EXPECT_EQ(lines[1].branch, "detached-one");
  EXPECT_FALSE(lines[1].worktree);
  // The mirror learns the worktrees of the branches looked at (the current one is not).
  EXPECT_EQ(server->learned, (std::vector<std::string>{"/srv/trees/feature"}));

  // Without the history each branch is asked about on its own: the merged one without a worktree is left out.
  historyFails = true;
  lines = Git::otherWork({mirror + "/srv/repo"}, at(now), {.servers = &servers});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].branch, "feature");
  EXPECT_FALSE(lines[0].merged);
  EXPECT_EQ(lines[0].from, "eeee");
  EXPECT_EQ(lines[0].commits, 4);
  EXPECT_EQ(lines[0].files, 2);
  EXPECT_EQ(lines[0].uncommitted, 2);
}

}  // namespace
}  // namespace other_work_test
}  // namespace vesk
