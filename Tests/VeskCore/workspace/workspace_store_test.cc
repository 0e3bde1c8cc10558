/*
 * These tests drive the workspace store against a real folder, checking both what it loads and
 * exactly which files it touches. A store folder holds an index, one layout file per workspace
 * under layouts, and a last-good copy of both. Round-trip tests save through one store value and
 * usually load through a fresh one, so the result has to come from disk and not from memory.
 * Others write index or layout bytes by hand first, to give a load something damaged, newer or
 * unknown. Where the point is that nothing was written, the whole tree is captured before and
 * after and the changed paths are compared.
 */
#include "VeskCore/workspace/workspace_store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>
#include <set>

#include "store_fixtures.h"
#include "support/as_nobody.h"
#include "support/expected_error.h"

namespace vesk {
namespace workspace_store_test {
namespace {

using testing::changed;
using testing::fileTab;
using testing::json;
using testing::shown;
using testing::snapshotOf;
using testing::Strings;
using testing::tagged;
using testing::text;
using testing::treeOf;
namespace fs = std::filesystem;

class WorkspaceStoreTest : public ::testing::Test {
 protected:
  // The fixture does not create this folder, so a test that writes nothing first starts without
  // any store on disk.
  fs::path dir() const { return temp_.path() / "store"; }
  fs::path at(std::string_view name) const { return dir() / name; }
  std::string read(std::string_view name) const { return test::readFile(at(name)); }
  void write(std::string_view name, std::string_view bytes) const { temp_.write("store/" + std::string(name), bytes); }

  // An ASSERT only returns from the function it stands in, so a failed save is recorded here but
  // the calling test still runs on.
  void saved(const WorkspaceStore& store, const WorkspaceStore::Snapshot& snapshot) const {
    auto result = store.save(snapshot);
    ASSERT_TRUE(result) << test::errorOf(result).description();
  }

