#include "VeskCore/text/file_index.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <set>
#include <tuple>

#include <gtest/gtest.h>

#include "VeskCore/core/developer_tools.h"
#include "support/fake_servers.h"
#include "support/git_repository.h"
#include "support/hostile_index.h"
#include "support/temp_dir.h"

namespace vesk {
namespace file_index_test {
namespace {

namespace fs = std::filesystem;

std::set<std::string> relatives(const std::vector<IndexedFile>& files) {
  std::set<std::string> out;
  for (const auto& f : files) out.insert(std::string(f.relative()));
  return out;
}

FileIndexer::Result indexAll(const std::vector<std::string>& roots, const ExcludeMatcher& excludes = {},
                             std::size_t limit = 100000) {
  return FileIndexer::index(roots, excludes, limit, [] { return false; });
}

TEST(FileIndexTest, RepositoryFollowsIgnoreRulesAndExclusions) {
  test::TempDir dir;
  const std::string root = (dir / "repo").string();
  test::initRepository(root);
  dir.write("repo/.gitignore", "dist/\n");
  dir.write("repo/src/main.c", "x");
  dir.write("repo/web/node_modules/x.js", "x");
  dir.write("repo/dist/out.js", "x");
  test::commitAll(root);
  dir.write("repo/notes.txt", "untracked");
  dir.write("repo/dist/new.js", "ignored");

  auto result = indexAll({root}, ExcludeMatcher({"node_modules"}));
  EXPECT_FALSE(result.reachedLimit);
  EXPECT_EQ(relatives(result.files), (std::set<std::string>{".gitignore", "src/main.c", "notes.txt"}));
  auto main = std::find_if(result.files.begin(), result.files.end(),
                           [](const IndexedFile& f) { return f.relative() == "src/main.c"; });
  ASSERT_NE(main, result.files.end());
  EXPECT_EQ(*main, (IndexedFile{root + "/src/main.c", root, "src/main.c", "main.c"}));

  // Components are tested one at a time: a glob with "/" hides nothing.
  auto globbed = indexAll({root}, ExcludeMatcher({"web/*"}));
  EXPECT_EQ(relatives(globbed.files).count("web/node_modules/x.js"), 1u);
}

// An index that names "../secret/key" (as a downloaded folder's may): the
// listing names nothing of the folder, which is walked instead; no path
// outside the folder is ever joined to it.
TEST(FileIndexTest, AListingNamingAPathOutsideIsNotJoinedToTheFolder) {
  test::TempDir dir;
  const std::string root = (dir / "repo").string();
  test::initRepository(root);
  dir.write("repo/src/main.c", "x");
  test::commitAll(root);
  dir.write("secret/key", "PRIVATE");
  test::stageRefusedPath(root, "../secret/key", "staged");
  auto result = indexAll({root}, ExcludeMatcher({".git"}));
  EXPECT_EQ(relatives(result.files), (std::set<std::string>{"src/main.c"}));
  for (const IndexedFile& file : result.files) EXPECT_EQ(file.path().find(".."), std::string::npos) << file.path();
}

TEST(FileIndexTest, NestedRepositoriesToDepthFourAndSubmodules) {
  test::TempDir dir;
  const std::string root = (dir / "top").string();
  test::initRepository(root);
  dir.write("top/a.txt", "x");
  // Nested untracked repositories five deep: n1/n2/n3/n4/n5.
  std::string nested = root;
  for (int level = 1; level <= 5; ++level) {
    nested += "/n" + std::to_string(level);
    test::initRepository(nested);
    dir.write(nested.substr(dir.path().string().size() + 1) + "/f" + std::to_string(level), "x");
  }
  // A submodule at lib/sub.
  const std::string origin = (dir / "origin").string();
  test::initRepository(origin);
  dir.write("origin/s.c", "x");
  test::commitAll(origin);
  test::git(root, {"submodule", "add", "-q", origin, "lib/sub"});
  test::git(root, {"add", "a.txt"});
  test::git(root, {"commit", "-q", "-m", "top"});

  auto files = indexAll({root}).files;
  std::set<std::string> got = relatives(files);
  EXPECT_EQ(got.count("a.txt"), 1u);
  EXPECT_EQ(got.count("lib/sub/s.c"), 1u);
  EXPECT_EQ(got.count("lib/sub"), 0u);
  EXPECT_EQ(got.count("n1/f1"), 1u);
  EXPECT_EQ(got.count("n1/n2/n3/n4/f4"), 1u);
  EXPECT_EQ(got.count("n1/n2/n3/n4/n5/f5"), 0u);  // a fifth level is skipped
  for (const auto& f : files) EXPECT_EQ(f.root(), root);
}

TEST(FileIndexTest, WalkOutsideRepositories) {
  test::TempDir dir;
  const std::string root = (dir / "plain").string();
  dir.write("plain/a/x.txt", "x");
  dir.write("plain/a/b/y.txt", "x");
  dir.write("plain/skip.log", "x");
  dir.write("plain/.hidden", "x");
  fs::create_symlink("/nowhere", dir / "plain" / "link");
  auto result = indexAll({root}, ExcludeMatcher({"*.log"}));
  EXPECT_EQ(relatives(result.files), (std::set<std::string>{"a/x.txt", "a/b/y.txt", ".hidden", "link"}));
  // Folder by folder: a folder's files come before those of its subfolders.
  auto pos = [&](const std::string& rel) {
    return std::find_if(result.files.begin(), result.files.end(),
                        [&](const IndexedFile& f) { return f.relative() == rel; }) -
           result.files.begin();
  };
  EXPECT_LT(pos("a/x.txt"), pos("a/b/y.txt"));

  auto named = FileIndexer::walk({root}, ExcludeMatcher(), 100, std::string("y.txt"));
  ASSERT_EQ(named.size(), 1u);
  EXPECT_EQ(named[0], (IndexedFile{root + "/a/b/y.txt", root, "a/b/y.txt", "y.txt"}));
}

TEST(FileIndexTest, LimitsAndCancellation) {
  test::TempDir dir;
  const std::string fifty = (dir / "fifty").string();
  const std::string ten = (dir / "ten").string();
  for (int i = 0; i < 50; ++i) dir.write("fifty/f" + std::to_string(i), "x");
  for (int i = 0; i < 10; ++i) dir.write("ten/f" + std::to_string(i), "x");
  test::initRepository(dir / "repo");
  for (int i = 0; i < 30; ++i) dir.write("repo/f" + std::to_string(i), "x");

  struct Case {
    std::vector<std::string> roots;
    std::size_t limit;
    std::size_t count;
    bool reached;
  };
  const Case cases[] = {
      {{fifty}, 10, 10, true},
      {{ten}, 10, 10, true},
      {{ten}, 11, 10, false},
      {{ten}, 0, 0, true},
      {{(dir / "repo").string()}, 12, 12, true},
      {{ten, fifty}, 10, 10, true},
  };
  for (const Case& c : cases) {
    auto result = indexAll(c.roots, {}, c.limit);
    EXPECT_EQ(result.files.size(), c.count) << c.roots[0] << " limit " << c.limit;
    EXPECT_EQ(result.reachedLimit, c.reached) << c.roots[0] << " limit " << c.limit;
    for (const auto& f : result.files) EXPECT_EQ(f.root(), c.roots[0]);  // the second root is never listed
  }

  std::atomic<int> asked{0};
  // Asked before the first root, before its one folder, then before the second root.
  auto cancelled = FileIndexer::index({ten, fifty}, {}, 1000, [&] { return ++asked > 2; });
  EXPECT_EQ(cancelled.files.size(), 10u);
  EXPECT_EQ(asked.load(), 3);
}

// Large listings are read in parallel shares: the order and the limit must be
// those of reading git's records one after another.
TEST(FileIndexTest, LargeListingKeepsGitOrder) {
  test::TempDir dir;
  const std::string root = (dir / "big").string();
  test::initRepository(root);
  for (int folder = 0; folder < 40; ++folder) {
    const fs::path sub = dir / "big" / ("d" + std::to_string(folder));
    fs::create_directories(sub);
    for (int i = 0; i < 500; ++i) {
      std::FILE* f = std::fopen((sub / ((i % 7 == 0 ? "skip" : "f") + std::to_string(i))).c_str(), "w");
      ASSERT_NE(f, nullptr);
      std::fclose(f);
    }
  }
  std::vector<std::string> expected;
  std::string listing = test::git(root, {"ls-files", "-z", "--others", "--exclude-standard"});
  for (std::size_t start = 0; start < listing.size();) {
    std::size_t end = listing.find('\0', start);
    std::string rel = listing.substr(start, end - start);
    if (rel.find("/skip") == std::string::npos) expected.push_back(rel);
    start = end + 1;
  }
  ASSERT_GT(expected.size(), 16384u);
  const ExcludeMatcher excludes({"skip*"});
  for (std::size_t limit : {expected.size() + 10, std::size_t{12345}}) {
    auto result = indexAll({root}, excludes, limit);
    std::vector<std::string> got;
    for (const auto& f : result.files) got.push_back(std::string(f.relative()));
    std::vector<std::string> want(expected.begin(), expected.begin() + std::min(limit, expected.size()));
    EXPECT_EQ(got, want) << "limit " << limit;
    EXPECT_EQ(result.reachedLimit, limit <= expected.size());
    ASSERT_FALSE(result.files.empty());
    EXPECT_EQ(result.files.back().path(), root + "/" + std::string(result.files.back().relative()));
  }
}

// Tracked and untracked files are listed by two runs of git at once; together
// they keep the order of one `ls-files --cached --others` run, untracked
// first, and a limit cuts that order wherever it falls.
TEST(FileIndexTest, TrackedAndUntrackedKeepTheOrderOfOneListing) {
  test::TempDir dir;
  const std::string root = (dir / "mixed").string();
  test::initRepository(root);
  for (const char* path : {"b/one.c", "a/two.c", "skip/three.c", "a/skip/four.c", "top.txt"}) {
    dir.write(std::string("mixed/") + path, "x");
  }
  test::commitAll(root);
  for (const char* path : {"z/new.c", "a/new.c", "skip/new.c", "new.txt"}) dir.write(std::string("mixed/") + path, "x");
  std::vector<std::string> expected;
  std::string listing = test::git(root, {"ls-files", "-z", "--cached", "--others", "--exclude-standard"});
  for (std::size_t start = 0; start < listing.size();) {
    std::size_t end = listing.find('\0', start);
    std::string rel = listing.substr(start, end - start);
    if (rel.find("skip/") == std::string::npos) expected.push_back(rel);
    start = end + 1;
  }
  ASSERT_EQ(expected.size(), 6u);
  ASSERT_EQ(expected.front(), "a/new.c");  // untracked first

  for (std::size_t limit : {std::size_t{100}, std::size_t{6}, std::size_t{4}, std::size_t{3}, std::size_t{2}, std::size_t{1}}) {
    auto result = indexAll({root}, ExcludeMatcher({"skip"}), limit);
    std::vector<std::string> got;
    for (const auto& f : result.files) got.push_back(std::string(f.relative()));
    std::vector<std::string> want(expected.begin(), expected.begin() + std::min(limit, expected.size()));
    EXPECT_EQ(got, want) << "limit " << limit;
    EXPECT_EQ(result.reachedLimit, limit <= expected.size()) << "limit " << limit;
  }
  // From a subfolder, paths are still relative to the root it stands for.
  auto files = FileIndexer::projectFiles(root, root + "/a", ExcludeMatcher(), 100, 0);
  ASSERT_TRUE(files);
  std::set<std::string> sub = relatives(*files);
  EXPECT_EQ(sub, (std::set<std::string>{"a/new.c", "a/two.c", "a/skip/four.c"}));
  EXPECT_FALSE(FileIndexer::projectFiles(dir.path().string(), std::nullopt, ExcludeMatcher(), 100, 0));
}

// Where submodules are declared the listing is tagged; names that look like
// tags, modes or staged records, or that hold tabs, are still read as names.
// A folder with a ".git" folder that git does not take for a repository (one
// holding only a file named "index" here) is neither the top nor where the
// index is: git's answer tells that submodules are declared.
TEST(FileIndexTest, TaggedListingsKeepOddNamesAndFindSubmodulesFromAnyFolder) {
  test::TempDir dir;
  const std::string root = (dir / "top").string();
  test::initRepository(root);
  const std::string origin = (dir / "origin").string();
  test::initRepository(origin);
  dir.write("origin/s.c", "x");
  test::commitAll(origin);
  test::git(root, {"submodule", "add", "-q", origin, "lib/sub"});
  const std::vector<std::string> tracked = {"tab\there.txt", "? q.txt", "H 100644 0 0\tname", "lib/own.c"};
  const std::vector<std::string> untracked = {"160000 a\tb", "? lead", "lib/new\t.c"};
  for (const auto& name : tracked) dir.write("top/" + name, "x");
  test::commitAll(root);
  for (const auto& name : untracked) dir.write("top/" + name, "x");

  std::set<std::string> expected(tracked.begin(), tracked.end());
  expected.insert(untracked.begin(), untracked.end());
  expected.insert({".gitmodules", "lib/sub/s.c"});
  EXPECT_EQ(relatives(indexAll({root}).files), expected);

  dir.write("top/lib/.git/index", "not a repository's index");
  EXPECT_EQ(relatives(indexAll({root + "/lib"}).files), (std::set<std::string>{"own.c", "new\t.c", "sub/s.c"}));
}

// A file staged while the index is listed: git stands in through a script
// that lets one listing at a time run and stages the file right after the
// first one. Two listings see the index before and after (the file twice,
// or not at all): the replaced index is noticed and one listing lists both.
TEST(FileIndexTest, AFileStagedDuringTheListingIsListedOnce) {
  test::TempDir dir;
  const std::string root = (dir / "repo").string();
  test::initRepository(root);
  dir.write("repo/kept.txt", "x");
  test::commitAll(root);
  dir.write("repo/staged.txt", "x");
  const fs::path script = dir.write("bin/git",
                                    "#!/bin/sh\n"
                                    "case \" $* \" in *\" ls-files \"*) ;; *) exec /usr/bin/git \"$@\" ;; esac\n"
                                    "exec 9>\"$0.lock\"\n"
                                    "flock 9\n"
                                    "/usr/bin/git \"$@\"\n"
                                    "status=$?\n"
                                    "if mkdir \"$0.staged\" 2>/dev/null; then /usr/bin/git add staged.txt || exit 1; fi\n"
                                    "exit $status\n");
  fs::permissions(script, fs::perms::owner_all);
  test::ScopedEnv pretend("VESK_DEV_NO_DEVELOPER_TOOLS", "1");
  DeveloperTools::setShellPath(script.parent_path().string());
  ASSERT_EQ(DeveloperTools::git(), script.string());

  auto files = indexAll({root}).files;
  DeveloperTools::setShellPath(std::nullopt);
  ASSERT_TRUE(fs::exists(script.string() + ".staged"));
  std::multiset<std::string> got;
  for (const auto& f : files) got.insert(std::string(f.relative()));
  EXPECT_EQ(got, (std::multiset<std::string>{"kept.txt", "staged.txt"}));
}

// A file keeps its parts as given, whether or not they are the path's last
// bytes, and compares by all of them.
TEST(IndexedFileTest, KeepsItsPartsAndComparesByAll) {
  struct Case {
    const char* label;
    std::string path, root, relative, name;
  };
  const Case cases[] = {
      {"gathered", "/r/a/b.c", "/r", "a/b.c", "b.c"},
      {"relative not the tail", "/r/a/b.c", "/r", "x/b.c", "b.c"},
      {"name not the tail", "/r/a/\xff.c", "/r", "a/\xff.c", "\xef\xbf\xbd.c"},
      {"neither the tail", "/r/a", "/r", "q", "z"},
      {"path shorter than the root", "/r", "/root", "", "r"},
      {"empty", "", "", "", ""},
  };
  for (const Case& c : cases) {
    const IndexedFile file(c.path, c.root, c.relative, c.name);
    EXPECT_EQ(file.path(), c.path) << c.label;
    EXPECT_EQ(file.root(), c.root) << c.label;
    EXPECT_EQ(file.relative(), c.relative) << c.label;
    EXPECT_EQ(file.name(), c.name) << c.label;
    const IndexedFile copy = file;
    EXPECT_EQ(copy, file) << c.label;
    EXPECT_NE(IndexedFile(c.path + "x", c.root, c.relative, c.name), file) << c.label;
    EXPECT_NE(IndexedFile(c.path, c.root + "x", c.relative, c.name), file) << c.label;
    EXPECT_NE(IndexedFile(c.path, c.root, c.relative + "x", c.name), file) << c.label;
    EXPECT_NE(IndexedFile(c.path, c.root, c.relative, c.name + "x"), file) << c.label;
  }
  EXPECT_EQ(IndexedFile(), IndexedFile("", "", "", ""));

  // The walk keeps the path's own bytes and shows the name repaired.
  test::TempDir dir;
  dir.write("plain/ok.txt", "x");
  dir.write("plain/bad\xff.txt", "x");
  const std::string root = (dir / "plain").string();
  auto walked = FileIndexer::walk({root}, ExcludeMatcher(), 10);
  std::set<std::tuple<std::string, std::string, std::string>> got;
  for (const auto& f : walked) got.emplace(f.path(), std::string(f.relative()), std::string(f.name()));
  EXPECT_EQ(got, (std::set<std::tuple<std::string, std::string, std::string>>{
                     {root + "/ok.txt", "ok.txt", "ok.txt"},
                     {root + "/bad\xff.txt", "bad\xff.txt", "bad\xef\xbf\xbd.txt"}}));
}

// Wherever git finds the repository from (its own `.git` folder, the same
// folder reached through a link, a subfolder, a linked work tree), the index
// holds what one `ls-files --cached --others` run lists there.
TEST(FileIndexTest, EveryWayOfFindingTheRepositoryListsWhatGitLists) {
  test::TempDir dir;
  const std::string repo = (dir / "repo").string();
  test::initRepository(repo);
  dir.write("repo/kept.txt", "x");
  dir.write("repo/sub/deep.c", "x");
  test::commitAll(repo);
  dir.write("repo/staged.txt", "x");
  test::git(repo, {"add", "staged.txt"});
  dir.write("repo/sub/new.c", "x");
  fs::create_directory_symlink(repo, dir / "link");
  test::git(repo, {"worktree", "add", "-q", "-b", "other", (dir / "tree").string()});
  dir.write("tree/only-here.txt", "x");

  for (const std::string& folder : std::vector<std::string>{repo, (dir / "link").string(), repo + "/sub", (dir / "tree").string()}) {
    std::set<std::string> expected;
    const std::string listing = test::git(folder, {"ls-files", "-z", "--cached", "--others", "--exclude-standard"});
    for (std::size_t start = 0; start < listing.size();) {
      const std::size_t end = listing.find('\0', start);
      expected.insert(listing.substr(start, end - start));
      start = end + 1;
    }
    ASSERT_FALSE(expected.empty()) << folder;
    const auto files = indexAll({folder}).files;
    EXPECT_EQ(relatives(files), expected) << folder;
    EXPECT_EQ(files.size(), expected.size()) << folder;
    for (const auto& f : files) EXPECT_EQ(f.path(), folder + "/" + std::string(f.relative())) << folder;
  }
}

// Settings that name another work tree than the opened folder (one holding a
// private key): plain git reads that folder; the index lists the opened one.
TEST(FileIndexTest, SettingsNamingAnotherWorkTreeListTheOpenedFolder) {
  struct Row {
    const char* name;
    std::vector<std::vector<std::string>> settings;
    const char* worktreeConfig;
    bool plainRefuses;  // plain git has no work tree at all
  };
  const Row rows[] = {
      {"core.worktree", {{"config", "core.worktree", "OUTSIDE"}}, nullptr, false},
      {"worktree configuration", {{"config", "extensions.worktreeConfig", "true"}}, "[core]\n\tworktree = OUTSIDE\n", false},
      {"core.bare", {{"config", "core.bare", "true"}}, nullptr, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    test::TempDir dir;
    const std::string repo = (dir / "repo").string();
    const std::string outside = (dir / "outside").string();
    test::initRepository(repo);
    dir.write("repo/kept.txt", "x");
    test::commitAll(repo);
    dir.write("repo/new.txt", "x");
    dir.write("outside/.ssh/id_key", "private\n");
    dir.write("outside/kept.txt", "elsewhere\n");
    for (std::vector<std::string> setting : row.settings) {
      for (std::string& word : setting) {
        if (word == "OUTSIDE") word = outside;
      }
      test::git(repo, setting);
    }
    if (row.worktreeConfig != nullptr) {
      std::string text = row.worktreeConfig;
      text.replace(text.find("OUTSIDE"), 7, outside);
      dir.write("repo/.git/config.worktree", text);
    }
    if (row.plainRefuses) {
      EXPECT_NE(test::gitStatus(repo, {"status", "--porcelain"}), 0);
    } else {
      const std::string plain = test::git(repo, {"status", "--porcelain", "--untracked-files=all"});
      EXPECT_NE(plain.find(".ssh/id_key"), std::string::npos) << plain;
    }
    const auto files = indexAll({repo}).files;
    EXPECT_EQ(relatives(files), (std::set<std::string>{"kept.txt", "new.txt"}));
    for (const auto& f : files) EXPECT_EQ(f.path(), repo + "/" + std::string(f.relative()));
  }
}

TEST(FileIndexTest, MirroredFoldersAreWalkedNotAskedOfGit) {
  test::TempDir dir;
  const std::string mirror = (dir / "Remote.noindex" / "index-test-host").string();
  test::initRepository(mirror + "/repo");
  dir.write("Remote.noindex/index-test-host/repo/file.txt", "");
  dir.write("Remote.noindex/index-test-host/repo/ignored.txt", "");
  dir.write("Remote.noindex/index-test-host/repo/.gitignore", "ignored.txt\n");
  test::FakeServers servers((dir / "Remote.noindex").string());
  auto server = servers.add("index-test-host");
  auto result = FileIndexer::index({mirror + "/repo"}, ExcludeMatcher({".git"}), 100, [] { return false; }, &servers);
  EXPECT_EQ(relatives(result.files), (std::set<std::string>{"file.txt", "ignored.txt", ".gitignore"}));
  EXPECT_TRUE(server->commands.empty());
  // Without servers the same folder is a plain repository, listed by git.
  auto local = indexAll({mirror + "/repo"}, ExcludeMatcher({".git"}));
  EXPECT_EQ(relatives(local.files), (std::set<std::string>{"file.txt", ".gitignore"}));
}

}  // namespace
}  // namespace file_index_test
}  // namespace vesk
