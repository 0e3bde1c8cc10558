#include "VeskCore/git/status_scan.h"

#include <gtest/gtest.h>

#include "VeskCore/core/l10n.h"
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <tuple>

#include "VeskCore/core/shell_quote.h"
#include "VeskCore/git/git_runner.h"
#include "VeskCore/git/branch_base.h"
#include "VeskCore/git/commit_history.h"
#include "VeskCore/git/other_work.h"
#include "VeskCore/git/transfer.h"
#include "support/fake_servers.h"
#include "support/git_repository.h"

namespace vesk {
namespace status_scan_test {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using S = ChangeStatus;

struct CodeCase {
  const char* name;
  const char* xy;
  ChangeStatus status;
};

class StatusCodes : public ::testing::TestWithParam<CodeCase> {};

TEST_P(StatusCodes, DecideTheStatus) {
  EXPECT_EQ(GitStatusParser::status(GetParam().xy[0], GetParam().xy[1]), GetParam().status);
}

INSTANTIATE_TEST_SUITE_P(
    Git, StatusCodes,
    ::testing::Values(CodeCase{"Untracked", "??", S::untracked}, CodeCase{"BothAdded", "AA", S::conflicted},
                      CodeCase{"BothDeleted", "DD", S::conflicted}, CodeCase{"BothModified", "UU", S::conflicted},
                      CodeCase{"AddedByUs", "AU", S::conflicted}, CodeCase{"DeletedByThem", "UD", S::conflicted},
                      CodeCase{"AddedThenDeleted", "AD", S::deleted}, CodeCase{"RenamedThenModified", "RM", S::renamed},
                      CodeCase{"RenamedInWorkTree", " R", S::renamed}, CodeCase{"Deleted", " D", S::deleted},
                      CodeCase{"Added", "A ", S::added}, CodeCase{"AddedThenModified", "AM", S::added},
                      CodeCase{"Modified", " M", S::modified}, CodeCase{"ModifiedTwice", "MM", S::modified},
                      CodeCase{"TypeChanged", "T ", S::modified}, CodeCase{"Copied", "C ", S::modified}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(GitStatusParser, ReadsRecordsAsBytes) {
  const std::string root = "/r";
  // The old path of a rename or copy is the record after it, never a file of its own.
  auto files = GitStatusParser::parse("R  new.txt\0old.txt\0C  copy.txt\0orig.txt\0 M a b.txt\0"s, root);
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0], (ChangedFile{"/r/new.txt", "/r", "new.txt", S::renamed, "old.txt"}));
  EXPECT_EQ(files[1], (ChangedFile{"/r/copy.txt", "/r", "copy.txt", S::modified, "orig.txt"}));
  EXPECT_EQ(files[2], (ChangedFile{"/r/a b.txt", "/r", "a b.txt", S::modified, std::nullopt}));

  // A last rename without its old path; records too short for a code and a name.
  files = GitStatusParser::parse("?? \0 M\0\0 M x\0R  last.txt\0"s, root);
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].relative, "x");
  EXPECT_EQ(files[1], (ChangedFile{"/r/last.txt", "/r", "last.txt", S::renamed, std::nullopt}));

  // Names are bytes: not UTF-8, a line break, a combining mark right after the space.
  const std::string latin1 = "caf\xE9.txt", newline = "two\nlines.txt", combining = "\xCC\x81x.txt";
  files = GitStatusParser::parse("?? " + latin1 + '\0' + " M " + newline + '\0' + "?? " + combining + '\0', root);
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0].relative, latin1);
  EXPECT_EQ(files[0].path, "/r/" + latin1);
  EXPECT_EQ(files[1].relative, newline);
  EXPECT_EQ(files[2].relative, combining);
}

// What a scan found, by relative path: the status and the old path.
std::map<std::string, std::tuple<ChangeStatus, std::optional<std::string>>> byRelative(
    const std::vector<ChangedFile>& files) {
  std::map<std::string, std::tuple<ChangeStatus, std::optional<std::string>>> out;
  for (const ChangedFile& f : files) out[f.relative] = {f.status, f.oldRelative};
  return out;
}

