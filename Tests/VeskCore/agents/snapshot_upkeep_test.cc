/*
 * Prunes and removes snapshot stores beside real git repositories and checks what git can still
 * find afterwards. A test takes snapshots of a folder to get tree ids, hands some of them to a
 * prune or removal, then reads the store's own files and asks git for the objects. Order matters:
 * the last snapshot before a prune sets the private index, and the prune keeps that index's tree
 * even when it is not named.
 */
#include <gtest/gtest.h>

#include "VeskCore/agents/turn_snapshots.h"
#include "snapshot_fixture.h"

namespace vesk {
namespace snapshot_upkeep_test {
namespace {

namespace fs = std::filesystem;
using test::SnapshotTest;

class UpkeepTest : public SnapshotTest {
 protected:
  // The helpers below use these two as a pair, so a test that moves to another repository has to
  // set both before its first snapshot.
  std::string root;
  fs::path store;
  void SetUp() override {
    root = repository();
    store = snapshots.storeDirectory(root);
  }

  // On failure the test is marked failed and goes on with an empty id, so no empty optional is
  // dereferenced.
  std::string snap() {
    auto tree = snapshots.snapshot(root);
    EXPECT_TRUE(tree);
    return tree.value_or("");
  }

  // fsck of the store as the bare repository pruning made of it.
  int fsck() {
    // GIT_DIR makes the store itself the repository, so fsck reads the HEAD, config and
    // packed-refs found there.
    Git::Environment env = storeEnvironment(snapshots, root);
    env["GIT_DIR"] = store.string();
    return test::gitStatus(store, {"fsck", "--no-dangling", "--no-progress"}, env);
  }

