// Paths a repository's own files name, as a downloaded folder may hold them:
// an index entry "../secret/key" (git reads it: its status shows the file
// outside), an entry beside a link that leads outside, and worktree records
// that name another of the person's repositories or a path with "..". No
// query reads the outside file or runs git in the other repository; a
// listing that holds such a path refuses the repository with a sentence.
// And a git that couldn't answer is its own answer, never "no repository".
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "VeskCore/git/file_diff.h"
#include "VeskCore/git/git_runner.h"
#include "VeskCore/git/line_changes.h"
#include "VeskCore/git/other_work.h"
#include "VeskCore/git/status_scan.h"
#include "VeskCore/git/target_diff.h"
#include "VeskCore/git/transfer.h"
#include "support/lacking.h"
#include "support/expected_error.h"
#include "support/git_repository.h"
#include "support/hostile_git.h"
#include "support/hostile_index.h"
#include "support/temp_dir.h"
#include "query_answers.h"

namespace vesk {
namespace refused_paths_test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSecret = "PRIVATE KEY BYTES\n";
// The unprivileged user a repository is given to.
constexpr uid_t kNobody = 65534;

class RefusedPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    repo = fx.repository("repo");
    fx.write(repo / "a.txt", "one\n");
    fx.write(repo / "sub/b.txt", "two\n");
    fx.commit(repo);
    fx.write(repo / "a.txt", "one, changed\n");
    fx.write(fx / "secret/key", kSecret);
  }

  // Every answer of every query, as one text.
  std::string allAnswers() {
    test::Places at{repo, fx / "elsewhere", fx.base()};
    std::string all;
    for (const auto& [name, answer] : test::ask(at, head(), false)) all += name + ": " + answer + "\n";
    return all;
  }

  // A commit whose tree names `path` (of three components), its objects
  // written by hand as git would never write them.
  std::string commitNaming(const std::string& path) {
    auto object = [&](const std::string& type, const std::string& bytes) {
      const fs::path file = fx / "object";
      fx.write(file, bytes);
      std::string id = fx.git(repo, {"hash-object", "--literally", "-t", type, "-w", file.string()});
      id.pop_back();
      std::string raw;
      for (std::size_t i = 0; i + 1 < id.size(); i += 2) raw.push_back(static_cast<char>(std::stoi(id.substr(i, 2), nullptr, 16)));
      return std::pair{id, raw};
    };
    const std::size_t first = path.find('/'), second = path.find('/', first + 1);
    auto blob = object("blob", "outside\n");
    auto inner = object("tree", "100644 " + path.substr(second + 1) + std::string(1, '\0') + blob.second);
    auto middle = object("tree", "40000 " + path.substr(first + 1, second - first - 1) + std::string(1, '\0') + inner.second);
    auto top = object("tree", "40000 " + path.substr(0, first) + std::string(1, '\0') + middle.second);
    std::string commit = fx.git(repo, {"commit-tree", top.first, "-m", "outside"});
    commit.pop_back();
    return commit;
  }

  std::string head() {
    std::string id = fx.git(repo, {"rev-parse", "HEAD"});
    id.pop_back();
    return id;
  }

  test::GitFixture fx;
  fs::path repo;
};

// The index names "../secret/key": git itself reads that file, but no
// query runs git on such an index, and the scan says why in a sentence.
TEST_F(RefusedPaths, AnIndexEntryOutsideTheRepositoryRefusesIt) {
  test::stageRefusedPath(repo, "../secret/key", "staged\n");
  // Plain git reads the entry: the file outside shows as changed.
  EXPECT_NE(fx.git(repo, {"status", "--porcelain"}).find("AM ../secret/key"), std::string::npos);

  const std::string sentence =
      "Git couldn't answer: the repository's index names \"../secret/key\", a path git itself refuses.";
  ChangesScan scan = Git::scanChanges(repo.string());
  EXPECT_TRUE(scan.files.empty());
  ASSERT_TRUE(scan.unanswered);
  EXPECT_EQ(scan.unanswered->description(), sentence);
  EXPECT_FALSE(scan.timedOut);
  const FileDiff diff = Git::diff((repo / "a.txt").string());
  EXPECT_TRUE(diff.lines.empty());
  EXPECT_EQ(diff.note, sentence);
  EXPECT_EQ(Git::projectFiles(repo.string()), std::nullopt);
  EXPECT_EQ(allAnswers().find("PRIVATE"), std::string::npos) << allAnswers();
  EXPECT_EQ(allAnswers().find("secret/key\n"), std::string::npos) << allAnswers();
}