struct ScanFixture : ::testing::Test {
  test::GitFixture fx;
};

TEST_F(ScanFixture, ListsEveryKindOfChange) {
  auto repo = fx.repository();
  for (const char* name : {"modified.txt", "deleted.txt", "moved.txt", "sub/kept.txt"}) fx.write(repo / name, name);
  fx.write(repo / "empty.txt", "");
  fx.write(repo / "binary.bin", std::string("\0\1\2", 3));
  fx.commit(repo, "first");
  fx.write(repo / "modified.txt", "changed");
  fs::remove(repo / "deleted.txt");
  fx.git(repo, {"mv", "moved.txt", "renamed.txt"});
  fx.write(repo / "staged.txt", "new");
  fx.git(repo, {"add", "staged.txt"});
  fx.write(repo / "gone-again.txt", "added then deleted");
  fx.git(repo, {"add", "gone-again.txt"});
  fs::remove(repo / "gone-again.txt");
  fx.write(repo / "binary.bin", std::string("\0\3", 2));
  fx.write(repo / "new folder/untracked.txt", "?");
  // A repository of its own inside, not a submodule: git lists it as a folder.
  test::initRepository(repo / "vendor/lib");
  fx.write(repo / "vendor/lib/inner.txt", "inner");

  ChangesScan scan = Git::scanChanges(repo.string());
  EXPECT_FALSE(scan.limited);
  EXPECT_FALSE(scan.timedOut);
  EXPECT_FALSE(scan.unanswered);
  EXPECT_EQ(Git::scanChangesAcross({repo.string()}).files.size(), scan.files.size());
  using Row = std::tuple<ChangeStatus, std::optional<std::string>>;
  std::map<std::string, Row> expected{
      {"modified.txt", Row{S::modified, std::nullopt}},
      {"deleted.txt", Row{S::deleted, std::nullopt}},
      {"renamed.txt", Row{S::renamed, "moved.txt"}},
      {"staged.txt", Row{S::added, std::nullopt}},
      {"gone-again.txt", Row{S::deleted, std::nullopt}},
      {"binary.bin", Row{S::modified, std::nullopt}},
      {"new folder/untracked.txt", Row{S::untracked, std::nullopt}},
      {"vendor/lib/", Row{S::untracked, std::nullopt}},
  };
  EXPECT_EQ(byRelative(scan.files), expected);
  for (const ChangedFile& f : scan.files) {
    EXPECT_EQ(f.root, repo.string());
    EXPECT_EQ(f.path, repo.string() + "/" + f.relative);
  }
}

TEST_F(ScanFixture, ConflictsOfAMergeAreConflicted) {
  auto repo = fx.conflicted();
  ChangesScan scan = Git::scanChanges(repo.string());
  using Row = std::tuple<ChangeStatus, std::optional<std::string>>;
  std::map<std::string, Row> expected{
      {"both.txt", Row{S::conflicted, std::nullopt}},        {"added.txt", Row{S::conflicted, std::nullopt}},
      {"gone.txt", Row{S::conflicted, std::nullopt}},        {"ours-name.txt", Row{S::conflicted, std::nullopt}},
      {"theirs-name.txt", Row{S::conflicted, std::nullopt}},
  };
  EXPECT_EQ(byRelative(scan.files), expected);
}

TEST_F(ScanFixture, NamesKeepTheirBytes) {
  auto repo = fx.repository();
  const std::string latin1 = "caf\xE9.txt", newline = "two\nlines.txt";
  fx.write(repo / latin1, "1");
  fx.commit(repo);
  fx.write(repo / latin1, "2");
  fx.write(repo / newline, "untracked");
  auto found = byRelative(Git::scanChanges(repo.string()).files);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(std::get<0>(found.at(latin1)), S::modified);
  EXPECT_EQ(std::get<0>(found.at(newline)), S::untracked);
}