  test::TempDir temp_;
};

TEST_F(WorkspaceStoreTest, AnEmptyFolderLoadsNothingAndTheFirstSaveMakesEveryFile) {
  WorkspaceStore store(dir());
  auto loaded = store.loadRecovering();
  EXPECT_FALSE(loaded.snapshot);
  EXPECT_FALSE(loaded.damaged);
  EXPECT_FALSE(fs::exists(dir())) << "a load writes nothing";

  // There is no last-good copy yet, so this first save has to make one along with the live files.
  saved(store, snapshotOf({tagged("w-1", "t1"), tagged("w-2", "t1")}, "w-2"));
  for (const char* name : {"workspaces.json", "layouts/w-1.json", "layouts/w-2.json", "last-good/workspaces.json",
                           "last-good/layouts/w-1.json", "last-good/layouts/w-2.json"}) {
    EXPECT_TRUE(fs::is_regular_file(at(name))) << name;
  }
  EXPECT_EQ(read("last-good/layouts/w-1.json"), read("layouts/w-1.json"));
  // Nothing under this name may stay behind once the copy stands.
  EXPECT_FALSE(fs::exists(at("last-good.new")));
}

TEST_F(WorkspaceStoreTest, EveryStoredFieldComesBackAndThePeekDoesNot) {
  Workspace w = tagged("w-1", "t1");
  w.remote = "ssh://me@box:2222";
  w.hiddenStartSuggestions = Strings{"make test"};
  w.peekFile("/work/w-1/peeked.md");
  Workspace other = tagged("w-2", "t1");
  other.starts.reset();
  // One window has a frame and one has none, so both the four numbers and their absence must come
  // back.
  std::vector<SavedWindow> windows{{"main", "w-2", std::vector<double>{0, 25.5, 1280, 800}},
                                   {"w9", "w-1", std::nullopt}};
  saved(WorkspaceStore(dir()), snapshotOf({w, other}, "w-2", windows));

  auto loaded = WorkspaceStore(dir()).loadRecovering();
  ASSERT_TRUE(loaded.snapshot);
  EXPECT_FALSE(loaded.damaged);
  // The peeked file was set on the saved workspace, so it has to be cleared here before the
  // expected value is built. Without this the comparison would demand that the peek be stored.
  w.peek.reset();
  w.heldPeek.reset();
  auto expected = snapshotOf({w, other}, "w-2", windows);
  EXPECT_EQ(*loaded.snapshot, expected) << shown(loaded.snapshot) << "\n" << shown(expected);
}

TEST_F(WorkspaceStoreTest, NumbersJSONCannotWriteTakeASoundFormAndTheSaveGoesOn) {
  auto numbers = testing::notFinite("w-1");
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // One NaN among four numbers costs the main window its whole frame, while the frame of w9 must
  // come through untouched.
  std::vector<SavedWindow> windows{{"main", "w-1", std::vector<double>{0, nan, 1280, 800}},
                                   {"w9", "w-2", std::vector<double>{10, 20, 640, 400}}};
  // The fixture gives two forms of the same workspace: the one saved here and the one a load
  // should give. Comparing with the saved form would not work, since NaN is unequal even to
  // itself.
  saved(WorkspaceStore(dir()), snapshotOf({numbers.written, tagged("w-2", "t1")}, "w-1", windows));

  auto loaded = WorkspaceStore(dir()).loadRecovering();
  EXPECT_FALSE(loaded.damaged);
  ASSERT_TRUE(loaded.snapshot);
  // A frame that cannot be written whole is left to the app to choose again.
  auto expected = snapshotOf({numbers.read, tagged("w-2", "t1")}, "w-1", {{"main", "w-1", std::nullopt}, windows[1]});
  EXPECT_EQ(*loaded.snapshot, expected) << shown(loaded.snapshot) << "\n" << shown(expected);
}

TEST_F(WorkspaceStoreTest, RecordsThisBuildCannotReadAreWrittenBackInTheirPlaces) {
  // Item k and closed item z have content kinds this build doesn't know; only a is readable. In
  // the group, k comes before a, so putting it back at the end would be noticed.
  const char* layout = R"({"items":[{"id":"a","content":{"file":{"_0":{"path":"/a"}}},"isPreview":false},
      {"id":"k","content":{"notebook":{"_0":{"cells":[1.5]}}},"isPreview":false,"extra":true}],
    "closed":[{"id":"z","content":{"hologram":{}},"isPreview":false}],
    "layout":{"group":{"_0":{"id":"g-1","tabs":["k","a"],"active":"a","mru":["a"]}}},
    "focusedGroup":"g-1","future":{"x":1}})";
  write("workspaces.json", R"({"version":1,"workspaces":[{"id":"w-1","name":"n","folders":[]}]})");
  write("layouts/w-1.json", layout);
  WorkspaceStore store(dir());
  auto loaded = store.loadRecovering();
  ASSERT_TRUE(loaded.snapshot);
  EXPECT_FALSE(loaded.damaged);
  const Workspace& w = loaded.snapshot->workspaces.front();
  EXPECT_EQ(testing::itemIDs(w.items), Strings{"a"});
  ASSERT_TRUE(w.kept);
  // The two kept records are k from the items and z from the closed list.
  EXPECT_EQ(w.kept->size(), 2u);

  saved(store, *loaded.snapshot);
  auto file = json(read("layouts/w-1.json"));
  // Comparing the whole array proves that the order a, k survives, and also the members inside k
  // that this build has no use for, such as extra.
  EXPECT_EQ(text(*file["items"]), text(*json(layout)["items"]));
  EXPECT_EQ(text(*file["closed"]), text(*json(layout)["closed"]));
  // The expected text is spelled out with its keys in sorted order. Tab k is back in first place,
  // though the loaded items held only a.
  EXPECT_EQ(text(*file["layout"]), R"({"group":{"_0":{"active":"a","id":"g-1","mru":["a"],"tabs":["k","a"]}}})");
}