  // `cat-file -e` takes any object expression: `id^{tree}` asks for the tree itself, `id:b.txt`
  // also needs the tree to be readable to reach the blob.
  bool has(const std::string& object) {
    return test::gitStatus(root, {"cat-file", "-e", object}, storeEnvironment(snapshots, root)) == 0;
  }
};

TEST_F(UpkeepTest, PruningKeepsTheNamedTreesAndTheCurrentOne) {
  fx.write(fx / "repo/a.txt", "first\n");
  const std::string first = snap();
  fx.write(fx / "repo/a.txt", "second\n");
  const std::string second = snap();
  fx.write(fx / "repo/a.txt", "third\n");
  const std::string third = snap();
  fx.write(fx / "repo/b.txt", "current\n");
  const std::string current = snap();
  const auto before = test::folderPicture(root);
  // A HEAD that is already there must survive the prune, unlike config, which is rewritten.
  fx.write(store / "HEAD", "ref: refs/heads/other\n");
  EXPECT_GT(snapshots.looseSize(root), 0);

  // Ids that are not full lowercase ids of trees at hand are ignored.
  const std::string upper = [&] {
    std::string s = first;
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  }();
  // The bad ids must not make the prune fail. With "now", the tree in `second` goes although it
  // was written moments ago.
  ASSERT_TRUE(snapshots.prune(root, {first, third, upper, first.substr(0, 12), std::string(40, 'a'), "-x"}, "now"));

  EXPECT_EQ(test::readFile(store / "HEAD"), "ref: refs/heads/other\n");  // left as it was
  EXPECT_EQ(test::readFile(store / "config"),
            "[core]\n\trepositoryformatversion = 0\n\tbare = true\n[gc]\n\tauto = 0\n");
  // Refs are numbered by sorted id, not in the order given: of the three trees, the smallest id
  // becomes refs/turns/000000 and the largest 000002. The fixed "00000" prefix fits up to ten
  // refs.
  std::vector<std::string> kept{first, third, current};
  std::sort(kept.begin(), kept.end());
  std::string refs = "# pack-refs with: peeled fully-peeled sorted \n";
  for (std::size_t i = 0; i < kept.size(); ++i) refs += kept[i] + " refs/turns/00000" + std::to_string(i) + "\n";
  EXPECT_EQ(test::readFile(store / "packed-refs"), refs);

  EXPECT_TRUE(has(first + "^{tree}"));
  EXPECT_TRUE(has(third + "^{tree}"));
  EXPECT_TRUE(has(current + ":b.txt"));
  EXPECT_FALSE(has(second + "^{tree}"));
  // Nothing is loose, yet the kept trees were found above, so they now sit in a pack.
  EXPECT_EQ(snapshots.looseSize(root), 0);
  EXPECT_EQ(fsck(), 0);
  EXPECT_EQ(test::changedEntries(before, test::folderPicture(root)), std::vector<std::string>{});

  // The private index goes on serving: an unchanged folder gives the same tree.
  EXPECT_EQ(snap(), current);
  // config is written again on every prune.
  fx.write(store / "config", "[core]\n\tbare = true\n");
  // The list replaces the earlier refs and does not add to them: `first`, kept a moment ago, goes
  // now that it is not named.
  ASSERT_TRUE(snapshots.prune(root, {}, "now"));
  EXPECT_EQ(test::readFile(store / "packed-refs"),
            "# pack-refs with: peeled fully-peeled sorted \n" + current + " refs/turns/000000\n");
  EXPECT_NE(test::readFile(store / "config").find("auto = 0"), std::string::npos);
  EXPECT_FALSE(has(first + "^{tree}"));
  EXPECT_EQ(snap(), current);
  EXPECT_EQ(fsck(), 0);
}

// With no store there is nothing to prune: the answer is false, the size is 0, and neither call
// creates the directory.
TEST_F(UpkeepTest, ANeverSnapshottedRootIsNotPruned) {
  EXPECT_FALSE(snapshots.prune(root, {}, "now"));
  EXPECT_FALSE(fs::exists(store));
  EXPECT_EQ(snapshots.looseSize(root), 0);
}

// A tree that lost objects (the repository pruned what it borrowed) is
// dropped; when that tree is the private index's own, nothing is touched.
TEST_F(UpkeepTest, IncompleteTreesAreDroppedAndAnIncompleteIndexStopsThePrune) {
  fx.write(fx / "repo/borrowed.txt", "only in the repository\n");
  // A file as new as the index would be read again by git. The older time lets the staged entry
  // stand, so the blob stays in the repository and the store gets no copy.
  fs::last_write_time(fx / "repo/borrowed.txt", fs::file_time_type::clock::now() - std::chrono::hours(1));
  fx.git(root, {"add", "borrowed.txt"});
  const std::string broken = snap();
  fs::remove(fx / "repo/borrowed.txt");
  // This snapshot must come last before the prune: it leaves the private index without the file
  // whose blob is about to be lost.
  fx.write(fx / "repo/a.txt", "whole\n");
  const std::string whole = snap();
  // The reset takes the staged entry away first; while the index names the blob, `git prune` would
  // keep it.
  fx.git(root, {"reset", "-q"});
  fx.git(root, {"prune", "--expire=now"});
  ASSERT_FALSE(has(broken + ":borrowed.txt"));

  ASSERT_TRUE(snapshots.prune(root, {broken, whole}, "now"));
  EXPECT_EQ(test::readFile(store / "packed-refs"),
            "# pack-refs with: peeled fully-peeled sorted \n" + whole + " refs/turns/000000\n");
  EXPECT_EQ(fsck(), 0);

  // Now the private index itself names the lost blob.
  fx.write(fx / "repo/again.txt", "borrowed again\n");
  fs::last_write_time(fx / "repo/again.txt", fs::file_time_type::clock::now() - std::chrono::hours(1));
  fx.git(root, {"add", "again.txt"});
  // Without its own index the store starts again from the repository's, which brings in the staged
  // entry and its borrowed blob.
  fs::remove(store / "index");
  const std::string reseeded = snap();
  fx.git(root, {"reset", "-q"});
  fx.git(root, {"prune", "--expire=now"});
  const std::string refsBefore = test::readFile(store / "packed-refs");
  EXPECT_FALSE(snapshots.prune(root, {whole, reseeded}, "now"));
  EXPECT_EQ(test::readFile(store / "packed-refs"), refsBefore);
  EXPECT_TRUE(has(whole + "^{tree}"));
}

TEST_F(UpkeepTest, ASha256RepositoryGetsASha256Store) {
  auto repo = fx / "sha256";
  fs::create_directories(repo);
  test::git(repo, {"init", "-q", "--object-format=sha256", "-b", "main"});
  root = repo.string();
  store = snapshots.storeDirectory(root);
  fx.write(repo / "a.txt", "one\n");
  const std::string first = snap();
  fx.write(repo / "a.txt", "two\n");
  const std::string second = snap();
  ASSERT_EQ(first.size(), 64u);
  ASSERT_TRUE(snapshots.prune(root, {first}, "now"));
  // Git accepts the objectformat extension only with repository format version 1, hence the
  // difference from the SHA-1 config.
  EXPECT_EQ(test::readFile(store / "config"),
            "[core]\n\trepositoryformatversion = 1\n\tbare = true\n[extensions]\n\tobjectformat = sha256\n"
            "[gc]\n\tauto = 0\n");
  EXPECT_TRUE(has(first + ":a.txt"));
  EXPECT_TRUE(has(second + ":a.txt"));
  EXPECT_EQ(fsck(), 0);
}

TEST_F(UpkeepTest, RemovingStoresTouchesOnlyStores) {
  const std::string other = repository("other");
  snap();
  ASSERT_TRUE(snapshots.snapshot(other));
  fx.write(stores / "notes.txt", "the app's own file");
  fs::create_directories(stores / "ABCDEF0123456789ABCD");  // upper case: no store's name
  fs::create_directories(stores / "0123456789abcdef012");   // one short
  fs::create_directory_symlink(fx / "repo", stores / "0123456789abcdef0123");

  // The list names the roots to keep. A store's name is 20 lowercase hex digits, so the 19-digit
  // and upper-case folders stay.
  snapshots.removeStores({root});
  EXPECT_TRUE(fs::exists(store / "objects"));
  EXPECT_FALSE(fs::exists(snapshots.storeDirectory(other)));
  EXPECT_TRUE(fs::exists(stores / "notes.txt"));
  EXPECT_TRUE(fs::exists(stores / "ABCDEF0123456789ABCD"));
  EXPECT_TRUE(fs::exists(stores / "0123456789abcdef012"));
  // A link named like a store goes, and only the link.
  EXPECT_FALSE(fs::exists(fs::symlink_status(stores / "0123456789abcdef0123")));
  EXPECT_TRUE(fs::exists(fx / "repo/a.txt"));

  snapshots.removeStores({});
  EXPECT_FALSE(fs::exists(store));
  EXPECT_TRUE(fs::exists(stores / "notes.txt"));
  // A deleted store is made again by the next snapshot.
  EXPECT_FALSE(snap().empty());

  // A missing stores directory is no error, and it is not created.
  TurnSnapshots nowhere(fx / "missing");
  nowhere.removeStores({});
  EXPECT_FALSE(fs::exists(fx / "missing"));
}

}  // namespace
}  // namespace snapshot_upkeep_test
}  // namespace vesk