TEST_F(ScanFixture, LimitCutsTheList) {
  auto repo = fx.repository();
  for (const char* name : {"a", "b", "c"}) fx.write(repo / name, "1");
  fx.commit(repo);
  for (const char* name : {"a", "b", "c"}) fx.write(repo / name, "2");
  for (int i = 0; i < 40; ++i) fx.write(repo / ("new" + std::to_string(i)), "?");

  ChangesScan one = Git::scanChanges(repo.string(), {.limit = 1});
  EXPECT_EQ(one.files.size(), 1u);
  EXPECT_TRUE(one.limited);
  ChangesScan all = Git::scanChanges(repo.string(), {.limit = 43});
  EXPECT_EQ(all.files.size(), 43u);
  EXPECT_FALSE(all.limited);
  ChangesScan some = Git::scanChanges(repo.string(), {.limit = 10});
  EXPECT_EQ(some.files.size(), 10u);
  EXPECT_TRUE(some.limited);
  for (std::size_t i = 0; i < some.files.size(); ++i) EXPECT_EQ(some.files[i], all.files[i]);  // git's order
}

TEST_F(ScanFixture, FoldersScanTheirSubtreeUnderTheNameGiven) {
  auto repo = fx.repository();
  fx.write(repo / "top.txt", "1");
  fx.write(repo / "sub/inner.txt", "1");
  fx.commit(repo);
  fx.write(repo / "top.txt", "2");
  fx.write(repo / "sub/inner.txt", "2");
  fs::create_directory_symlink(repo, fx / "link");
  fs::create_directory_symlink(repo / "sub", fx / "sublink");

  auto sub = Git::scanChanges((repo / "sub").string()).files;
  ASSERT_EQ(sub.size(), 1u);
  EXPECT_EQ(sub[0], (ChangedFile{(repo / "sub/inner.txt").string(), repo.string(), "sub/inner.txt", S::modified}));

  auto linked = Git::scanChanges((fx / "link").string()).files;
  ASSERT_EQ(linked.size(), 2u);
  for (const ChangedFile& f : linked) {
    EXPECT_EQ(f.path, (fx / "link").string() + "/" + f.relative);
    EXPECT_EQ(f.root, repo.string());
  }
  // Through a link to a subfolder, the path keeps the link's name; relative is still from the top.
  auto sublinked = Git::scanChanges((fx / "sublink").string()).files;
  ASSERT_EQ(sublinked.size(), 1u);
  EXPECT_EQ(sublinked[0].path, (fx / "sublink").string() + "/inner.txt");
  EXPECT_EQ(sublinked[0].relative, "sub/inner.txt");

  // A ".git" that is no repository does not make its folder a top.
  fs::create_directories(repo / "sub/.git");
  EXPECT_EQ(Git::scanChanges((repo / "sub").string()).files, sub);

  fs::create_directories(fx / "plain");
  EXPECT_EQ(Git::scanChanges((fx / "plain").string()), ChangesScan{});
}

// A repository that git cannot answer in time must not look clean.
TEST_F(ScanFixture, ATimeOutIsNeverACleanScan) {
  // Status waits on the attributes of a file it must read again: a pipe no one writes.
  auto slowStatus = fx.repository("slow-status");
  fx.write(slowStatus / "tracked.txt", "tracked\n");
  fx.commit(slowStatus);
  fs::last_write_time(slowStatus / "tracked.txt",
                      fs::last_write_time(slowStatus / "tracked.txt") + std::chrono::seconds(5));
  ASSERT_EQ(mkfifo((slowStatus / ".gitattributes").c_str(), 0600), 0);
  fx.write(slowStatus / "untracked.txt", "?");
  ChangesScan status = Git::scanChanges(slowStatus.string(), {.timeout = 2});
  EXPECT_TRUE(status.timedOut);
  EXPECT_TRUE(status.files.empty());

  // Finding the repository hangs on its configuration, a pipe no one writes.
  auto slowRoot = fx.repository("slow-root");
  fs::remove(slowRoot / ".git/config");
  ASSERT_EQ(mkfifo((slowRoot / ".git/config").c_str(), 0600), 0);
  ChangesScan root = Git::scanChanges(slowRoot.string(), {.timeout = 2});
  EXPECT_TRUE(root.timedOut);
  EXPECT_TRUE(root.files.empty());

  // Across folders one slow repository empties the whole answer.
  auto clean = fx.repository("quick");
  fx.write(clean / "new.txt", "?");
  ChangesScan across = Git::scanChangesAcross({clean.string(), slowStatus.string()}, {.timeout = 2});
  EXPECT_EQ(across, (ChangesScan{{}, false, true, Git::Unanswered{Git::Unanswered::Why::timedOut}}));
}