TEST_F(WorkspaceStoreTest, FilesArePrettySortedWithSlashesAsTheyAre) {
  Workspace w("w-1", "a/b", {"/x/y"});
  saved(WorkspaceStore(dir()), snapshotOf({w}));
  // The comparison is byte for byte: two spaces of indent, a space on both sides of each colon,
  // sorted keys, unescaped slashes and no newline at the end. Fields without a value, such as the
  // remote, are left out.
  EXPECT_EQ(read("workspaces.json"), R"({
  "version" : 1,
  "workspaces" : [
    {
      "folders" : [
        "/x/y"
      ],
      "id" : "w-1",
      "name" : "a/b"
    }
  ]
})");
  auto layout = json(read("layouts/w-1.json"));
  Strings members;
  for (const auto& [key, value] : layout.objectValue()) members.push_back(key);
  // There is no review member, because this workspace has no notes yet.
  EXPECT_EQ(members, (Strings{"closed", "expandedFolders", "focusedGroup", "groupMRU", "items", "layout", "recentFiles",
                              "version"}));
  EXPECT_EQ(layout["version"]->intValue(), 1);

  // Windows and review notes are written only when there are some; note dates are seconds since 2001.
  w.review.push_back(ReviewComment::made({.id = "c-1", .path = "/x/y/a", .text = "t", .created = {1.5}}));
  saved(WorkspaceStore(dir()), snapshotOf({w}, "w-1", {{"main", "w-1", std::nullopt}}));
  // A window without a frame is written without a frame member, not with a null one.
  EXPECT_EQ(text(*json(read("workspaces.json"))["windows"]), R"([{"id":"main","workspace":"w-1"}])");
  EXPECT_EQ(json(read("layouts/w-1.json"))["review"]->arrayValue()->front()["created"]->numberValue(), 1.5);
}

TEST_F(WorkspaceStoreTest, AMissingLayoutWithNoLastGoodCopyGivesTheWorkspaceFreshAndIsDamage) {
  write("workspaces.json",
        R"({"version":1,"activeID":"w-1","workspaces":[{"id":"w-1","name":"n","folders":["/p"],"remote":"box"}]})");
  auto loaded = WorkspaceStore(dir()).loadRecovering();
  ASSERT_TRUE(loaded.snapshot);
  // The index alone supplies the name, folders and remote, so the workspace survives, but losing
  // its layout still counts as damage.
  EXPECT_TRUE(loaded.damaged);
  const Workspace& w = loaded.snapshot->workspaces.front();
  EXPECT_EQ(w.name, "n");
  EXPECT_EQ(w.folders, Strings{"/p"});
  EXPECT_EQ(w.remote, "box");
  EXPECT_TRUE(w.items.empty());
  // A fresh workspace is not left without groups: it has exactly one, and the focus is on it.
  ASSERT_EQ(w.groups().size(), 1u);
  EXPECT_EQ(w.focusedGroup(), w.groups().front()->id);
  EXPECT_EQ(loaded.snapshot->activeID, "w-1");
  EXPECT_TRUE(loaded.snapshot->windows.empty());
  EXPECT_FALSE(fs::exists(at("last-good"))) << "a load that was not whole is no last-good copy";
}

TEST_F(WorkspaceStoreTest, ALayoutWithoutGroupOrderLoadsWithAnEmptyOne) {
  write("workspaces.json", R"({"version":1,"workspaces":[{"id":"w-1","name":"n","folders":[]}]})");
  // A layout's own version is not held to be an integer, and a null review is accepted. Neither
  // counts as damage, unlike a bad version in the index.
  write("layouts/w-1.json", R"({"items":[],"closed":[],"focusedGroup":"g-1","version":"ignored",
    "layout":{"group":{"_0":{"id":"g-1","tabs":[],"mru":[]}}},"review":null})");
  auto loaded = WorkspaceStore(dir()).loadRecovering();
  ASSERT_TRUE(loaded.snapshot);
  EXPECT_FALSE(loaded.damaged);
  EXPECT_TRUE(loaded.snapshot->workspaces.front().groupMRU.empty());
  EXPECT_EQ(loaded.snapshot->workspaces.front().focusedGroup(), "g-1");
}

