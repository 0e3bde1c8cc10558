// Snapshots of repositories set up against them: programs named under every
// git setting that starts one, a split index that git would expire, the
// person's skip-worktree marks, a folder that becomes a large file, and the
// leftovers of a killed snapshot.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "VeskCore/agents/turn_snapshots.h"
#include "snapshot_fixture.h"
#include "support/fake_servers.h"
#include "support/folder_shapes.h"
#include "support/hostile_git.h"
#include "support/hostile_index.h"

namespace vesk {
namespace snapshot_hostile_test {
namespace {

namespace fs = std::filesystem;
using test::SnapshotTest;

// The picture of the repository's .git folder alone.
std::map<std::string, std::string> gitPicture(const std::string& root) {
  std::map<std::string, std::string> picture = test::folderPicture(root);
  std::erase_if(picture, [](const auto& entry) { return !entry.first.starts_with(".git/"); });
  return picture;
}

// The names and bytes under the repository's .git folder, without times.
std::map<std::string, std::string> gitBytes(const std::string& root) {
  std::map<std::string, std::string> bytes;
  for (auto it = fs::recursive_directory_iterator(fs::path(root) / ".git"); it != fs::recursive_directory_iterator();
       ++it) {
    bytes[fs::relative(it->path(), root).string()] = it->is_regular_file() ? test::readFile(it->path()) : "folder";
  }
  return bytes;
}

// Every row of the hostile table at once: the marker log names any row whose program ran.
TEST_F(SnapshotTest, AHostileRepositoryStartsNoProgramAndGivesTheSameTree) {
  const std::string root = repository();
  fx.write(fx / "repo/.gitattributes", "* filter=evil diff=evil\n");
  fx.commit(root);
  fx.write(fx / "repo/a.txt", "changed\n");
  fx.write(fx / "repo/new.txt", "new\n");
  // Unchanged bytes under a new time: git reads the file again, through any filter.
  fs::last_write_time(fx / "repo/.gitattributes", fs::last_write_time(fx / "repo/.gitattributes") + std::chrono::seconds(5));

  // The tree without the row in force, from a store of its own.
  TurnSnapshots plain(fx / "plain-stores");
  const auto clean = plain.snapshot(root);
  ASSERT_TRUE(clean);

  const test::HostilePlaces places{root, fx.base(), fx / "marker.log"};
  std::vector<std::unique_ptr<test::HostileScope>> scopes;
  for (const test::HostileSetting& row : test::hostileSettings()) {
    scopes.push_back(std::make_unique<test::HostileScope>(row, places));
  }
  const auto before = gitPicture(root);
  EXPECT_EQ(snapshots.snapshot(root), clean);
  fx.write(fx / "repo/a.txt", "changed again\n");
  const auto again = snapshots.snapshot(root);
  EXPECT_EQ(test::readFile(places.marker), "");
  auto after = gitPicture(root);
  EXPECT_EQ(test::changedEntries(before, after), std::vector<std::string>{});
  while (!scopes.empty()) scopes.pop_back();
  ASSERT_TRUE(again);
  EXPECT_EQ(content(root, *again, "a.txt"), "changed again\n");
}

// The person's index names "../secret/key", as a downloaded folder's may:
// git itself would take that file in. A snapshot starts from no index
// instead: its tree holds the repository's files alone, and the store keeps
// no byte of the file outside.
TEST_F(SnapshotTest, AnIndexNamingAPathOutsideIsNoStart) {
  const std::string root = repository();
  fx.write(fx / "secret/key", "PRIVATE KEY BYTES\n");
  test::stageRefusedPath(root, "../secret/key", "staged\n");
  fx.write(fx / "repo/a.txt", "changed\n");
  const auto tree = snapshots.snapshot(root);
  ASSERT_TRUE(tree);
  EXPECT_EQ(entries(root, *tree).size(), 1u);
  EXPECT_EQ(content(root, *tree, "a.txt"), "changed\n");
  const std::string objects = inStore(root, {"cat-file", "--batch-all-objects", "--batch"});
  EXPECT_EQ(objects.find("PRIVATE"), std::string::npos);
  // And on the next turn as well.
  fx.write(fx / "repo/a.txt", "again\n");
  const auto next = snapshots.snapshot(root);
  ASSERT_TRUE(next);
  EXPECT_EQ(content(root, *next, "a.txt"), "again\n");
  EXPECT_EQ(inStore(root, {"cat-file", "--batch-all-objects", "--batch"}).find("PRIVATE"), std::string::npos);
}

// A split index lives in two files, the shared one named by the other; git
// writing the store's copy would write a shared index beside the person's and
// expire theirs (at once, with "now"), losing their staged work.
TEST_F(SnapshotTest, ASplitIndexIsLeftByteForByte) {
  const std::string root = repository();
  fx.git(root, {"config", "core.splitIndex", "true"});
  fx.git(root, {"config", "splitIndex.sharedIndexExpire", "now"});
  fx.git(root, {"config", "splitIndex.maxPercentChange", "0"});
  fx.write(fx / "repo/staged.txt", "staged\n");
  fx.git(root, {"add", "staged.txt"});
  fx.write(fx / "repo/a.txt", "edited\n");
  // Git itself gives a shared index it reads a new time (so that it is not
  // expired while in use); its bytes and every other file stay as they were.
  const auto before = gitBytes(root);

  for (int round = 0; round < 3; ++round) {
    fx.write(fx / "repo/a.txt", "edited " + std::to_string(round) + "\n");
    fx.write(fx / "repo/more" / std::to_string(round), "more\n");
    auto tree = snapshots.snapshot(root);
    ASSERT_TRUE(tree);
    EXPECT_EQ(content(root, *tree, "a.txt"), "edited " + std::to_string(round) + "\n");
    EXPECT_EQ(content(root, *tree, "staged.txt"), "staged\n");
  }
  EXPECT_EQ(test::changedEntries(before, gitBytes(root)), std::vector<std::string>{});
  EXPECT_EQ(fx.git(root, {"diff", "--cached", "--name-only"}), "staged.txt\n");
}

// The person's skip-worktree marks are the person's, not the snapshot's: a
// marked file the work tree holds is taken as it is now; one it does not hold
// (outside a sparse checkout) keeps what the index has.
TEST_F(SnapshotTest, SkipWorktreeMarksHideNoChanges) {
  const std::string root = repository();
  fx.write(fx / "repo/local.conf", "committed\n");
  fx.write(fx / "repo/elsewhere.txt", "not checked out\n");
  fx.commit(root);
  fx.git(root, {"update-index", "--skip-worktree", "local.conf"});
  fx.git(root, {"update-index", "--skip-worktree", "--assume-unchanged", "a.txt"});
  fx.git(root, {"update-index", "--skip-worktree", "elsewhere.txt"});
  fs::remove(fx / "repo/elsewhere.txt");
  fx.write(fx / "repo/local.conf", "edited behind the mark\n");
  fx.write(fx / "repo/a.txt", "edited behind both marks\n");

  auto tree = snapshots.snapshot(root);
  ASSERT_TRUE(tree);
  EXPECT_EQ(content(root, *tree, "local.conf"), "edited behind the mark\n");
  EXPECT_EQ(content(root, *tree, "a.txt"), "edited behind both marks\n");
  EXPECT_EQ(content(root, *tree, "elsewhere.txt"), "not checked out\n");
  fx.write(fx / "repo/local.conf", "edited again\n");
  auto later = snapshots.snapshot(root);
  ASSERT_TRUE(later);
  EXPECT_EQ(content(root, *later, "local.conf"), "edited again\n");
}

// A large file in the place of a folder whose files the store's index holds,
// or inside a folder in the place of a file it holds: its placeholder takes
// their place, and every later snapshot still leaves large files out.
TEST_F(SnapshotTest, ALargeFileTakesThePlaceOfAFolder) {
  const std::string root = repository();
  const std::int64_t size = TurnSnapshots::largestFile + 1;
  fx.write(fx / "repo/folder/one.txt", "one\n");
  fx.write(fx / "repo/folder/two.txt", "two\n");
  fx.write(fx / "repo/file.txt", "file\n");
  ASSERT_TRUE(snapshots.snapshot(root));

  struct Row {
    const char* name;
    std::function<void()> change;
    std::string largePath;
    std::vector<std::string> gone;
  };
  const std::vector<Row> rows{
      {"folder becomes a large file",
       [&] {
         fs::remove_all(fx / "repo/folder");
         fx.sparseFile(fx / "repo/folder", size);
       },
       "folder",
       {"folder/one.txt", "folder/two.txt"}},
      // Status shows the file deleted and not the new folder in its place.
      {"file becomes a folder holding a large file",
       [&] {
         fs::remove(fx / "repo/file.txt");
         fx.sparseFile(fx / "repo/file.txt/deep/big.bin", size);
       },
       "file.txt/deep/big.bin",
       {"file.txt"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    row.change();
    auto tree = snapshots.snapshot(root);
    ASSERT_TRUE(tree);
    auto files = entries(root, *tree);
    EXPECT_TRUE(content(root, *tree, row.largePath).starts_with(TurnSnapshots::placeholderLine));
    for (const std::string& gone : row.gone) EXPECT_FALSE(files.contains(gone)) << gone;

    // Later snapshots still leave a new large file out.
    const std::string later = std::string("later-") + std::to_string(&row - rows.data()) + ".bin";
    fx.sparseFile(fx / "repo" / later, size);
    auto next = snapshots.snapshot(root);
    ASSERT_TRUE(next);
    EXPECT_TRUE(content(root, *next, later).starts_with(TurnSnapshots::placeholderLine));
    EXPECT_TRUE(content(root, *next, row.largePath).starts_with(TurnSnapshots::placeholderLine));
  }
}

// What a killed snapshot or prune was writing is swept by the next one; a
// name that is not one of those temporary files is left alone.
TEST_F(SnapshotTest, LeftoversOfAKilledRunAreSwept) {
  const std::string root = repository();
  ASSERT_TRUE(snapshots.snapshot(root));
  const fs::path store = snapshots.storeDirectory(root);
  const std::vector<std::string> leftovers{".left-out.0123ABCD.tmp", ".config.89ABCDEF.tmp",
                                           ".packed-refs.00000000.tmp", ".HEAD.FFFFFFFF.tmp"};
  const std::vector<std::string> others{".left-out.0123abcd.tmp", ".left-out.0123ABCDE.tmp", "left-out.0123ABCD.tmp",
                                        ".left-out.0123ABCD.tmp.keep", ".notes.0123ABCD.tmp"};
  for (const std::string& name : leftovers) fx.write(store / name, "partial");
  for (const std::string& name : others) fx.write(store / name, "not a leftover");
  ASSERT_TRUE(snapshots.snapshot(root));
  for (const std::string& name : leftovers) EXPECT_FALSE(fs::exists(store / name)) << name;
  for (const std::string& name : others) EXPECT_TRUE(fs::exists(store / name)) << name;

  for (const std::string& name : leftovers) fx.write(store / name, "partial");
  EXPECT_TRUE(snapshots.prune(root, {}, "now"));
  for (const std::string& name : leftovers) EXPECT_FALSE(fs::exists(store / name)) << name;
}

// The drivers of populated submodules (two deep, through an include, in
// the submodule's work tree settings), one row at a time, with a real
// change in the repository: a snapshot takes the change in, here and on a
// server, and starts none of them; plain git's add starts the row's driver.
class SubmoduleDriverSnapshot : public SnapshotTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(SubmoduleDriverSnapshot, StartsNone) {
  const std::string served = repository("served");
  test::addNestedSubmodules(fx, served);
  test::FakeServers servers((fx / "mirror").string());
  auto server = servers.add("host");
  server->respond = test::runHere;
  server->base = (fx / "base").string();
  test::installServerProgram(fx / "base");
  TurnSnapshots remote(stores, {.servers = &servers});
  const std::string mirrored = server->map().local(served);
  ASSERT_TRUE(snapshots.snapshot(served));
  ASSERT_TRUE(remote.snapshot(mirrored));

  const test::HostilePlaces places{served, fx.base(), fx / "marker.log"};
  test::HostileScope scope(test::hostileRow(GetParam()), places);
  fx.write(fs::path(served) / "a.txt", "changed\n");
  auto here = snapshots.snapshot(served);
  ASSERT_TRUE(here);
  EXPECT_EQ(content(served, *here, "a.txt"), "changed\n");
  EXPECT_EQ(remote.snapshot(mirrored), here);  // the same tree, taken on the server
  EXPECT_EQ(test::readFile(places.marker), "");

  fs::copy_file(fs::path(served) / ".git/index", fx / "index-copy", fs::copy_options::overwrite_existing);
  test::gitStatus(served, {"add", "-A", "--ignore-errors"}, {{"GIT_INDEX_FILE", (fx / "index-copy").string()}});
  EXPECT_NE(test::readFile(places.marker).find(GetParam()), std::string::npos) << "the row starts nothing";
}

INSTANTIATE_TEST_SUITE_P(Rows, SubmoduleDriverSnapshot, ::testing::ValuesIn(test::submoduleDriverRows()),
                         [](const ::testing::TestParamInfo<std::string>& row) { return row.param; });

// Folders whose repository a reading of their files and git could take
// differently, each beside a victim folder: a snapshot holds nothing of the
// victim, and no store a byte of the victim's key. Where git takes the
// repository around the folder, the snapshot is that repository's, the
// folder's files in their place inside it.
TEST_F(SnapshotTest, NoFolderShapeTakesTheVictimIn) {
  const fs::path victim = test::victimFolder(fx);
  for (const test::FolderShape& shape : test::folderShapes()) {
    SCOPED_TRACE(shape.name);
    const std::string opened = shape.make(fx, victim).string();
    auto tree = snapshots.snapshot(opened);
    if (!tree) continue;
    const auto files = entries(opened, *tree);
    if (std::string(shape.name) == "HeadWithAVerticalTab") {
      // The repository around it, as git takes it: its files are its own,
      // never deleted as though the folder were its work tree.
      EXPECT_TRUE(files.contains("a.txt"));
      EXPECT_TRUE(files.contains(".ssh/id_key"));
      continue;
    }
    for (const auto& [path, entry] : files) {
      EXPECT_EQ(path.find(".ssh"), std::string::npos) << path;
      EXPECT_NE(content(opened, *tree, path), "victim\n") << path;
    }
  }
  for (const auto& store : fs::directory_iterator(stores)) {
    if (!store.is_directory()) continue;
    const std::string all = test::git(fx / "outer", {"cat-file", "--batch-all-objects", "--batch"},
                                      {{"GIT_OBJECT_DIRECTORY", (store.path() / "objects").string()}});
    EXPECT_EQ(all.find("PRIVATE"), std::string::npos) << store.path();
  }
}

// A listing that names a path git itself refuses (a file ".GIT", or a
// ".GIT" folder inside a new folder) names nothing of the repository: no
// snapshot is made from it. A repository of its own inside is a folder git lists with a
// slash, and goes in as git adds it.
TEST_F(SnapshotTest, ARefusedPathInTheListingGivesNoSnapshot) {
  const std::string root = repository();
  ASSERT_TRUE(snapshots.snapshot(root));
  test::initRepository(fx / "repo/vendor/lib");
  fx.write(fx / "repo/vendor/lib/inner.txt", "inner\n");
  fx.write(fx / "repo/a.txt", "changed\n");
  ASSERT_TRUE(snapshots.snapshot(root));

  for (const char* refused : {".GIT", "new/.GIT/y"}) {
    SCOPED_TRACE(refused);
    fx.write(fx / "repo" / refused, "hidden\n");
    EXPECT_EQ(snapshots.snapshot(root), std::nullopt);
    fs::remove_all(fx / "repo" / fs::path(refused).begin()->string());
  }
  fx.write(fx / "repo/a.txt", "again\n");
  auto tree = snapshots.snapshot(root);
  ASSERT_TRUE(tree);
  EXPECT_EQ(content(root, *tree, "a.txt"), "again\n");
}

}  // namespace
}  // namespace snapshot_hostile_test
}  // namespace vesk