TEST_F(ScanFixture, AcrossFoldersEachFileOnceInNaturalOrder) {
  auto repo = fx.repository();
  auto other = fx.repository("other");
  for (const char* name : {"file10.txt", "Beta.txt", "file9.txt", "alpha.txt", "sub/z.txt"}) {
    fx.write(repo / name, "?");
  }
  fx.write(other / "only.txt", "?");

  // The subfolder comes first, so its file is listed under it and not again.
  auto scan = Git::scanChangesAcross({(repo / "sub").string(), repo.string(), other.string()});
  std::vector<std::string> order;
  for (const ChangedFile& f : scan.files) order.push_back(f.relative);
  EXPECT_EQ(order,
            (std::vector<std::string>{"sub/z.txt", "alpha.txt", "Beta.txt", "file9.txt", "file10.txt", "only.txt"}));
  EXPECT_FALSE(scan.limited);

  auto limited = Git::scanChangesAcross({repo.string(), other.string()}, {.limit = 2});
  ASSERT_EQ(limited.files.size(), 2u);
  EXPECT_EQ(limited.files[0].relative, "alpha.txt");
  EXPECT_TRUE(limited.limited);
  EXPECT_EQ(Git::changesAcross({repo.string(), other.string()}).size(), 6u);

  // A link to the repository and the repository itself: each file once, under the link.
  fs::create_directory_symlink(repo, fx / "link");
  auto linked = Git::scanChangesAcross({(fx / "link").string(), repo.string()});
  EXPECT_EQ(linked.files.size(), 5u);
  for (const ChangedFile& f : linked.files) EXPECT_TRUE(f.path.starts_with((fx / "link").string() + "/")) << f.path;
}

// After "git rm --cached" a file is deleted on the staged side and untracked
// on the working side: two entries, told apart by their ids.
TEST_F(ScanFixture, BothSidesOfAFileTakenOutOfTheIndex) {
  auto repo = fx.repository();
  fx.write(repo / "a.txt", "a");
  fx.commit(repo);
  fx.git(repo, {"rm", "-q", "--cached", "a.txt"});
  const std::string path = (repo / "a.txt").string();
  const std::vector<ChangedFile> both{{path, repo.string(), "a.txt", S::deleted},
                                     {path, repo.string(), "a.txt", S::untracked}};
  for (const auto& files : {Git::scanChanges(repo.string()).files, Git::changesAcross({repo.string()})}) {
    EXPECT_EQ(files, both);
    ASSERT_EQ(files.size(), 2u);
    EXPECT_NE(files[0].id(), files[1].id());
    EXPECT_EQ(files[0].id(), path);
  }
}