TEST_F(WorkspaceStoreTest, ANewerStoreIsLoadedButNeverSavedOver) {
  // A version too large for 64 bits is newer still.
  const std::vector<std::pair<std::string, std::int64_t>> versions = {
      {"2", 2}, {"99999999999999999999", INT64_MAX}, {"1e300", INT64_MAX}};
  // Inside this loop the name read is the expected number and hides the fixture's method for
  // reading files.
  for (const auto& [version, read] : versions) {
    SCOPED_TRACE(version);
    fs::remove_all(dir());
    write("workspaces.json",
          R"({"version":)" + version + R"(,"workspaces":[{"id":"w-1","name":"n","folders":[]}],"more":[1]})");
    write("layouts/w-1.json", "{}");
    WorkspaceStore store(dir());
    EXPECT_EQ(store.savedVersion(), read);
    auto loaded = store.loadRecovering();
    ASSERT_TRUE(loaded.snapshot);
    EXPECT_EQ(loaded.snapshot->workspaces.front().name, "n");

    // The tree is captured after the load, so the comparison below judges the refused save alone.
    auto before = treeOf(dir());
    auto result = store.save(snapshotOf({tagged("w-1", "t2")}));
    ASSERT_FALSE(result);
    EXPECT_EQ(test::errorOf(result).kind, WorkspaceStore::Failure::Kind::newerFormat);
    EXPECT_EQ(test::errorOf(result).description(),
              "A newer Vesk saved these workspaces, so this one won't save over them.");
    EXPECT_EQ(changed(before, treeOf(dir())), Strings{});
  }
}

TEST_F(WorkspaceStoreTest, AnIndexWithoutAnIntegerVersionIsNoBarToSavingButDoesNotLoad) {
  // The version is missing, a string, and a fraction. None gives a saved version, so the
  // newer-format refusal does not apply and the save may go ahead.
  for (const char* index :
       {R"({"workspaces":[]})", R"({"version":"2","workspaces":[]})", R"({"version":1.5,"workspaces":[]})"}) {
    SCOPED_TRACE(index);
    fs::remove_all(dir());
    write("workspaces.json", index);
    WorkspaceStore store(dir());
    EXPECT_EQ(store.savedVersion(), std::nullopt);
    auto loaded = store.loadRecovering();
    EXPECT_TRUE(loaded.damaged);
    EXPECT_FALSE(loaded.snapshot);
    saved(store, snapshotOf({tagged("w-1", "t1")}));
    EXPECT_EQ(store.savedVersion(), 1);
    // The index that could not be read is kept byte for byte under another name, so saving over it
    // does not lose its content.
    EXPECT_EQ(read("workspaces.corrupt.json"), index);
  }
}

TEST_F(WorkspaceStoreTest, ASaveRemovesLayoutsOfDroppedWorkspacesAndStrayEntries) {
  WorkspaceStore store(dir());
  saved(store, snapshotOf({tagged("w-1", "t1"), tagged("w-2", "t1"), tagged("w-3", "t1")}));
  write("layouts/notes.txt", "stray");
  fs::create_directories(at("layouts/empty-folder"));
  // A folder with something in it must stay, while the empty one beside it goes.
  write("layouts/full-folder/keep.txt", "not ours to remove");
  saved(store, snapshotOf({tagged("w-1", "t1"), tagged("w-3", "t1")}));
  EXPECT_FALSE(fs::exists(at("layouts/w-2.json")));
  EXPECT_FALSE(fs::exists(at("layouts/notes.txt")));
  EXPECT_FALSE(fs::exists(at("layouts/empty-folder")));
  EXPECT_TRUE(fs::exists(at("layouts/full-folder/keep.txt")));
  EXPECT_TRUE(fs::exists(at("layouts/w-1.json")));
  EXPECT_TRUE(fs::exists(at("layouts/w-3.json")));

  // A snapshot without workspaces is a valid save: it writes an empty list and removes the
  // remaining layouts, and is not treated as nothing to do.
  saved(store, snapshotOf({}));
  EXPECT_EQ(text(*json(read("workspaces.json"))["workspaces"]), "[]");
  EXPECT_FALSE(fs::exists(at("layouts/w-1.json")));
  EXPECT_FALSE(fs::exists(at("layouts/w-3.json")));
  EXPECT_TRUE(WorkspaceStore(dir()).load()->workspaces.empty());
}