// Where both the settings and the index would refuse, the answer is the
// settings' refusal: they are looked at first.
TEST_F(RefusedPaths, ASettingsRefusalComesBeforeAnIndexRefusal) {
  test::stageRefusedPath(repo, "../secret/key", "staged\n");
  Git::Ran refused{128, "", false, false};
  refused.refused = Git::Unanswered{Git::Unanswered::Why::indexPath, "../secret/key"};
  EXPECT_EQ(Git::asked({"status", "--porcelain"}, repo.string()), refused);
  {
    std::ofstream config(repo / ".git/config", std::ios::app);
    config << "[vesk]\n\tfiller = " << std::string(5 << 20, 'x') << "\n";
  }
  refused.refused = Git::Unanswered{Git::Unanswered::Why::settings};
  EXPECT_EQ(Git::asked({"status", "--porcelain"}, repo.string()), refused);
}

// The same index read by a listing that does not run through the guard's
// check (a listing of names, which reads no file): the answer is refused,
// never joined to the folder.
TEST_F(RefusedPaths, AListingThatNamesARefusedPathNamesNothing) {
  // A commit whose tree names it: the diff between commits lists it, and is refused as a listing.
  auto changed = Git::namesChanged({"HEAD", commitNaming("../secret/key")}, repo.string(), repo.string());
  ASSERT_FALSE(changed);
  EXPECT_EQ(test::errorOf(changed).description(),
            "Git couldn't answer: the repository lists \"../secret/key\", a path git itself refuses.");

  test::stageRefusedPath(repo, "../secret/key", "staged\n");
  auto listed = Git::asked({"ls-files", "-z"}, repo.string());
  ASSERT_TRUE(listed);
  EXPECT_NE(listed->output.find("../secret/key"), std::string::npos);  // git does list it
  EXPECT_EQ(Git::projectFiles(repo.string()), std::nullopt);
}

// An entry "lnk/key" beside a link "lnk" that leads outside: the file is the
// repository's entry beside the link, never the file the link reaches.
TEST_F(RefusedPaths, AnEntryBesideALinkIsNeverReadThroughIt) {
  fx.write(repo / "lnk/key", "tracked\n");
  fx.commit(repo);
  fs::remove_all(repo / "lnk");
  fs::create_directory_symlink("../secret", repo / "lnk");
  const std::string path = (repo / "lnk/key").string();

  auto located = Git::locate(path);
  ASSERT_TRUE(located);
  EXPECT_EQ(*located, (Git::Location{repo.string(), "lnk/key"}));
  const FileDiff diff = Git::diff(path);
  for (const DiffLine& line : diff.lines) EXPECT_EQ(line.text.find("PRIVATE"), std::string::npos);
  const FileVersions versions = Git::versions(path, DiffTarget::head());
  EXPECT_EQ(versions.old, "tracked\n");
  EXPECT_EQ(versions.new_, std::nullopt);
  EXPECT_EQ(Git::untrackedDiffBeneath(repo.string(), "lnk/key").lines.size(), 0u);
  // A link inside the repository to a folder of its own still finds the file.
  fs::create_directory_symlink("sub", repo / "inner");
  EXPECT_EQ(Git::locate((repo / "inner/b.txt").string()), (Git::Location{repo.string(), "sub/b.txt"}));
  EXPECT_EQ(allAnswers().find("PRIVATE"), std::string::npos);
}

