// The mirror of folders on the loopback server: full listings, the watch,
// removal of what the server no longer has, case collisions, polling without
// the remote program, and the questions the app asks about the mirror.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>

#include "VeskCore/remote/mirror_state.h"
#include "mirror_fixture.h"

namespace vesk {
namespace mirror_listing_test {
namespace {

using namespace std::chrono_literals;
using test::fs::path;
namespace fs = std::filesystem;

class MirrorListingTest : public test::MirrorTest {};

TEST_F(MirrorListingTest, ATreeOfTenThousandFilesIsMirroredWithExactTimes) {
  // 100 folders of 100 files, each with its own millisecond time and size.
  const std::int64_t base = 1700000000000;
  for (int folder = 0; folder < 100; ++folder) {
    for (int file = 0; file < 100; ++file) {
      const int n = folder * 100 + file;
      auto written = write("tree/d" + std::to_string(folder) + "/f" + std::to_string(file) + ".txt",
                           std::string(static_cast<std::size_t>(n % 7 + 1), 'x'));
      setTime(written, base + n * 1001 + n % 1000);
    }
  }
  write("tree/.git/HEAD", "ref: main\n");
  const std::string root = onServerPath("tree");
  // Mirrored once the first listing is placed, however long that takes.
  auto connection = mirrored({root}, patientTimings());

  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(connection->map().local(root))) {
    if (entry.is_directory()) continue;
    ++files;
    auto serverFile = *connection->map().remote(entry.path().string());
    EXPECT_EQ(entry.file_size(), 0u) << serverFile;
    EXPECT_EQ(timeOf(entry.path()), timeOf(serverFile)) << serverFile;
    auto known = connection->record(entry.path().string());
    ASSERT_TRUE(known) << serverFile;
    EXPECT_EQ(known->kind, RemoteRecord::Kind::file);
    EXPECT_EQ(known->size, static_cast<std::int64_t>(fs::file_size(serverFile)));
    EXPECT_TRUE(connection->needsFetch(entry.path().string()));
  }
  EXPECT_EQ(files, 10000u);
  EXPECT_FALSE(fs::exists(connection->map().local(root) + "/.git"));
  EXPECT_EQ(modeOf(connection->map().localRoot), 0700);
  EXPECT_EQ(connection->roots(), std::vector<std::string>{root});
}

// Each change arrives by the watch that ran from the start: no listing
// brought it, since no new watch (whose start lists the roots) ever ran. How
// soon a change arrives is the remote_watch benchmark's measure.
TEST_F(MirrorListingTest, TheWatchSeesCreateRenameAndDelete) {
  write("w/keep.txt", "k");
  auto connection = mirrored({onServerPath("w")}, patientTimings());
  ASSERT_TRUE(test::eventually([&] { return connection->watching(); }, kHung));
  ASSERT_TRUE(watchCarries(connection, "w"));
  const std::vector<pid_t> watches = test::SshServer::processesWith("vesk-remote watch " + onServerPath("w"));
  ASSERT_FALSE(watches.empty());
  EXPECT_FALSE(connection->limited());

  auto seen = [&](auto condition) { return test::eventually(condition, kHung); };
  write("w/new.txt", "fresh");
  EXPECT_TRUE(seen([&] { return timeOf(local(connection, "w/new.txt")) == timeOf(home() / "w/new.txt"); }));
  fs::rename(home() / "w/new.txt", home() / "w/renamed.txt");
  EXPECT_TRUE(seen([&] {
    return !fs::exists(local(connection, "w/new.txt")) && fs::exists(local(connection, "w/renamed.txt"));
  }));
  fs::remove(home() / "w/renamed.txt");
  EXPECT_TRUE(seen([&] { return !fs::exists(local(connection, "w/renamed.txt")); }));
  // A folder moved in brings its contents.
  write("elsewhere/inner/a.txt", "a");
  fs::rename(home() / "elsewhere", home() / "w/moved");
  EXPECT_TRUE(seen([&] { return fs::exists(local(connection, "w/moved/inner/a.txt")); }));
  EXPECT_TRUE(fs::exists(local(connection, "w/keep.txt")));
  EXPECT_EQ(test::SshServer::processesWith("vesk-remote watch " + onServerPath("w")), watches)
      << "a new watch ran, and its listing may have brought the changes";
  EXPECT_FALSE(connection->limited());
}

TEST_F(MirrorListingTest, AWatchThatEndsIsStartedAgain) {
  auto connection = mirrored({onServerPath("w")});
  ASSERT_TRUE(test::eventually([&] { return connection->watching(); }));
  std::vector<pid_t> watches;
  ASSERT_TRUE(test::eventually([&] {
    watches = test::SshServer::processesWith("vesk-remote watch " + onServerPath("w"));
    return !watches.empty();
  }));
  for (pid_t pid : watches) ::kill(pid, SIGKILL);
  // A file made while nobody watched comes with the listing after the end; one made later by the new watch.
  write("w/meanwhile.txt", "m");
  EXPECT_TRUE(test::eventually([&] { return fs::exists(local(connection, "w/meanwhile.txt")); }));
  ASSERT_TRUE(test::eventually([&] {
    auto now = test::SshServer::processesWith("vesk-remote watch " + onServerPath("w"));
    return !now.empty() && now != watches;
  }));
  EXPECT_TRUE(watchCarries(connection, "w"));
  EXPECT_FALSE(connection->limited());
}

TEST_F(MirrorListingTest, NamesThatDifferOnlyInCaseKeepTheFirstAndReportTheOther) {
  write("c/Readme", "one");
  write("c/README", "two");
  const std::string root = onServerPath("c");
  auto connection = mirrored({root});
  ASSERT_TRUE(reports_.waitFor([](auto& r) { return r.collisions.size() == 1; }));
  auto [refused, owner] = reports_.collisions[0];
  EXPECT_NE(refused, owner);
  EXPECT_EQ(std::set<std::string>({refused, owner}), std::set<std::string>({root + "/Readme", root + "/README"}));
  EXPECT_TRUE(fs::exists(connection->map().local(owner)));
  EXPECT_FALSE(fs::exists(connection->map().local(refused)));
  EXPECT_FALSE(connection->record(connection->map().local(refused)));
  // Once per listing; and the refused name going takes nothing of the owner's.
  test::MirrorTest::listed(*connection);
  ASSERT_TRUE(reports_.waitFor([](auto& r) { return r.collisions.size() == 2; }));
  fs::remove(refused);
  test::MirrorTest::listed(*connection);
  EXPECT_TRUE(fs::exists(connection->map().local(owner)));
}

TEST_F(MirrorListingTest, AListingRemovesWhatTheServerLostButSparesOpenPendingAndLearnedFiles) {
  const std::string root = onServerPath("r");
  for (const char* name : {"gone/deep/a.txt", "open.txt", "saving/f.txt", "learned.txt", "kept.txt"}) {
    write(std::string("r/") + name, "theirs");
  }
  // A save waits for this file from an earlier run: the person's copy, based on a time the server never had.
  const std::string savingServer = onServerPath("r/saving/f.txt");
  RemotePathMap map{test::SshServer::destination, (folder_ / "mirror").string()};
  fs::create_directories(fs::path(map.local(savingServer)).parent_path());
  std::ofstream(map.local(savingServer)) << "mine";
  std::ofstream(folder_ / "mirror.pending-saves.json") << "{\"" << savingServer << "\":1}";

  auto connection = readyMirror();
  reports_.open.insert(local(connection, "r/open.txt"));
  connection->setRoots({root}, {});
  test::MirrorTest::listed(*connection);
  ASSERT_TRUE(connection->learnRecord(onServerPath("r/learned.txt")));
  ASSERT_TRUE(fs::exists(local(connection, "r/gone/deep/a.txt")));

  // Gone while nobody watched (a gone event spares no open file): the listing on reconnect finds it out.
  connection->disconnect();
  ASSERT_TRUE(test::eventually([&] { return connection->state() == RemoteState::idle() && !connection->watching(); }));
  for (const char* name : {"gone", "open.txt", "saving", "learned.txt"}) fs::remove_all(home() / "r" / name);
  reconnect(*connection);
  EXPECT_FALSE(fs::exists(local(connection, "r/gone")));
  EXPECT_FALSE(connection->record(local(connection, "r/gone/deep/a.txt")));
  EXPECT_TRUE(fs::exists(local(connection, "r/open.txt")));
  EXPECT_TRUE(fs::exists(local(connection, "r/learned.txt")));
  EXPECT_EQ(test::readFile(local(connection, "r/saving/f.txt")), "mine");
  EXPECT_TRUE(fs::exists(local(connection, "r/kept.txt")));
  // The save met a server file it was not based on: a conflict, kept for the person.
  ASSERT_TRUE(reports_.waitFor([](auto& r) { return !r.conflicts.empty(); }));
  EXPECT_EQ(reports_.conflicts[0], local(connection, "r/saving/f.txt"));
  EXPECT_TRUE(connection->isSaving(local(connection, "r/saving/f.txt")));
  EXPECT_FALSE(fs::exists(home() / "r/saving/f.txt"));
}

TEST_F(MirrorListingTest, AServerFileChangedUnderAFetchedCopy) {
  auto file = write("p/a.txt", "first");
  auto connection = mirrored({onServerPath("p")});
  const std::string mirror = local(connection, "p/a.txt");
  ASSERT_TRUE(fetched(*connection, mirror));
  ASSERT_EQ(test::readFile(mirror), "first");

  // Closed: it becomes a placeholder again, with the server's time.
  std::ofstream(file) << "second!";
  setTime(file, 1700000001000);
  test::MirrorTest::listed(*connection);
  EXPECT_EQ(fs::file_size(mirror), 0u);
  EXPECT_EQ(timeOf(mirror), 1700000001000);
  EXPECT_TRUE(connection->needsFetch(mirror));

  // Open in the editor: it is fetched instead.
  reports_.open.insert(mirror);
  std::ofstream(file) << "third, longer";
  test::MirrorTest::listed(*connection);
  EXPECT_TRUE(test::eventually([&] { return test::readFile(mirror) == "third, longer"; }));
  EXPECT_EQ(timeOf(mirror), timeOf(file));
}

TEST_F(MirrorListingTest, WithoutTheRemoteProgramFindListsAndPollingFollows) {
  adjustOptions_ = [this](RemoteConnectionOptions& options) { options.helperDirectory = (folder_ / "none").string(); };
  auto timings = mirrorTimings();
  timings.pollInterval = 0.3;
  auto existing = write("n/a.txt", "abc");
  auto connection = mirrored({onServerPath("n")}, timings);
  EXPECT_FALSE(connection->binDirectory());
  EXPECT_TRUE(test::eventually([&] { return connection->limited(); }));
  const std::string mirror = local(connection, "n/a.txt");
  EXPECT_TRUE(fs::exists(mirror));
  auto known = connection->record(mirror);
  ASSERT_TRUE(known);
  EXPECT_EQ(known->size, -1);
  EXPECT_EQ(known->modified, 0);

  write("n/later.txt", "l");
  EXPECT_TRUE(test::eventually([&] { return fs::exists(local(connection, "n/later.txt")); }));
  EXPECT_TRUE(reports_.waitFor([](auto& r) { return r.repositoryMoves >= 1; }));

  // A fetched copy is never turned back into a placeholder by a listing that knows no sizes.
  ASSERT_TRUE(fetched(*connection, mirror));
  EXPECT_EQ(test::readFile(mirror), "abc");
  test::MirrorTest::listed(*connection);
  EXPECT_EQ(test::readFile(mirror), "abc");
  EXPECT_FALSE(connection->learnRecord(onServerPath("n/a.txt")));
}

TEST_F(MirrorListingTest, LearnFoldersAndRealPaths) {
  auto file = write("l/src/file.txt", "12345");
  fs::create_directories(home() / "l/file10");
  fs::create_directories(home() / "l/file2");
  fs::create_directories(home() / "l/raw\xff");
  fs::create_directory_symlink(home() / "l/src", home() / "l/link");
  fs::create_directory_symlink(home() / "l/raw\xff", home() / "l/rawlink");
  auto connection = mirrored({});

  auto learned = connection->learnRecord(onServerPath("l/src/file.txt"));
  ASSERT_TRUE(learned);
  EXPECT_EQ(learned->kind, RemoteRecord::Kind::file);
  EXPECT_EQ(learned->size, 5);
  EXPECT_EQ(learned->modified, timeOf(file));
  EXPECT_EQ(timeOf(local(connection, "l/src/file.txt")), timeOf(file));
  EXPECT_EQ(connection->record(local(connection, "l/src/file.txt")), learned);
  EXPECT_FALSE(connection->learnRecord(onServerPath("l/none")));
  EXPECT_FALSE(fs::exists(local(connection, "l/none")));

  // Names that are not UTF-8 keep their bytes, so that they name the same folders when sent back.
  EXPECT_EQ(connection->folders(onServerPath("l")),
            (std::vector<std::string>{"file2", "file10", "link", "rawlink", "raw\xff", "src"}));
  EXPECT_EQ(connection->folders(onServerPath("l/src/file.txt")), std::nullopt);
  EXPECT_EQ(connection->resolveFolder("~/l/link"), fs::canonical(home() / "l/src").string());
  EXPECT_EQ(connection->resolveFolder("~/l/rawlink"), fs::canonical(home() / "l/raw\xff").string());
  EXPECT_EQ(connection->resolveFolder("~/l/missing"), std::nullopt);
}

TEST_F(MirrorListingTest, RootsInAnotherOrderChangeNothing) {
  write("a/x", "x");
  write("b/y", "y");
  auto connection = mirrored({onServerPath("b"), onServerPath("a")});
  EXPECT_EQ(connection->roots(), (std::vector<std::string>{onServerPath("a"), onServerPath("b")}));
  EXPECT_EQ(connection->excludes(), (std::vector<std::string>{".DS_Store", ".git"}));
  // The same roots and excludes: no listing, so a file removed from the mirror stays away.
  fs::remove(local(connection, "a/x"));
  connection->setRoots({onServerPath("a"), onServerPath("b"), onServerPath("a/")}, {".git"});
  settle(*connection);
  EXPECT_FALSE(fs::exists(local(connection, "a/x")));
  connection->setRoots({onServerPath("a")}, {"node_modules"});
  settle(*connection);
  EXPECT_TRUE(fs::exists(local(connection, "a/x")));
  EXPECT_EQ(connection->excludes(), (std::vector<std::string>{".DS_Store", ".git", "node_modules"}));
}

}  // namespace
}  // namespace mirror_listing_test
}  // namespace vesk
