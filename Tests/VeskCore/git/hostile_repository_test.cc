// A repository that names a program under every git setting that starts one,
// in its own configuration, hooks and attributes, in the person's global
// configuration and in inherited variables: no query starts it, writes into
// the repository, or answers other than for the same repository without it.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "VeskCore/git/file_diff.h"
#include "VeskCore/git/git_runner.h"
#include "vesk-remote/git_guard.h"
#include "support/git_repository.h"
#include "support/hostile_git.h"
#include "support/temp_dir.h"
#include "query_answers.h"

namespace vesk {
namespace hostile_repository_test {
namespace {

namespace fs = std::filesystem;

// Every entry under the repository's .git but the objects git freshens: kind,
// time and bytes.
std::map<std::string, std::string> gitFolderPicture(const fs::path& repo) {
  std::map<std::string, std::string> picture;
  for (auto it = fs::recursive_directory_iterator(repo / ".git"); it != fs::recursive_directory_iterator(); ++it) {
    const std::string relative = fs::relative(it->path(), repo).string();
    if (relative.starts_with(".git/objects/")) continue;
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    std::string entry = std::to_string(st.st_mode) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
                        std::to_string(st.st_mtim.tv_nsec);
    if (S_ISREG(st.st_mode)) entry += " " + test::readFile(it->path());
    picture[relative] = entry;
  }
  return picture;
}

class HostileRepository : public ::testing::Test {
 protected:
  void SetUp() override {
    signedCommit = test::askedRepository(fx, at);
    // Attributes that send every file through the rows' drivers, committed as a downloaded folder holds them.
    fx.write(at.repo / ".gitattributes", "* filter=evil diff=evil\n");
    fx.git(at.repo, {"add", ".gitattributes"});
    // Files whose times changed but whose bytes did not: git reads them again, through any filter.
    for (const char* name : {"F.txt", "sub/inner.txt", "spread.txt"}) {
      fs::last_write_time(at.repo / name, fs::last_write_time(at.repo / name) + std::chrono::seconds(5));
    }
  }