// Worktree records name any folder: one names another of the person's
// repositories, one a path with "..". Other work asks nothing there and
// names no such worktree.
TEST_F(RefusedPaths, WorktreeRecordsNamingOtherFoldersAreNotWorktrees) {
  fx.git(repo, {"branch", "feature"});
  const fs::path other = fx.repository("other");
  fx.write(other / "x.txt", "x\n");
  fx.commit(other);
  fx.write(other / "x.txt", "changed\n");
  fx.write(other / "y.txt", "new\n");
  test::recordWorktree(repo, "feature", "feature", other.string());
  // Plain git takes the record as a worktree of the repository.
  EXPECT_NE(fx.git(repo, {"worktree", "list", "--porcelain"}).find("worktree " + other.string()), std::string::npos);
  const auto now = std::chrono::system_clock::now();
  std::vector<WorkLine> work = Git::otherWork({repo.string()}, now);
  for (const WorkLine& line : work) {
    EXPECT_NE(line.worktree, other.string());
    EXPECT_EQ(line.uncommitted, 0);
  }

  // A record whose folder climbs: the repository's other work is refused.
  fx.git(repo, {"branch", "climbing"});
  test::recordWorktree(repo, "climbing", "climbing", (fx / "repo/../other").string());
  EXPECT_NE(fx.git(repo, {"worktree", "list", "--porcelain"}).find("/../other"), std::string::npos);
  EXPECT_TRUE(Git::otherWork({repo.string()}, now).empty());
}