TEST_F(WorkspaceStoreTest, ASaveSweepsTemporariesThatKilledSavesLeft) {
  WorkspaceStore store(dir());
  saved(store, snapshotOf({tagged("w-1", "t1")}));
  // A temporary is named with a leading dot, the target's file name, eight hexadecimal digits and
  // .tmp. Both the top folder and layouts are swept.
  const Strings left{".workspaces.json.0A1B2C3D.tmp", ".workspaces.corrupt.json.0A1B2C3D.tmp",
                     ".w-1.layout.corrupt.json.0A1B2C3D.tmp", "layouts/.w-1.json.0A1B2C3D.tmp"};
  // These names miss the pattern in different ways: another ending, a middle part that isn't eight
  // hexadecimal digits, or no leading dot. They lie in the top folder because stray files in
  // layouts are removed whatever their name.
  const Strings others{"notes.txt", ".workspaces.json.keep", ".workspaces.json.short.tmp", "w-1.json.0A1B2C3D.tmp"};
  for (const auto& name : left) write(name, "{");
  for (const auto& name : others) write(name, "{");
  // A damaged load keeps every layout file, but temporaries are no one's work.
  write("layouts/w-1.json", "{");
  ASSERT_TRUE(store.loadRecovering().damaged);
  saved(store, snapshotOf({tagged("w-1", "t2")}));
  for (const auto& name : left) EXPECT_FALSE(fs::exists(at(name))) << name;
  for (const auto& name : others) EXPECT_TRUE(fs::exists(at(name))) << name;
}

