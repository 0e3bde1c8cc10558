#include "VeskCore/agents/turn_snapshots.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "VeskCore/core/shell_quote.h"
#include "snapshot_fixture.h"
#include "support/failing_file_calls.h"
#include "support/hostile_index.h"

namespace vesk {
namespace turn_snapshots_test {
namespace {

namespace fs = std::filesystem;
using test::SnapshotTest;

TEST(TurnSnapshotNames, StoreNames) {
  const std::string name = TurnSnapshots::storeName("/Users/me/repo");
  EXPECT_EQ(name.size(), 20u);
  EXPECT_TRUE(TurnSnapshots::isStoreName(name));
  EXPECT_NE(TurnSnapshots::storeName("/Users/me/repo/"), name);
  // The first 10 bytes of SHA-256("abc").
  EXPECT_EQ(TurnSnapshots::storeName("abc"), "ba7816bf8f01cfea4141");
  EXPECT_FALSE(TurnSnapshots::isStoreName("BA7816BF8F01CFEA4141"));
  EXPECT_FALSE(TurnSnapshots::isStoreName("ba7816bf8f01cfea414"));
  TurnSnapshots snapshots("/tmp/stores");
  EXPECT_EQ(snapshots.storeDirectory("abc"), "/tmp/stores/ba7816bf8f01cfea4141");
}

TEST(TurnSnapshotNames, Placeholder) {
  EXPECT_EQ(TurnSnapshots::placeholder(5'242'881, 1'700'000'000, 5),
            "vesk-snapshot-placeholder: larger than 5 MB, so not copied\nsize 5242881\nmodified 1700000000.5\n");
}

// Everything a snapshot does leaves the repository as it was, byte for byte:
// index, refs, objects and work tree, and their times.
TEST_F(SnapshotTest, SnapshotsFollowTheFilesAndNeverTouchTheRepository) {
  const std::string root = repository();
  fx.write(fx / "repo/.gitignore", "ignored.log\n");
  fx.write(fx / "repo/staged.txt", "staged\n");
  fx.git(root, {"add", "staged.txt"});
  fx.write(fx / "repo/a.txt", "two\n");
  fx.write(fx / "repo/new/untracked.txt", "new\n");
  fx.write(fx / "repo/ignored.log", "noise\n");
  fx.sparseFile(fx / "repo/big.bin", TurnSnapshots::largestFile + 1);
  const auto before = test::folderPicture(root);

  auto first = snapshots.snapshot(root);
  ASSERT_TRUE(first);
  EXPECT_EQ(snapshots.snapshot(root), first);  // an unchanged folder gives the same tree
  auto files = entries(root, *first);
  EXPECT_TRUE(files.contains("staged.txt"));
  EXPECT_TRUE(files.contains("new/untracked.txt"));
  EXPECT_TRUE(files.contains(".gitignore"));
  EXPECT_FALSE(files.contains("ignored.log"));
  EXPECT_EQ(content(root, *first, "a.txt"), "two\n");
  EXPECT_TRUE(content(root, *first, "big.bin").starts_with(std::string(TurnSnapshots::placeholderLine) + "\n"));
  EXPECT_EQ(test::changedEntries(before, test::folderPicture(root)), std::vector<std::string>{});

  fx.write(fx / "repo/a.txt", "three\n");
  const auto edited = test::folderPicture(root);
  auto second = snapshots.snapshot(root);
  ASSERT_TRUE(second);
  EXPECT_NE(second, first);
  EXPECT_EQ(content(root, *second, "a.txt"), "three\n");
  EXPECT_EQ(test::changedEntries(edited, test::folderPicture(root)), std::vector<std::string>{});

  // The store holds its own index and objects; the repository's are only read.
  const fs::path store = snapshots.storeDirectory(root);
  EXPECT_TRUE(fs::is_regular_file(store / "index"));
  EXPECT_TRUE(fs::is_directory(store / "objects"));
  EXPECT_FALSE(fs::exists(store / "placeholders"));

  EXPECT_EQ(snapshots.snapshotAll({root, root, (fx / "nowhere").string()}),
            (std::map<std::string, std::string>{{root, *second}}));
}

// A snapshot of an unchanged tree takes nothing in: every kind of change must
// be seen, one after another, each within the same second as the last.
TEST_F(SnapshotTest, EveryKindOfChangeIsSeen) {
  const std::string root = repository();
  fx.write(fx / "repo/.gitignore", "*.log\n");
  fx.write(fx / "repo/sub/kept.txt", "kept\n");
  fs::create_symlink("a.txt", fx / "repo/link");
  std::string last = snapshots.snapshot(root).value_or("");
  ASSERT_FALSE(last.empty());
  struct Step {
    const char* name;
    std::function<void()> change;
    bool changesTree;
  } steps[] = {
      {"same size, same second", [&] { fx.write(fx / "repo/a.txt", "two\n"); }, true},
      {"a new file in a known folder", [&] { fx.write(fx / "repo/sub/added.txt", "x"); }, true},
      {"a new file deep in new folders", [&] { fx.write(fx / "repo/n1/n2/n3/deep.txt", "x"); }, true},
      {"an ignored file", [&] { fx.write(fx / "repo/sub/noise.log", "x"); }, false},
      {"a new untracked file deleted", [&] { fs::remove(fx / "repo/sub/added.txt"); }, true},
      {"an executable bit", [&] { fs::permissions(fx / "repo/sub/kept.txt", fs::perms::owner_exec, fs::perm_options::add); }, true},
      {"a link become a file", [&] { fs::remove(fx / "repo/link"); fx.write(fx / "repo/link", "a.txt"); }, true},
      {"a tracked file deleted", [&] { fs::remove(fx / "repo/a.txt"); }, true},
      {"nothing", [] {}, false},
  };
  for (const auto& step : steps) {
    step.change();
    auto tree = snapshots.snapshot(root);
    ASSERT_TRUE(tree) << step.name;
    EXPECT_EQ(*tree != last, step.changesTree) << step.name;
    last = *tree;
  }
  auto files = entries(root, last);
  EXPECT_TRUE(files.contains("n1/n2/n3/deep.txt"));
  EXPECT_FALSE(files.contains("sub/added.txt"));
  EXPECT_FALSE(files.contains("sub/noise.log"));
  EXPECT_FALSE(files.contains("a.txt"));
  EXPECT_TRUE(files["sub/kept.txt"].starts_with("100755"));
  EXPECT_TRUE(files["link"].starts_with("100644"));
}

// The snapshot takes in only what status listed; each change, however
// shaped, gives the tree `git add -A` makes from the same index.
TEST_F(SnapshotTest, EachChangeGivesTheTreeGitAddGives) {
  const std::string root = repository();
  const fs::path repo = root;
  fx.write(repo / ".gitignore", "*.log\nkept.log\n");
  fx.write(repo / "file.txt", "file\n");
  fx.write(repo / "folder/inner.txt", "inner\n");
  fx.write(repo / "folder/deep/more.txt", "more\n");
  fx.write(repo / "plain.txt", "plain\n");
  fx.write(repo / "mode.sh", "echo\n");
  fx.write(repo / "doomed.txt", "doomed\n");
  fs::create_symlink("plain.txt", repo / "link");
  fx.repository("repo/module");
  fx.write(repo / "module/m.txt", "m\n");
  fx.commit(repo / "module");  // a repository of its own inside: committed as a gitlink
  fx.commit(repo);
  fx.write(repo / "kept.log", "tracked though ignored\n");
  fx.git(repo, {"add", "-f", "kept.log"});
  fx.commit(repo);
  ASSERT_TRUE(snapshots.snapshot(root));

  const fs::path storeIndex = fs::path(snapshots.storeDirectory(root)) / "index";
  // The snapshot of `folder` after `change`, beside what git add makes of a
  // copy of `index` taken before it.
  const fs::path scratch = fx / "scratch-index";
  const auto expectAsGitAdd = [&](const std::string& folder, const fs::path& index, const std::function<void()>& change) {
    fs::copy_file(index, scratch, fs::copy_options::overwrite_existing);
    change();
    auto tree = snapshots.snapshot(folder);
    ASSERT_TRUE(tree);
    Git::Environment env = storeEnvironment(snapshots, folder);
    env["GIT_INDEX_FILE"] = scratch.string();
    (void)test::gitStatus(folder, {"add", "-A", "--ignore-errors", "--", "."}, env);
    EXPECT_EQ(*tree, test::git(folder, {"write-tree"}, env).substr(0, tree->size()));
  };
  struct Step {
    const char* name;
    std::function<void()> change;
  } steps[] = {
      {"an edit", [&] { fx.write(repo / "plain.txt", "PLAIN\n"); }},
      {"a file become a folder", [&] { fs::remove(repo / "file.txt"); fx.write(repo / "file.txt/now.txt", "x"); }},
      {"a folder become a file", [&] { fs::remove_all(repo / "folder/deep"); fx.write(repo / "folder/deep", "x"); }},
      {"a folder become a link to another, its files now beyond it",
       [&] {
         fs::remove_all(repo / "folder");
         fx.write(repo / "elsewhere/inner.txt", "not the folder's\n");
         fs::create_symlink("elsewhere", repo / "folder");
       }},
      {"a file become a link", [&] { fs::remove(repo / "plain.txt"); fs::create_symlink("mode.sh", repo / "plain.txt"); }},
      {"a link become a file", [&] { fs::remove(repo / "link"); fx.write(repo / "link", "plain.txt"); }},
      {"an executable bit", [&] { fs::permissions(repo / "mode.sh", fs::perms::owner_exec, fs::perm_options::add); }},
      {"a tracked file the ignore rules match", [&] { fx.write(repo / "kept.log", "edited\n"); }},
      {"a deletion", [&] { fs::remove(repo / "doomed.txt"); }},
      {"names git reads as options, pathspecs or globs",
       [&] {
         for (const char* name : {"-n", "--", "--add", ":(exclude)plain.txt", "*", "[ab]", "a b", "back\\slash"}) {
           fx.write(repo / "odd" / name, name);
           fx.write(repo / name, name);
         }
       }},
      {"names with a newline, a tab and quotes", [&] { fx.write(repo / "new/we\nird\t\"name'", "x"); }},
      {"an ignored file beside a new one", [&] { fx.write(repo / "new/noise.log", "x"); fx.write(repo / "new/kept.txt", "x"); }},
      {"the inner repository moved on",
       [&] {
         fx.write(repo / "module/m.txt", "m2\n");
         fx.commit(repo / "module");
       }},
      {"an untracked repository inside, with and without a commit",
       [&] {
         fx.write(repo / "nested/n.txt", "n\n");
         fx.commit(fx.repository("repo/nested"));
         fx.repository("repo/empty-nested");
         fx.write(repo / "empty-nested/e.txt", "e\n");
       }},
      {"a file no one may read", [&] {
         fx.write(repo / "closed.txt", "closed\n");
         fs::permissions(repo / "closed.txt", fs::perms::none);
       }},
      {"more files than one command line takes",
       [&] {
         for (int i = 0; i < static_cast<int>(TurnSnapshots::mostUpdated) + 10; ++i) {
           fx.write(repo / "many" / std::to_string(i / 100) / std::to_string(i), std::to_string(i));
         }
       }},
      {"nothing", [] {}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    expectAsGitAdd(root, storeIndex, step.change);
  }
  fs::permissions(repo / "closed.txt", fs::perms::owner_all);

  // A folder inside the repository: its own files only, as git add there takes them.
  const std::string inner = (repo / "odd").string();
  fx.write(repo / "plain-again.txt", "outside the folder\n");
  ASSERT_TRUE(snapshots.snapshot(inner));
  expectAsGitAdd(inner, fs::path(snapshots.storeDirectory(inner)) / "index", [&] {
    fx.write(repo / "odd/-n", "edited inside\n");
    fx.write(repo / "odd/new inside.txt", "new inside\n");
    fx.write(repo / "plain-again.txt", "edited outside\n");
    fx.write(repo / "new outside.txt", "new outside\n");
  });

  // A merge stopped on conflicts: every stage of its paths resolved as git add resolves them.
  const std::string conflicted = fx.conflicted().string();
  expectAsGitAdd(conflicted, fs::path(conflicted) / ".git/index", [] {});
}

TEST_F(SnapshotTest, TheFirstSnapshotStartsFromTheRepositorysIndex) {
  const std::string root = repository();
  fx.write(fx / "repo/a.txt", "changed\n");
  fx.git(root, {"add", "a.txt"});
  auto staged = fx.git(root, {"write-tree"});
  staged.pop_back();
  EXPECT_EQ(snapshots.snapshot(root), staged);
}

// An edit in the very second the repository's index recorded the file keeps
// its size and times; git still sees it because the entry is not older than
// the index. The store's copy of that index must keep the index's time too.
TEST_F(SnapshotTest, AnEditInTheSecondTheIndexWasWrittenIsSeen) {
  const std::string root = repository();
  const fs::path file = fx / "repo/a.txt";
  const fs::path index = fx / "repo/.git/index";
  auto setTime = [](const fs::path& path, std::time_t seconds) {
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
  };
  const std::time_t then = std::time(nullptr) - 30;
  setTime(file, then);
  fx.git(root, {"update-index", "--refresh"});
  setTime(index, then);  // as if the index was written in that second

  fx.write(file, "two\n");  // same size
  setTime(file, then);
  ASSERT_EQ(fx.git(root, {"--no-optional-locks", "status", "--porcelain"}), " M a.txt\n");  // git sees it
  auto tree = snapshots.snapshot(root);
  ASSERT_TRUE(tree);
  EXPECT_EQ(content(root, *tree, "a.txt"), "two\n");
}

TEST_F(SnapshotTest, FilesOverTheLimitArePlaceholders) {
  const std::string root = repository();
  const std::int64_t limit = TurnSnapshots::largestFile;
  fx.sparseFile(fx / "repo/exact.bin", limit);
  fx.sparseFile(fx / "repo/over.bin", limit + 1);
  fs::create_symlink("over.bin", fx / "repo/link.bin");
  auto tree = snapshots.snapshot(root);
  ASSERT_TRUE(tree);

  auto files = entries(root, *tree);
  EXPECT_EQ(inStore(root, {"cat-file", "-s", *tree + ":exact.bin"}), std::to_string(limit) + "\n");
  EXPECT_TRUE(files["link.bin"].starts_with("120000 blob"));  // a link is taken as a link
  EXPECT_EQ(content(root, *tree, "link.bin"), "over.bin");
  EXPECT_TRUE(files["over.bin"].starts_with("100644 blob"));
  struct stat st {};
  ASSERT_EQ(::lstat((fx / "repo/over.bin").c_str(), &st), 0);
  EXPECT_EQ(content(root, *tree, "over.bin"),
            TurnSnapshots::placeholder(limit + 1, st.st_mtim.tv_sec, st.st_mtim.tv_nsec));

  // A new size is a new placeholder; an unchanged large file the same one.
  EXPECT_EQ(snapshots.snapshot(root), tree);
  fx.sparseFile(fx / "repo/over.bin", limit + 2);
  auto grown = snapshots.snapshot(root);
  ASSERT_TRUE(grown);
  EXPECT_NE(grown, tree);
  EXPECT_NE(content(root, *grown, "over.bin").find("\nsize 5242882\n"), std::string::npos);

  // Shrunk below the limit, it is taken whole again.
  fx.write(fx / "repo/over.bin", "small now\n");
  EXPECT_EQ(content(root, *snapshots.snapshot(root), "over.bin"), "small now\n");
}

// Counts the times any process opens one file while it lives.
class OpenWatch {
 public:
  explicit OpenWatch(const fs::path& file) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    EXPECT_GE(fd_, 0);
    EXPECT_GE(::inotify_add_watch(fd_, file.c_str(), IN_OPEN), 0) << file;
  }
  ~OpenWatch() { ::close(fd_); }
  OpenWatch(const OpenWatch&) = delete;
  OpenWatch& operator=(const OpenWatch&) = delete;

  // The opens since the last call.
  int opens() {
    int count = 0;
    alignas(inotify_event) char buffer[4096];
    for (ssize_t n; (n = ::read(fd_, buffer, sizeof buffer)) > 0;) {
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if (event->mask & IN_OPEN) ++count;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return count;
  }

 private:
  int fd_;
};

// A large file left out is never read again, by git or anyone: later
// snapshots see its changes from its size and time alone. (Git would
// otherwise rehash all of it on every snapshot, for a placeholder entry
// that records neither.)
TEST_F(SnapshotTest, ALargeFileIsNeverReadAgain) {
  const std::string root = repository();
  const fs::path big = fx / "repo/big.bin";
  const std::int64_t size = TurnSnapshots::largestFile * 3;
  fx.sparseFile(big, size);
  // A name that looks like an option, with a comma, a space and a line feed.
  const std::string odd = "-x,y z\n.bin";
  fx.sparseFile(fx / "repo" / odd, size);
  auto first = snapshots.snapshot(root);
  ASSERT_TRUE(first);
  EXPECT_TRUE(content(root, *first, odd).starts_with(TurnSnapshots::placeholderLine));
  OpenWatch watch(big);
  OpenWatch oddWatch(fx / "repo" / odd);

  EXPECT_EQ(snapshots.snapshot(root), first);
  fx.write(fx / "repo/a.txt", "two\n");
  auto second = snapshots.snapshot(root);
  ASSERT_TRUE(second);
  EXPECT_NE(second, first);
  EXPECT_EQ(content(root, *second, "big.bin"), content(root, *first, "big.bin"));
  EXPECT_EQ(watch.opens(), 0);
  EXPECT_EQ(oddWatch.opens(), 0);
  fs::remove(fx / "repo" / odd);
  auto oddGone = snapshots.snapshot(root);
  ASSERT_TRUE(oddGone);
  EXPECT_FALSE(entries(root, *oddGone).contains(odd));

  // Grown, it gets a new placeholder, still unread.
  fx.sparseFile(big, size + 1);
  watch.opens();
  auto grown = snapshots.snapshot(root);
  ASSERT_TRUE(grown);
  EXPECT_NE(content(root, *grown, "big.bin").find("\nsize " + std::to_string(size + 1) + "\n"), std::string::npos);
  EXPECT_EQ(snapshots.snapshot(root), grown);
  EXPECT_EQ(watch.opens(), 0);

  // Gone, it is gone from the snapshot; back as a link, a link.
  fs::remove(big);
  auto gone = snapshots.snapshot(root);
  ASSERT_TRUE(gone);
  EXPECT_FALSE(entries(root, *gone).contains("big.bin"));
  fs::create_symlink("a.txt", big);
  auto linked = snapshots.snapshot(root);
  ASSERT_TRUE(linked);
  EXPECT_TRUE(entries(root, *linked)["big.bin"].starts_with("120000 blob"));
}

// Entries the store's index marks unchanged are checked by the snapshot
// itself. Without the store's list of them (lost, damaged, or a fresh index
// copied from a repository whose own index marks files unchanged) every
// mark is looked at again, never trusted.
TEST_F(SnapshotTest, MarksWithoutAListAreLookedAtAgain) {
  const std::string root = repository();
  fx.git(root, {"update-index", "--assume-unchanged", "a.txt"});
  fx.write(fx / "repo/a.txt", "edited behind the mark\n");
  auto first = snapshots.snapshot(root);
  ASSERT_TRUE(first);
  EXPECT_EQ(content(root, *first, "a.txt"), "edited behind the mark\n");

  const fs::path big = fx / "repo/big.bin";
  const fs::path list = fs::path(snapshots.storeDirectory(root)) / TurnSnapshots::leftOutList;
  const std::int64_t size = TurnSnapshots::largestFile + 1;
  fx.sparseFile(big, size);
  ASSERT_TRUE(snapshots.snapshot(root));
  ASSERT_TRUE(fs::exists(list));
  const std::function<void()> losses[] = {
      [&] { fs::remove(list); },
      [&] { fx.write(list, "12 not a list"); },
      [&] { fx.write(list, std::string("1 2 3 x\0", 8) + "4 5"); },  // cut short
  };
  std::int64_t grown = size;
  for (const auto& lose : losses) {
    lose();
    fx.sparseFile(big, ++grown);
    auto tree = snapshots.snapshot(root);
    ASSERT_TRUE(tree);
    EXPECT_NE(content(root, *tree, "big.bin").find("\nsize " + std::to_string(grown) + "\n"), std::string::npos)
        << grown;
    EXPECT_EQ(snapshots.snapshot(root), tree);
  }
}

// Snapshots take the bytes as they are: no filter of the repository's runs
// (a large-file extension's keeps its objects in .git), however its driver
// is named, and a required one does not stop the file from being taken.
TEST_F(SnapshotTest, TheRepositorysFiltersNeverRun) {
  const std::string root = repository();
  fx.git(root, {"config", "filter.keep.clean", "tee -a .git/clean-ran"});
  fx.git(root, {"config", "filter.keep.required", "true"});
  fx.git(root, {"config", "filter.a.b=c.clean", "tee -a .git/dotted-ran"});
  fx.git(root, {"config", "filter.lfs.process", "sh -c 'echo started >> .git/process-ran; exit 1'"});
  fx.git(root, {"config", "filter.lfs.required", "true"});
  fx.write(fx / "repo/.gitattributes", "*.keep filter=keep\n*.dot filter=a.b=c\n*.big filter=lfs\n");
  fx.write(fx / "repo/a.keep", "kept bytes\n");
  fx.write(fx / "repo/b.dot", "dotted bytes\n");
  fx.write(fx / "repo/c.big", "large bytes\n");
  const auto before = test::folderPicture(root);

  auto tree = snapshots.snapshot(root);
  ASSERT_TRUE(tree);
  EXPECT_EQ(content(root, *tree, "a.keep"), "kept bytes\n");
  EXPECT_EQ(content(root, *tree, "b.dot"), "dotted bytes\n");
  EXPECT_EQ(content(root, *tree, "c.big"), "large bytes\n");
  // Edited in the second of the last snapshot, so status compares bytes.
  fx.write(fx / "repo/a.keep", "KEPT BYTES\n");
  auto edited = snapshots.snapshot(root);
  ASSERT_TRUE(edited);
  EXPECT_EQ(content(root, *edited, "a.keep"), "KEPT BYTES\n");
  auto after = test::folderPicture(root);
  after.erase("a.keep");
  auto expected = before;
  expected.erase("a.keep");
  EXPECT_EQ(test::changedEntries(expected, after), std::vector<std::string>{});
}

TEST_F(SnapshotTest, AtMost500FilesArePlaceholders) {
  const std::string root = repository();
  for (int i = 0; i < 501; ++i) fx.sparseFile(fx / "repo/large" / std::to_string(i), TurnSnapshots::largestFile + 1);
  auto tree = snapshots.snapshot(root);
  ASSERT_TRUE(tree);
  int placeholders = 0, whole = 0;
  std::string sizes = inStore(root, {"ls-tree", "-r", "-l", *tree, "large/"});
  for (std::size_t at = 0; at < sizes.size();) {
    std::size_t end = sizes.find('\n', at);
    std::string line = sizes.substr(at, end - at);
    at = end + 1;
    if (line.find(" " + std::to_string(TurnSnapshots::largestFile + 1) + "\t") != std::string::npos) {
      ++whole;
    } else {
      ++placeholders;
    }
  }
  EXPECT_EQ(placeholders, 500);
  EXPECT_EQ(whole, 1);
}

TEST_F(SnapshotTest, AStaleIndexLockDoesNotStopASnapshot) {
  const std::string root = repository();
  auto first = snapshots.snapshot(root);
  ASSERT_TRUE(first);
  fx.write(fs::path(snapshots.storeDirectory(root)) / "index.lock", "left by a killed git");
  fx.write(fx / "repo/a.txt", "after the crash\n");
  auto second = snapshots.snapshot(root);
  ASSERT_TRUE(second);
  EXPECT_EQ(content(root, *second, "a.txt"), "after the crash\n");
}

TEST_F(SnapshotTest, AFolderOutsideARepositoryGivesNothing) {
  fs::create_directories(fx / "plain");
  const std::string root = (fx / "plain").string();
  EXPECT_FALSE(snapshots.snapshot(root));
  // The store was made before git was asked.
  EXPECT_TRUE(fs::is_directory(fs::path(snapshots.storeDirectory(root)) / "objects"));
}

// A run stopped at its limit leaves the index of the last snapshot: taking
// that for now would hide what changed.
TEST_F(SnapshotTest, AnAddThatRunsOutOfTimeGivesNoSnapshot) {
  const std::string root = repository();
  auto first = snapshots.snapshot(root);
  ASSERT_TRUE(first);
  // 500 MB in files just small enough to go in whole: more than git hashes in half a second.
  for (int i = 0; i < 100; ++i) fx.sparseFile(fx / "repo/bulk" / std::to_string(i), TurnSnapshots::largestFile);
  fx.write(fx / "repo/new.txt", "waits\n");
  TurnSnapshots hurried(stores, {.limits = {.working = 0.5}});
  EXPECT_FALSE(hurried.snapshot(root));

  // The next snapshot in time is whole again.
  fs::remove_all(fx / "repo/bulk");
  auto later = snapshots.snapshot(root);
  ASSERT_TRUE(later);
  EXPECT_EQ(content(root, *later, "new.txt"), "waits\n");
}

// The store's index can name a blob that only the repository had, until the
// repository's own gc pruned it: the next snapshot starts again from the
// repository's index instead of failing for good.
TEST_F(SnapshotTest, ABlobPrunedByTheRepositoryIsTakenAgain) {
  const std::string root = repository();
  fx.write(fx / "repo/b.txt", "only staged\n");
  // Older than the indexes: git trusts its entry and never reads the file again.
  fs::last_write_time(fx / "repo/b.txt", fs::file_time_type::clock::now() - std::chrono::hours(1));
  fx.git(root, {"add", "b.txt"});
  auto first = snapshots.snapshot(root);
  ASSERT_TRUE(first);
  fx.git(root, {"reset", "-q"});
  fx.git(root, {"prune", "--expire=now"});
  ASSERT_NE(test::gitStatus(root, {"cat-file", "-e", "--end-of-options", *first + ":b.txt"},
                            storeEnvironment(snapshots, root)),
            0);

  fx.write(fx / "repo/a.txt", "edited\n");
  auto second = snapshots.snapshot(root);
  ASSERT_TRUE(second);
  EXPECT_EQ(content(root, *second, "b.txt"), "only staged\n");
  EXPECT_EQ(content(root, *second, "a.txt"), "edited\n");
  EXPECT_EQ(snapshots.snapshot(root), second);
}

// The temporaries of a store's own files, which the next snapshot sweeps.
std::vector<std::string> temporariesIn(const fs::path& store) {
  std::vector<std::string> found;
  std::error_code error;
  for (fs::directory_iterator it(store, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(".") && name.ends_with(".tmp")) found.push_back(name);
  }
  return found;
}

// A full disk, a failed flush or rename, or a kill, at any step of a
// folder's first snapshot: the store never keeps half an index (which no
// later snapshot could read), so the snapshot is right or absent, and every
// later one is right.
TEST_F(SnapshotTest, AFailedStepOfTheFirstSnapshotLeavesNoHalfIndex) {
  const std::string root = repository();
  fx.write(fx / "repo/b.txt", "two\n");
  const auto expected = TurnSnapshots(fx / "reference").snapshot(root);
  ASSERT_TRUE(expected);
  for (auto kind : test::FailingFileCalls::kinds) {
    test::FailingFileCalls counting;
    ASSERT_TRUE(TurnSnapshots(fx / ("counted-" + test::FailingFileCalls::nameOf(kind)), {.calls = &counting}).snapshot(root));
    for (int nth = 1; nth <= counting.count(kind); ++nth) {
      const std::string name = test::FailingFileCalls::nameOf(kind) + "-" + std::to_string(nth);
      SCOPED_TRACE(name);
      const fs::path folder = fx / ("stores-" + name);
      test::FailingFileCalls failing({kind, nth});
      auto first = TurnSnapshots(folder, {.calls = &failing}).snapshot(root);
      ASSERT_TRUE(failing.fired());
      if (first) {
        EXPECT_EQ(*first, *expected);
      }

      TurnSnapshots later(folder);
      fx.write(fx / "repo/a.txt", "after " + name + "\n");
      auto next = later.snapshot(root);
      ASSERT_TRUE(next);
      const auto blob = [&](const std::string& path) {
        return test::git(root, {"cat-file", "blob", *next + ":" + path}, storeEnvironment(later, root));
      };
      EXPECT_EQ(blob("a.txt"), "after " + name + "\n");
      EXPECT_EQ(blob("b.txt"), "two\n");
      EXPECT_EQ(temporariesIn(later.storeDirectory(root)), std::vector<std::string>{});
      fx.write(fx / "repo/a.txt", "one\n");
    }
  }
}

// A store index that does not read (cut short by a full disk in an older
// copy, or by the disk itself) is the store's own failure: the snapshot
// starts again from the repository's index rather than failing for good.
TEST_F(SnapshotTest, AStoreIndexThatDoesNotReadIsStartedAgain) {
  const std::string root = repository();
  ASSERT_TRUE(snapshots.snapshot(root));
  const fs::path index = fs::path(snapshots.storeDirectory(root)) / "index";
  const std::string whole = test::readFile(index);
  ASSERT_GT(whole.size(), 40u);
  for (const std::size_t kept : {std::size_t{0}, std::size_t{12}, whole.size() / 2, whole.size() - 1}) {
    SCOPED_TRACE(kept);
    fx.write(index, whole.substr(0, kept));
    fx.write(fx / "repo/a.txt", "cut to " + std::to_string(kept) + "\n");
    auto tree = snapshots.snapshot(root);
    ASSERT_TRUE(tree);
    EXPECT_EQ(content(root, *tree, "a.txt"), "cut to " + std::to_string(kept) + "\n");
  }
}

// Fails every write to a placeholder of the store, as a full disk would.
class PlaceholdersUnwritable : public FileCalls {
 public:
  int open(const char* path, int flags, mode_t mode) const override {
    const int fd = FileCalls::open(path, flags, mode);
    if (fd >= 0 && std::string_view(path).find("/placeholders/") != std::string_view::npos) {
      std::lock_guard guard(lock_);
      placeholders_.insert(fd);
    }
    return fd;
  }
  ssize_t write(int fd, const void* bytes, std::size_t count) const override {
    {
      std::lock_guard guard(lock_);
      if (placeholders_.erase(fd) > 0) {
        ++failed_;
        errno = ENOSPC;
        return -1;
      }
    }
    return FileCalls::write(fd, bytes, count);
  }
  int failed() const { return failed_; }

 private:
  mutable std::mutex lock_;
  mutable std::set<int> placeholders_;
  mutable int failed_ = 0;
};

// A placeholder that could not be written is never taken in as the large
// file's content: the file goes in whole, or the snapshot is absent, and
// later snapshots hold it too.
TEST_F(SnapshotTest, APlaceholderThatCannotBeWrittenIsNeverTakenForTheFile) {
  const std::string root = repository();
  const std::int64_t size = TurnSnapshots::largestFile + 1;
  fx.sparseFile(fx / "repo/big.bin", size);
  const auto held = [&](const std::string& tree) {
    const std::string stored = inStore(root, {"cat-file", "-s", tree + ":big.bin"});
    if (stored == std::to_string(size) + "\n") return true;
    struct stat st {};
    ::lstat((fx / "repo/big.bin").c_str(), &st);
    return content(root, tree, "big.bin") == TurnSnapshots::placeholder(size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  };
  PlaceholdersUnwritable full;
  auto first = TurnSnapshots(stores, {.calls = &full}).snapshot(root);
  EXPECT_GT(full.failed(), 0);
  if (first) {
    EXPECT_TRUE(held(*first));
  }
  fx.write(fx / "repo/a.txt", "later\n");
  auto later = snapshots.snapshot(root);
  ASSERT_TRUE(later);
  EXPECT_TRUE(held(*later));
  EXPECT_EQ(content(root, *later, "a.txt"), "later\n");
}

TEST_F(SnapshotTest, ASha256RepositoryHasSha256Trees) {
  auto repo = fx / "sha256";
  fs::create_directories(repo);
  test::git(repo, {"init", "-q", "--object-format=sha256", "-b", "main"});
  fx.write(repo / "a.txt", "one\n");
  auto tree = snapshots.snapshot(repo.string());
  ASSERT_TRUE(tree);
  EXPECT_EQ(tree->size(), 64u);
}

class ServerSnapshotTest : public SnapshotTest {
 protected:
  void SetUp() override {
    server = servers.add("host");
    server->respond = test::runHere;
    test::installServerProgram(fx / "base");
  }

  // The mirror path of a folder of this machine, which plays the server.
  std::string mirrored(const fs::path& serverPath) const { return server->map().local(serverPath.string()); }

  test::FakeServers servers{(fx / "mirror").string()};
  std::shared_ptr<test::RecordingServer> server;
  TurnSnapshots remote{stores, {.servers = &servers}};
};

TEST_F(ServerSnapshotTest, AServerFolderKeepsItsStoreOnTheServer) {
  const std::string serverRepo = repository("served");
  const std::string root = mirrored(serverRepo);
  server->base = (fx / "base").string();
  const fs::path storeOnServer = fx / "base/snapshots" / TurnSnapshots::storeName(root);
  EXPECT_EQ(remote.storeDirectory(root), mirrored(storeOnServer));
  const auto before = test::folderPicture(serverRepo);

  auto first = remote.snapshot(root);
  ASSERT_TRUE(first);
  EXPECT_TRUE(fs::is_regular_file(storeOnServer / "index"));
  EXPECT_FALSE(fs::exists(stores));
  EXPECT_EQ(test::changedEntries(before, test::folderPicture(serverRepo)), std::vector<std::string>{});
  fx.write(fs::path(serverRepo) / "a.txt", "on the server\n");
  const auto edited = test::folderPicture(serverRepo);
  auto second = remote.snapshot(root);
  ASSERT_TRUE(second);
  EXPECT_NE(first, second);
  EXPECT_EQ(remote.changes(root, *first, *second),
            (std::vector<ChangedFile>{{root + "/a.txt", root, "a.txt", ChangeStatus::modified, std::nullopt}}));

  // One command takes the snapshot, under the store's lock on the server,
  // with every path quoted.
  const std::string s = ShellQuote::quote(storeOnServer.string());
  const std::string locked = "mkdir -p " + s + "/objects && exec " +
                             ShellQuote::quote((fx / "base/bin/vesk-remote").string()) + " locked " +
                             ShellQuote::quote(storeOnServer.string() + ".lock") + " 120 sh -c ";
  EXPECT_NE(std::find_if(server->commands.begin(), server->commands.end(),
                         [&](const std::string& c) { return c.starts_with(locked); }),
            server->commands.end())
      << locked << "\n" << ::testing::PrintToString(server->commands);
  EXPECT_EQ(test::changedEntries(edited, test::folderPicture(serverRepo)), std::vector<std::string>{});

  // A server's runner has no output limit: a blob's size is asked first.
  AgentTurn turn{"t", "w", "i", "title", std::nullopt, {}, AgentTurn::Clock::now(), {{root, *first}}, {{root, *second}}};
  server->commands.clear();
  EXPECT_EQ(remote.versions(root + "/a.txt", turn), (FileVersions{"one\n", "on the server\n"}));
  auto ran = [&](const std::string& words) {
    return std::find_if(server->commands.begin(), server->commands.end(),
                        [&](const std::string& c) { return c.find(words) != std::string::npos; });
  };
  EXPECT_LT(ran(" cat-file -s --end-of-options " + *second), ran(" cat-file --end-of-options blob " + *second));

  // Upkeep is for local stores only.
  EXPECT_EQ(remote.looseSize(root), 0);
  EXPECT_FALSE(remote.prune(root, {}, "now"));
}

// On the server as here: a copy of the person's index that names
// "../secret/key" is no start, and the store there keeps no byte of the file.
TEST_F(ServerSnapshotTest, AServerIndexNamingAPathOutsideIsNoStart) {
  const std::string serverRepo = repository("served");
  const std::string root = mirrored(serverRepo);
  server->base = (fx / "base").string();
  fx.write(fx / "secret/key", "PRIVATE KEY BYTES\n");
  test::stageRefusedPath(serverRepo, "../secret/key", "staged\n");
  fx.write(fs::path(serverRepo) / "a.txt", "changed\n");
  const auto tree = remote.snapshot(root);
  ASSERT_TRUE(tree);
  const fs::path storeOnServer = fx / "base/snapshots" / TurnSnapshots::storeName(root);
  const std::map<std::string, std::string> env{{"GIT_INDEX_FILE", (storeOnServer / "index").string()},
                                               {"GIT_OBJECT_DIRECTORY", (storeOnServer / "objects").string()},
                                               {"GIT_ALTERNATE_OBJECT_DIRECTORIES", serverRepo + "/.git/objects"}};
  EXPECT_EQ(test::git(serverRepo, {"ls-tree", "-r", "--name-only", *tree}, env), "a.txt\n");
  EXPECT_EQ(test::git(serverRepo, {"cat-file", "--batch-all-objects", "--batch"}, env).find("PRIVATE"),
            std::string::npos);
}

// A server's run stopped at its limit answers 124 (as timeout(1) does): the
// tree of the index as the last snapshot left it is no picture of now.
TEST_F(ServerSnapshotTest, AGitRunOutOfTimeOnTheServerGivesNoSnapshot) {
  const std::string serverRepo = repository("served");
  const std::string root = mirrored(serverRepo);
  server->base = (fx / "base").string();
  auto first = remote.snapshot(root);
  ASSERT_TRUE(first);
  fx.write(fs::path(serverRepo) / "a.txt", "changed on the server\n");
  for (const std::string words : {" add -A ", " write-tree"}) {
    SCOPED_TRACE(words);
    server->respond = [&](const std::string& command) -> std::optional<RemoteResult> {
      if (command.find(words) != std::string::npos) return RemoteResult{124, {}, "Timed out.", false};
      return test::runHere(command);
    };
    EXPECT_EQ(remote.snapshot(root), std::nullopt);
  }
  server->respond = test::runHere;
  auto later = remote.snapshot(root);
  ASSERT_TRUE(later);
  AgentTurn turn{"t", "w", "i", "title", std::nullopt, {}, AgentTurn::Clock::now(), {{root, *first}}, {{root, *later}}};
  EXPECT_EQ(remote.versions(root + "/a.txt", turn), (FileVersions{"one\n", "changed on the server\n"}));
}

// A repository's index that is a named pipe is never waited on: the
// snapshot starts from no index and answers, its store's lock free again.
TEST_F(ServerSnapshotTest, AnIndexThatIsAPipeHoldsNothingUp) {
  const std::string serverRepo = repository("served");
  const std::string root = mirrored(serverRepo);
  server->base = (fx / "base").string();
  // The server's own limit, as a connection keeps one.
  server->respond = [](const std::string& command) -> std::optional<RemoteResult> {
    test::ProgramOptions options;
    options.timeout = std::chrono::seconds(30);
    const test::ProgramResult ran = test::runProgram("/bin/sh", {"-c", command}, options);
    if (ran.timedOut) return RemoteResult{124, {}, "Timed out.", false};
    return RemoteResult{ran.exitCode, ran.out, ran.err, false};
  };
  fs::remove(fs::path(serverRepo) / ".git/index");
  ASSERT_EQ(::mkfifo((fs::path(serverRepo) / ".git/index").c_str(), 0600), 0);
  fx.write(fs::path(serverRepo) / "a.txt", "changed\n");
  auto tree = remote.snapshot(root);
  ASSERT_TRUE(tree);
  const fs::path storeOnServer = fx / "base/snapshots" / TurnSnapshots::storeName(root);
  EXPECT_EQ(test::git(serverRepo, {"cat-file", "blob", *tree + ":a.txt"},
                      {{"GIT_OBJECT_DIRECTORY", (storeOnServer / "objects").string()},
                       {"GIT_ALTERNATE_OBJECT_DIRECTORIES", serverRepo + "/.git/objects"}}),
            "changed\n");
}

TEST_F(ServerSnapshotTest, WithoutItsBaseFolderAServerStoreHasNoPlace) {
  const std::string root = mirrored(repository("served"));
  EXPECT_EQ(remote.storeDirectory(root), (stores / TurnSnapshots::storeName(root)).string());
  EXPECT_FALSE(remote.snapshot(root));
  server->respond = nullptr;  // a connection that is not ready runs nothing
  server->base = (fx / "base").string();
  EXPECT_FALSE(remote.snapshot(root));
}

// A server that runs commands from several threads here and logs which
// thread ran each.
class SharedServer : public RemoteServer, public RemoteServers {
 public:
  SharedServer(std::string mirrorRoot, std::string base)
      : map_{"host", mirrorRoot + "/host"}, mirrorRoot_(std::move(mirrorRoot)), base_(std::move(base)) {}
  const RemotePathMap& map() const override { return map_; }
  std::optional<std::string> baseDirectory() const override { return base_; }
  std::optional<std::string> programPath() const override { return base_ + "/bin/vesk-remote"; }
  std::optional<RemoteResult> run(const std::string& command, const std::optional<std::string>&, double) override {
    {
      std::lock_guard guard(mutex_);
      log.push_back(std::this_thread::get_id());
    }
    return test::runHere(command);
  }
  std::string mirrorRoot() const override { return mirrorRoot_; }
  std::shared_ptr<RemoteServer> connection(std::string_view local) const override {
    if (!local.starts_with(map_.localRoot)) return nullptr;
    return std::shared_ptr<RemoteServer>(std::shared_ptr<RemoteServer>{}, const_cast<SharedServer*>(this));
  }

  std::vector<std::thread::id> log;

 private:
  RemotePathMap map_;
  std::string mirrorRoot_, base_;
  std::mutex mutex_;
};

// Two snapshots of one server folder would take each other's index lock
// away: they run one after the other, never interleaved.
TEST_F(SnapshotTest, SnapshotsOfOneServerFolderTakeTurns) {
  const std::string serverRepo = repository("served");
  SharedServer shared((fx / "mirror").string(), (fx / "base").string());
  test::installServerProgram(fx / "base");
  TurnSnapshots remote(stores, {.servers = &shared});
  const std::string root = shared.map().local(serverRepo);
  std::vector<std::optional<std::string>> trees(4);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < trees.size(); ++i) threads.emplace_back([&, i] { trees[i] = remote.snapshot(root); });
  for (auto& t : threads) t.join();
  for (const auto& tree : trees) EXPECT_EQ(tree, trees[0]);
  ASSERT_TRUE(trees[0]);
  // Each thread's commands form one run.
  std::set<std::thread::id> finished;
  for (std::size_t i = 0; i < shared.log.size(); ++i) {
    if (i > 0 && shared.log[i] != shared.log[i - 1]) {
      EXPECT_TRUE(finished.insert(shared.log[i - 1]).second) << "interleaved at command " << i;
      EXPECT_FALSE(finished.contains(shared.log[i])) << "interleaved at command " << i;
    }
  }
}

}  // namespace
}  // namespace turn_snapshots_test
}  // namespace vesk