// A record whose folder lies inside the repository's own git folder names no
// worktree: the repository's other work is refused, a recent branch with
// work of its own included.
TEST_F(RefusedPaths, AWorktreeInsideTheGitFolderIsNoWorktree) {
  fx.git(repo, {"checkout", "-q", "-b", "inside"});
  fx.write(repo / "inside.txt", "inside\n");
  fx.commit(repo, "inside");
  fx.git(repo, {"checkout", "-q", "main"});
  const auto now = std::chrono::system_clock::from_time_t(test::GitFixture::kFirstDate + 86'400);
  ASSERT_FALSE(Git::otherWork({repo.string()}, now).empty());  // the branch is other work
  fs::create_directories(repo / ".git/inside-tree");
  test::recordWorktree(repo, "inside", "inside", (repo / ".git/inside-tree").string());
  EXPECT_NE(fx.git(repo, {"worktree", "list", "--porcelain"}).find("/.git/inside-tree"), std::string::npos);
  EXPECT_TRUE(Git::otherWork({repo.string()}, now).empty());
}

// A configuration that includes a named pipe: every git run waits on it
// until its time limit. The file is tracked and changed: git couldn't answer
// in time, which the diff and the scan say, never "no repository" (which
// would show the whole file as new) or "no changes".
TEST_F(RefusedPaths, AGitThatCannotAnswerInTimeSaysSo) {
  const fs::path pipe = fx / "pipe";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  fx.git(repo, {"config", "include.path", pipe.string()});
  const Git::QueryOptions quick{1, nullptr};
  const FileDiff diff = Git::diff((repo / "a.txt").string(), quick);
  EXPECT_TRUE(diff.lines.empty());
  EXPECT_EQ(diff.note, "Git couldn't answer in time.");
  auto located = Git::locate((repo / "a.txt").string(), quick);
  ASSERT_FALSE(located);
  EXPECT_EQ(test::errorOf(located).why, Git::Unanswered::Why::timedOut);
  ChangesScan scan = Git::scanChanges(repo.string(), {.timeout = 1});
  EXPECT_TRUE(scan.timedOut);
  ASSERT_TRUE(scan.unanswered);
  EXPECT_EQ(scan.unanswered->description(), "Git couldn't answer in time.");
  EXPECT_EQ(Git::scanChangesAcross({repo.string()}, {.timeout = 1}).unanswered, scan.unanswered);
  auto marks = Git::lineChanges("a.txt", repo.string(), quick);
  ASSERT_FALSE(marks) << test::shown(*marks);
  EXPECT_EQ(test::errorOf(marks).description(), "Git couldn't answer in time.");
}

// A git that fails is no answer: a branch naming a commit the repository
// lacks, a submodule whose own status fails, a repository owned by another
// user. The scan, the diff and the gutter marks say "Git couldn't answer"
// with git's first fatal line, never an empty list, no marks or the whole
// file as new.
struct FailingGit {
  const char* name;
  std::function<void(test::GitFixture&, const fs::path& repo)> make;
  std::string fatal;  // git's first fatal line; "@" stands for the repository's folder
  bool diffFails;     // the file's own diff fails too (else it is answered)
};

std::ostream& operator<<(std::ostream& out, const FailingGit& row) { return out << row.name; }

class FailingGits : public RefusedPaths, public ::testing::WithParamInterface<FailingGit> {};

TEST_P(FailingGits, AreAnsweredAsCouldNotAnswer) {
  const FailingGit& row = GetParam();
  if (std::string(row.name) == "ForeignOwner" && ::geteuid() != 0) VESK_SKIP_LACKING(::vesk::test::Lacking::root) << "needs to give the folder away";
  row.make(fx, repo);
  std::string fatal = row.fatal;
  if (const std::size_t at = fatal.find('@'); at != std::string::npos) fatal.replace(at, 1, repo.string());
  const std::string sentence = "Git couldn't answer: " + fatal;

  const ChangesScan scan = Git::scanChanges(repo.string());
  EXPECT_TRUE(scan.files.empty());
  ASSERT_TRUE(scan.unanswered);
  EXPECT_EQ(scan.unanswered->description(), sentence);
  EXPECT_EQ(Git::scanChangesAcross({repo.string()}).unanswered, scan.unanswered);
  const FileDiff diff = Git::diff((repo / "a.txt").string());
  auto marks = Git::lineChanges("a.txt", repo.string());
  if (row.diffFails) {
    EXPECT_EQ(diff, FileDiff::noted(sentence));
    ASSERT_FALSE(marks) << test::shown(*marks);
    EXPECT_EQ(test::errorOf(marks).description(), sentence);
  } else {
    EXPECT_EQ(diff.additions(), 1u) << test::shown(diff);
    ASSERT_TRUE(marks) << test::errorOf(marks).description();
    EXPECT_EQ(test::shown(*marks), "1m | deletions | starts 1");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, FailingGits,
    ::testing::Values(
        FailingGit{"MissingCommit",
                   [](test::GitFixture& fx, const fs::path& repo) {
                     fx.write(repo / ".git/refs/heads/main", std::string(40, '7') + "\n");
                   },
                   "fatal: bad object HEAD", true},
        FailingGit{"FailingSubmodule",
                   [](test::GitFixture& fx, const fs::path& repo) {
                     const fs::path library = fx.repository("library");
                     fx.write(library / "l.txt", "l\n");
                     fx.commit(library);
                     fx.git(repo, {"submodule", "add", "-q", library.string(), "lib"});
                     fx.commit(repo);
                     fx.write(repo / "a.txt", "one, changed again\n");
                     fx.write(repo / "lib/l.txt", "changed\n");
                     fx.write(test::gitFolderOf(repo / "lib") + "/refs/heads/main", std::string(40, '7') + "\n");
                   },
                   "fatal: bad object HEAD", false},
        FailingGit{"ForeignOwner",
                   [](test::GitFixture&, const fs::path& repo) {
                     for (const auto& entry : fs::recursive_directory_iterator(repo)) {
                       ASSERT_EQ(::lchown(entry.path().c_str(), kNobody, kNobody), 0);
                     }
                     ASSERT_EQ(::lchown(repo.c_str(), kNobody, kNobody), 0);
                   },
                   "fatal: detected dubious ownership in repository at '@'", true}),
    [](const ::testing::TestParamInfo<FailingGit>& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace refused_paths_test
}  // namespace vesk