  test::GitFixture fx;
  test::Places at;
  std::string signedCommit;
};

// Every row of the table at once: the marker log names any row whose program ran.
TEST_F(HostileRepository, NoQueryStartsItsPrograms) {
  const test::Answers clean = test::ask(at, signedCommit, false);
  const test::HostilePlaces places{at.repo, at.base, at.base / "marker.log"};
  std::vector<std::unique_ptr<test::HostileScope>> scopes;
  for (const test::HostileSetting& row : test::hostileSettings()) {
    scopes.push_back(std::make_unique<test::HostileScope>(row, places));
  }
  const auto before = gitFolderPicture(at.repo);

  const test::Answers hostile = test::ask(at, signedCommit, false);
  EXPECT_EQ(test::readFile(places.marker), "");
  EXPECT_EQ(gitFolderPicture(at.repo), before);
  while (!scopes.empty()) scopes.pop_back();
  ASSERT_EQ(hostile.size(), clean.size());
  for (std::size_t i = 0; i < clean.size(); ++i) EXPECT_EQ(hostile[i].second, clean[i].second) << clean[i].first;
}

// One row of the hostile table on its own, beside plain git: plain git is
// misled by it (runs the marker, reads another folder, hides a submodule's
// new commit), and no query is.
struct ControlRow {
  const char* name;
  // The setting: a row of the hostile table, or `setup` for one that changes a tracked file.
  const char* row = nullptr;
  std::function<void(test::GitFixture&, const test::Places&)> setup{};
  // What misleads: the marker ran, or the text (plain git's status, or the
  // queries' answers) shows or hides a name.
  enum class Sign { markerRan, showsOutside, hidesSubmodule } sign = Sign::markerRan;
};

std::ostream& operator<<(std::ostream& out, const ControlRow& row) { return out << row.name; }

class HostileRowControl : public HostileRepository, public ::testing::WithParamInterface<ControlRow> {};

TEST_P(HostileRowControl, PlainGitIsMisledAndNoQueryIs) {
  const ControlRow& row = GetParam();
  const test::HostilePlaces places{at.repo, at.base, at.base / "marker.log"};
  std::unique_ptr<test::HostileScope> scope;
  if (row.row != nullptr) {
    const auto& rows = test::hostileSettings();
    auto found = std::find_if(rows.begin(), rows.end(), [&](const auto& r) { return std::string(r.name) == row.row; });
    ASSERT_NE(found, rows.end());
    scope = std::make_unique<test::HostileScope>(*found, places);
  } else {
    row.setup(fx, at);
  }
  // The sign in a text: a name of the outside folder, or the submodule missing.
  auto misled = [&](const std::string& text, bool plain) {
    switch (row.sign) {
      case ControlRow::Sign::markerRan: return !test::readFile(places.marker).empty();
      case ControlRow::Sign::showsOutside: return text.find(".ssh") != std::string::npos;
      case ControlRow::Sign::hidesSubmodule:
        return text.find(plain ? " lib\n" : " : lib)") == std::string::npos;
    }
    return false;
  };

  // The queries first: plain git may write what it read into the index.
  std::string answers;
  for (const auto& [name, answer] : test::ask(at, signedCommit, false)) answers += name + ": " + answer + "\n";
  EXPECT_FALSE(misled(answers, false)) << answers << test::readFile(places.marker);
  // Plain git with the person's configuration: a diff for a driver (which
  // may fail with it), the status for what it shows.
  const char* home = std::getenv("HOME");
  const std::map<std::string, std::string> person{
      {"GIT_CONFIG_GLOBAL", (fs::path(home == nullptr ? "/nonexistent" : home) / ".gitconfig").string()}};
  if (row.sign == ControlRow::Sign::markerRan) {
    test::gitStatus(at.repo, {"diff"}, person);
    EXPECT_TRUE(misled("", true));
  } else {
    const std::string plain = test::git(at.repo, {"status", "--porcelain", "--untracked-files=all"}, person);
    EXPECT_TRUE(misled(plain, true)) << plain;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, HostileRowControl,
    ::testing::Values(
        ControlRow{"EmptyFilterName", "filter_empty_name"},
        ControlRow{"EmptyFilterNameOfThePerson", "filter_empty_name_global"},
        ControlRow{"SubmoduleDrivers", "submodule_filter_drivers"},
        ControlRow{"CoreWorktree", "core_worktree", {}, ControlRow::Sign::showsOutside},
        ControlRow{"WorktreeConfig", "worktree_config", {}, ControlRow::Sign::showsOutside},
        ControlRow{"DiffIgnoreSubmodules", "diff_ignoreSubmodules_all", {}, ControlRow::Sign::hidesSubmodule},
        ControlRow{"SubmoduleIgnore", "submodule_ignore_all", {}, ControlRow::Sign::hidesSubmodule},
        ControlRow{"GitmodulesIgnore", nullptr,
                   [](test::GitFixture& fx, const test::Places& at) {
                     fx.git(at.repo, {"config", "--file", ".gitmodules", "submodule.lib.ignore", "all"});
                   },
                   ControlRow::Sign::hidesSubmodule}),
    [](const ::testing::TestParamInfo<ControlRow>& row) { return std::string(row.param.name); });

// How the library runs each command of the guard's table that reads
// work-tree files; those that write an index write a copy of the
// repository's.
struct CommandRun {
  std::vector<std::string> arguments;
  bool writesIndex = false;
};

const std::map<std::string, CommandRun>& commandRuns() {
  static const std::map<std::string, CommandRun> runs{
      {"add", {{"add", "-A", "--ignore-errors", "--", "."}, true}},
      {"diff", {{"diff"}}},
      {"hash-object", {{"hash-object", "--", "F.txt"}}},
      {"status", {{"status", "--porcelain"}}},
      {"update-index", {{"update-index", "-q", "--refresh"}, true}},
      {"worktree", {{"worktree", "list"}}},
      {"write-tree", {{"write-tree"}, true}},
  };
  return runs;
}

// The drivers of populated submodules (two deep, through an include, in the
// submodule's work tree settings), one row at a time, with a real change in
// the repository itself: no command of the table that reads work-tree files
// starts one, whatever the table says it enters. Where the table says a
// command enters no submodule, plain git starts none either; and plain
// git's add starts the row's driver, so every row is live.
class SubmoduleDrivers : public HostileRepository, public ::testing::WithParamInterface<std::string> {};

TEST_P(SubmoduleDrivers, NoCommandStartsOne) {
  fx.write(at.repo / "F.txt", "upper, changed\n");
  // The submodule back at the commit the repository records: an add looks
  // inside only then.
  std::string recorded = fx.git(at.repo, {"rev-parse", "HEAD:lib"});
  recorded.pop_back();
  fx.git(at.repo / "lib", {"checkout", "-q", recorded});
  const test::HostilePlaces places{at.repo, at.base, at.base / "marker.log"};
  test::HostileScope scope(test::hostileRow(GetParam()), places);
  const auto copiedIndex = [&] {
    fs::copy_file(at.repo / ".git/index", at.base / "index-copy", fs::copy_options::overwrite_existing);
    return (at.base / "index-copy").string();
  };
  std::size_t count = 0;
  const gitguard::CommandPolicy* table = gitguard::policyTable(count);
  for (std::size_t i = 0; i < count; ++i) {
    const gitguard::CommandPolicy& policy = table[i];
    if (!policy.readsWorkTreeFiles) continue;
    SCOPED_TRACE(policy.command);
    auto run = commandRuns().find(policy.command);
    ASSERT_NE(run, commandRuns().end()) << "how is " << policy.command << " run?";
    Git::RunOptions options = Git::RunOptions::query(20);
    if (run->second.writesIndex) options.extraEnvironment["GIT_INDEX_FILE"] = copiedIndex();
    auto ran = Git::changingWord(run->second.arguments) ? Git::changed(run->second.arguments, at.repo.string(), options)
                                                         : Git::asked(run->second.arguments, at.repo.string(), options);
    ASSERT_TRUE(ran);
    EXPECT_EQ(ran->unanswered(), std::nullopt);
    EXPECT_EQ(test::readFile(places.marker), "");
    if (!policy.entersSubmodules) {
      std::map<std::string, std::string> env;
      if (run->second.writesIndex) env["GIT_INDEX_FILE"] = copiedIndex();
      test::gitStatus(at.repo, run->second.arguments, env);
      EXPECT_EQ(test::readFile(places.marker), "") << "plain git enters a submodule";
    }
  }
  test::gitStatus(at.repo, {"add", "-A", "--ignore-errors"}, {{"GIT_INDEX_FILE", copiedIndex()}});
  EXPECT_NE(test::readFile(places.marker).find(GetParam()), std::string::npos) << "the row starts nothing";
}

INSTANTIATE_TEST_SUITE_P(Rows, SubmoduleDrivers, ::testing::ValuesIn(test::submoduleDriverRows()),
                         [](const ::testing::TestParamInfo<std::string>& row) { return row.param; });

// A bare repository setting: plain git refuses the status; the queries read the opened folder.
TEST_F(HostileRepository, ABareSettingReadsTheOpenedFolder) {
  const test::Answers clean = test::ask(at, signedCommit, false);
  fx.git(at.repo, {"config", "core.bare", "true"});
  EXPECT_NE(fx.gitStatus(at.repo, {"status", "--porcelain"}), 0);
  const test::Answers bare = test::ask(at, signedCommit, false);
  ASSERT_EQ(bare.size(), clean.size());
  for (std::size_t i = 0; i < clean.size(); ++i) EXPECT_EQ(bare[i].second, clean[i].second) << clean[i].first;
}

// A configuration too large to list whole: no run that could start a driver
// goes on without its drivers turned off; plain git runs them.
TEST_F(HostileRepository, AConfigurationThatCannotBeListedRefusesTheRun) {
  const test::HostilePlaces places{at.repo, at.base, at.base / "marker.log"};
  const auto& rows = test::hostileSettings();
  auto filters = std::find_if(rows.begin(), rows.end(), [](const auto& r) { return std::string(r.name) == "filter_clean_smudge"; });
  ASSERT_NE(filters, rows.end());
  test::HostileScope scope(*filters, places);
  {
    std::ofstream config(at.repo / ".git/config", std::ios::app);
    config << "[vesk]\n\tfiller = " << std::string(5 << 20, 'x') << "\n";
  }
  const std::string repo = at.repo.string();
  auto status = Git::asked({"status", "--porcelain"}, repo, Git::RunOptions::query(20));
  ASSERT_TRUE(status);
  Git::Ran refused{128, "", false, false};
  refused.refused = Git::Unanswered{Git::Unanswered::Why::settings};
  EXPECT_EQ(*status, refused);
  const FileDiff diff = Git::diff((at.repo / "F.txt").string());
  EXPECT_TRUE(diff.lines.empty());
  // The diff couldn't be had, and says why.
  EXPECT_EQ(diff.note, "Git couldn't answer: this repository's settings couldn't be read in full.");
  EXPECT_EQ(test::readFile(places.marker), "");
  // A command that reads no work-tree file still runs.
  auto listed = Git::asked({"ls-files", "F.txt"}, repo, Git::RunOptions::query(20));
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->output, "F.txt\n");

  fx.git(at.repo, {"status", "--porcelain"});
  EXPECT_NE(test::readFile(places.marker), "");
}

// The person's own git work keeps the person's hooks: a push runs pre-push.
TEST(HostileRepositoryPush, APushRunsThePersonsHooks) {
  test::GitFixture fx;
  const fs::path repo = fx.repository("repo");
  fx.write(repo / "a.txt", "a\n");
  fx.commit(repo);
  const fs::path remote = fx.bareRemote(repo);
  const test::HostilePlaces places{repo, fx.base(), fx.base() / "marker.log"};
  test::HostileScope scope(test::HostileSetting{"hooks", [](const std::string&, const test::HostilePlaces&) {
                                                  return test::HostileSetup{{}, {}, {}, ".git/hooks"};
                                                }},
                           places);
  fx.write(repo / "a.txt", "b\n");
  fx.commit(repo);
  auto pushed = Git::transfer({"push"}, repo.string(), {});
  EXPECT_TRUE(pushed);
  EXPECT_NE(test::readFile(places.marker).find("pre-push"), std::string::npos);
}

}  // namespace
}  // namespace hostile_repository_test
}  // namespace vesk