// A save that cannot lock the folder (here: a folder it may write but not
// list) writes nothing: another writer may be in the middle of its save.
TEST_F(WorkspaceStoreTest, ASaveWithoutTheFolderLockWritesNothing) {
  // The other user must be able to pass through the parent folder, or the save would fail before
  // it reached the store.
  fs::permissions(temp_.path(), fs::perms(0755));
  write("layouts/.w-1.json.0A1B2C3D.tmp", "{");
  write("layouts/w-9.json", "{}");
  for (const auto& entry : fs::recursive_directory_iterator(dir())) ASSERT_EQ(::chown(entry.path().c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chown(dir().c_str(), 65534, 65534), 0);
  // Write and search permission without read: entries could be created or removed, but opening the
  // folder itself for reading fails with EACCES.
  fs::permissions(dir(), fs::perms(0300));
  // The outcome comes back as a number: 0 if the save went through, 1 if it failed at open with
  // EACCES, 2 for any other failure. This local hides the fixture's helper of the same name.
  const int saved = test::asNobody([&] {
    auto result = WorkspaceStore(dir()).save(snapshotOf({tagged("w-1", "t1")}));
    if (result) return 0;
    return test::errorOf(result).system.call == "open" && test::errorOf(result).system.code == EACCES ? 1 : 2;
  });
  EXPECT_EQ(saved, 1);
  // A save holding the lock would have swept this temporary and removed the layout of w-9, which
  // is not in the snapshot. That both remain shows the cleaning was held back too, not just the
  // writing.
  EXPECT_TRUE(fs::exists(at("layouts/.w-1.json.0A1B2C3D.tmp")));
  EXPECT_TRUE(fs::exists(at("layouts/w-9.json")));
  EXPECT_FALSE(fs::exists(at("layouts/w-1.json")));
}

// A layout another writer replaced since this store loaded it is written
// again by a save of the workspace as loaded: the save's bytes stand, though
// they are the bytes the load read.
TEST_F(WorkspaceStoreTest, ASaveRewritesALayoutAnotherWriterChangedSinceTheLoad) {
  saved(WorkspaceStore(dir()), snapshotOf({tagged("w-1", "t1")}));
  WorkspaceStore first(dir());
  auto loaded = first.load();
  ASSERT_TRUE(loaded);
  // A second store puts t2 on disk behind the first one's back. If the first skipped its write
  // because its bytes equal those it loaded, t2 would remain.
  saved(WorkspaceStore(dir()), snapshotOf({tagged("w-1", "t2")}));
  saved(first, *loaded);
  EXPECT_EQ(testing::tagsOf(WorkspaceStore(dir()).load()->workspaces.at(0)), std::set<std::string>{"t1"});
}

TEST_F(WorkspaceStoreTest, AnUnchangedStoreLoadedAndSavedAgainWritesNothing) {
  // The empty workspace's one group, and a group whose every tab this build cannot read.
  Workspace unread("w-3", "unread", {});
  unread.layout = PaneNode(TabGroup::stored("g-3", {"k"}, std::nullopt, {}));
  unread.setFocusedGroup("g-3");
  unread.kept = std::vector<KeptItem>{
      {json(R"({"id":"k","content":{"hologram":{}},"isPreview":false})"), "g-3", 0, false}};
  saved(WorkspaceStore(dir()), snapshotOf({tagged("w-1", "t1"), Workspace("w-2", "empty", {}), unread}, "w-2"));
  auto files = [&] {
    auto tree = treeOf(dir());
    // A clean load refreshes the last-good copy each time, so that folder is left out of the
    // comparison.
    std::erase_if(tree, [](const auto& entry) { return entry.first.starts_with("last-good"); });
    return tree;
  };
  auto first = files();
  // Each round uses a new store and is compared with the first save, not with the round before, so
  // a small drift in each launch cannot slip through.
  for (int launch = 0; launch < 3; ++launch) {
    WorkspaceStore store(dir());
    auto loaded = store.loadRecovering();
    ASSERT_TRUE(loaded.snapshot);
    EXPECT_FALSE(loaded.damaged);
    saved(store, *loaded.snapshot);
    EXPECT_EQ(changed(first, files()), Strings{}) << "launch " << launch;
  }
}

TEST_F(WorkspaceStoreTest, AnUnchangedSaveWritesNoFileAndAChangedOneOnlyWhatChanged) {
  WorkspaceStore store(dir());
  std::vector<Workspace> workspaces{tagged("w-1", "t1"), tagged("w-2", "t1"), tagged("w-3", "t1")};
  saved(store, snapshotOf(workspaces, "w-1"));
  auto first = treeOf(dir());
  saved(store, snapshotOf(workspaces, "w-1"));
  EXPECT_EQ(changed(first, treeOf(dir())), Strings{});

  // A copy of the store value shares what was written.
  WorkspaceStore copy = store;
  workspaces[1].recentFiles.push_back("/new");
  saved(copy, snapshotOf(workspaces, "w-1"));
  // Only the layout of w-2 differs. The index has no new content, and the last-good copy is still
  // too recent to be refreshed.
  EXPECT_EQ(changed(first, treeOf(dir())), Strings{"layouts/w-2.json"});
}

TEST_F(WorkspaceStoreTest, ACleanLoadRefreshesTheLastGoodCopyAndSavesDoSoOnlyWhenItIsDue) {
  // A refresh puts a new folder in place of the old one, so a changed inode number shows that it
  // happened.
  auto inode = [&] {
    struct stat st {};
    ::stat(at("last-good").c_str(), &st);
    return st.st_ino;
  };
  WorkspaceStore store(dir());
  saved(store, snapshotOf({tagged("w-1", "t1")}));
  auto made = inode();
  saved(store, snapshotOf({tagged("w-1", "t2")}));
  EXPECT_EQ(inode(), made) << "two saves within the age refresh once";
  // Between refreshes the copy may lag: it still holds t1 while the live layout has t2.
  EXPECT_NE(read("last-good/layouts/w-1.json"), read("layouts/w-1.json"));

  ASSERT_TRUE(store.load());
  EXPECT_NE(inode(), made) << "every clean load refreshes";
  EXPECT_EQ(read("last-good/layouts/w-1.json"), read("layouts/w-1.json"));

  // A copy dated in the future is due.
  struct timespec times[2] = {{0, UTIME_OMIT}, {::time(nullptr) + 86400, 0}};
  // The modification time is moved one day (86400 seconds) ahead and the access time left alone.
  // Such a copy has a negative age, so a plain check for being old enough would put off its
  // refresh until the clock caught up.
  ASSERT_EQ(::utimensat(AT_FDCWD, at("last-good").c_str(), times, 0), 0);
  auto future = inode();
  saved(store, snapshotOf({tagged("w-1", "t3")}));
  EXPECT_NE(inode(), future);
  EXPECT_EQ(read("last-good/layouts/w-1.json"), read("layouts/w-1.json"));

  // An old copy is due; with a zero age every save refreshes.
  WorkspaceStore eager(dir(), {.lastGoodAge = std::chrono::seconds(0)});
  auto before = inode();
  saved(eager, snapshotOf({tagged("w-1", "t4")}));
  EXPECT_NE(inode(), before);
  EXPECT_EQ(read("last-good/layouts/w-1.json"), read("layouts/w-1.json"));
}

// The id is a std::string so that it can hold a NUL byte; the name only labels the test case.
struct UnsafeID {
  const char* name;
  std::string id;
};

class WorkspaceStoreIDs : public WorkspaceStoreTest, public ::testing::WithParamInterface<UnsafeID> {};

TEST_P(WorkspaceStoreIDs, AnIDThatIsNoPlainFileNameNeverNamesAFile) {
  const std::string& id = GetParam().id;
  EXPECT_FALSE(WorkspaceStore::isFileName(id));
  WorkspaceStore store(dir());
  saved(store, snapshotOf({tagged(id, "t1"), tagged("w-2", "t1")}));
  Strings files;
  // The walk starts above the store folder, so a file that an id such as ../escape placed outside
  // layouts would be listed too.
  for (const auto& entry : fs::recursive_directory_iterator(temp_.path())) {
    if (entry.is_regular_file()) files.push_back(fs::relative(entry.path(), temp_.path()).string());
  }
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (Strings{"store/last-good/layouts/w-2.json", "store/last-good/workspaces.json",
                            "store/layouts/w-2.json", "store/workspaces.json"}));

  // A file where the id would lead is never read.
  if (id == "../escape" || id == "a/b") {
    // From layouts, ../escape leads to escape.json in the store folder and a/b to a file in a
    // subfolder. The planted bytes are a valid layout with items, so reading them would show up as
    // a workspace that isn't empty.
    temp_.write("store/layouts/" + id + ".json", read("layouts/w-2.json"));
  }
  auto loaded = WorkspaceStore(dir()).loadRecovering();
  ASSERT_TRUE(loaded.snapshot);
  // A workspace whose id can't name a file has no layout to miss, so its empty state is not
  // damage. The index still brings back the id itself.
  EXPECT_FALSE(loaded.damaged);
  EXPECT_EQ(loaded.snapshot->workspaces.front().id, id);
  EXPECT_TRUE(loaded.snapshot->workspaces.front().items.empty());
  EXPECT_EQ(loaded.snapshot->workspaces.back().items.size(), 6u);
}

// The NUL case passes its length, since the string would otherwise end after the w. The long id
// would fit with .json added (245 bytes), but its temporary name takes 1 + 240 + 5 + 1 + 8 + 4 =
// 259 bytes, over the usual limit of 255.
INSTANTIATE_TEST_SUITE_P(Cases, WorkspaceStoreIDs,
                         ::testing::Values(UnsafeID{"Parent", "../escape"}, UnsafeID{"IndexName", "../workspaces"},
                                           UnsafeID{"Nested", "a/b"}, UnsafeID{"Absolute", "/tmp/x"},
                                           UnsafeID{"Empty", ""}, UnsafeID{"Dot", "."}, UnsafeID{"DotDot", ".."},
                                           UnsafeID{"Hidden", ".w-1"}, UnsafeID{"NulByte", std::string("w\0x", 3)},
                                           UnsafeID{"TooLong", std::string(240, 'w')}),
                         [](const ::testing::TestParamInfo<UnsafeID>& param) { return param.param.name; });

}  // namespace
}  // namespace workspace_store_test
}  // namespace vesk