// A folder named with a trailing "/" lists its files with one "/" before their names.
TEST_F(ScanFixture, FoldersNamedWithATrailingSlash) {
  auto repo = fx.repository();
  fx.write(repo / "sub/a.txt", "a");
  const std::string first = fx.commit(repo);
  fx.write(repo / "sub/a.txt", "b");
  fx.write(repo / "sub/new.txt", "?");
  fs::create_directory_symlink(repo, fx / "link");
  // Work open in the workspace is not other work, however its folder is written.
  const fs::path linked = fx.linkedWorktree(repo, "linked", "feature");
  fx.write(linked / "feature.txt", "f");
  fx.commit(linked);
  EXPECT_TRUE(Git::otherWork({repo.string() + "/", linked.string() + "/"}, std::chrono::system_clock::now()).empty());
  for (const fs::path& folder : {repo, fx / "link"}) {
    const std::string named = folder.string() + "/", sub = (folder / "sub").string() + "//";
    SCOPED_TRACE(named);
    std::vector<std::string> paths;
    for (const auto& files : {Git::scanChanges(named).files, Git::scanChanges(sub).files,
                              Git::changesAcross({named}), Git::branchChanges({named}).files,
                              Git::commitChanges(first, repo.string(), {named})}) {
      for (const ChangedFile& f : files) paths.push_back(f.path);
    }
    const std::optional<std::vector<std::string>> listed = Git::projectFiles(named);
    ASSERT_TRUE(listed);
    paths.insert(paths.end(), listed->begin(), listed->end());
    for (const std::string& path : paths) {
      EXPECT_TRUE(path.starts_with(folder.string() + "/sub/")) << path;
      EXPECT_EQ(path.find("//"), std::string::npos) << path;
    }
    EXPECT_EQ(paths.size(), 11u) << ::testing::PrintToString(paths);
  }
}

// A server folder is scanned there, by one run of the server's git job; a
// listing that names a climbing path names no file of that server, and the
// scan is refused with a sentence rather than joined or trimmed.
TEST(ScanMirror, ServerFoldersAreScannedThereAndClimbingPathsRefuseTheScan) {
  test::TempDir dir;
  test::FakeServers servers((dir / "Remote.noindex").string());
  auto server = servers.add("host");
  server->base = "/home/me/.vesk";
  const std::string mirror = server->map().localRoot;
  std::string listing = "?? ok.txt\0 M sub/b.txt\0"s;
  server->respond = [&listing](const std::string& command) -> std::optional<RemoteResult> {
    if (command.find(" rev-parse ") != std::string::npos) return RemoteResult{0, "/srv/repo\n", "", false};
    return RemoteResult{0, listing, "", false};
  };
  auto scan = Git::scanChanges(mirror + "/srv/repo/src", {.servers = &servers});
  EXPECT_EQ(scan.files, (std::vector<ChangedFile>{
                            {mirror + "/srv/repo/ok.txt", mirror + "/srv/repo", "ok.txt", S::untracked},
                            {mirror + "/srv/repo/sub/b.txt", mirror + "/srv/repo", "sub/b.txt", S::modified}}));
  ASSERT_EQ(server->commands.size(), 2u);
  EXPECT_EQ(server->commands[1],
            "/home/me/.vesk/bin/vesk-remote git --timeout-ms=20000 --records=20002 -- /srv/repo/src "
            "status --porcelain=v1 -z --untracked-files=all -- .");

  for (const std::string climbing : {"../out.txt", "a/./b.txt", "sub/.git/config"}) {
    listing = "?? ok.txt\0 M "s + climbing + "\0"s;
    ChangesScan refused = Git::scanChanges(mirror + "/srv/repo", {.servers = &servers});
    EXPECT_TRUE(refused.files.empty()) << climbing;
    ASSERT_TRUE(refused.unanswered) << climbing;
    EXPECT_EQ(refused.unanswered->description(),
              "Git couldn't answer: the repository lists \"" + climbing + "\", a path git itself refuses.");
  }

  // A server that is not ready answers nothing: an empty scan, not a time-out.
  server->respond = nullptr;
  EXPECT_EQ(Git::scanChanges(mirror + "/srv/repo", {.servers = &servers}), ChangesScan{});
}


TEST(ChangeStatusTitle, ShownInTheInterfaceLanguage) {
  L10n::setTables({{"zh-Hans", {{"Modified", "已修改"}}}});
  L10n::setLanguage("zh-Hans");
  EXPECT_EQ(displayTitle(ChangeStatus::modified), "已修改");
  EXPECT_EQ(displayTitle(ChangeStatus::added), "Added");  // no translation: English
  L10n::setLanguage("en");
  EXPECT_EQ(displayTitle(ChangeStatus::modified), "Modified");
  L10n::setTables({});
  L10n::setLanguage(std::nullopt);
}

}  // namespace
}  // namespace status_scan_test
}  // namespace vesk
