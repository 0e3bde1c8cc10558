// The `watch` job on real trees with real inotify events.
#include <fcntl.h>
#include <signal.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "remote_harness.h"
#include "support/program_run.h"
#include "support/temp_dir.h"

namespace watch_test {

namespace fs = std::filesystem;
using namespace vesk::test;
using namespace std::chrono_literals;

namespace {

class Watch : public ::testing::Test {
 protected:
  TempDir dir;
  std::string root() const { return (dir / "t").string(); }
  std::string at(const std::string& relative) const { return root() + "/" + relative; }

  void SetUp() override { fs::create_directories(dir / "t"); }

  std::unique_ptr<Running> start(std::vector<std::string> extra = {}, SpawnOptions options = {}) {
    std::vector<std::string> args{"watch", root()};
    args.insert(args.end(), extra.begin(), extra.end());
    auto run = std::make_unique<Running>(builtProgram("vesk-remote"), args, std::move(options));
    EXPECT_TRUE(run->waitFor([](const std::string& out) { return hasMarker(out, "ready"); })) << run->out();
    return run;
  }

  static bool waitForPath(Running& run, const std::string& path) {
    return run.waitFor([&](const std::string& out) { return hasPath(out, path); });
  }

  // The records after "!ready".
  static std::vector<Record> changes(const Running& run) {
    auto all = parseRecords(run.out());
    auto ready = std::find_if(all.begin(), all.end(), [](const Record& r) { return r.kind == '!' && r.path == "ready"; });
    return {ready == all.end() ? all.end() : ready + 1, all.end()};
  }
};

TEST_F(Watch, ReportsFileChangesAndRenamesInEventOrder) {
  dir.write("t/old.txt", "a");
  fs::create_directories(dir / "t/sub");
  auto run = start();
  dir.write("t/sub/new.txt", "abc");
  ASSERT_TRUE(waitForPath(*run, at("sub/new.txt")));
  fs::rename(dir / "t/old.txt", dir / "t/sub/renamed.txt");
  ASSERT_TRUE(waitForPath(*run, at("sub/renamed.txt")));
  auto records = changes(*run);
  ASSERT_EQ(records.size(), 3u) << ::testing::PrintToString(records);
  EXPECT_EQ(records[0].kind, 'f');
  EXPECT_EQ(records[0].size, 3);
  EXPECT_EQ(records[1], (Record{'-', 0, 0, at("old.txt")}));
  EXPECT_EQ(records[2].kind, 'f');
  EXPECT_EQ(records[2].path, at("sub/renamed.txt"));
}

TEST_F(Watch, AFileHeldOpenIsReportedWhenClosed) {
  dir.write("t/held", "1");
  auto run = start();
  int fd = open((dir / "t/held").c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "12345", 5), 5);
  // Events are read in order: once a file written after it is reported,
  // the write into the held file has been read, and it was not reported.
  dir.write("t/later", "1");
  ASSERT_TRUE(waitForPath(*run, at("later")));
  EXPECT_FALSE(hasPath(run->out(), at("held")));
  close(fd);
  ASSERT_TRUE(waitForPath(*run, at("held")));
  std::vector<Record> held;
  for (const Record& record : changes(*run)) {
    if (record.path == at("held")) held.push_back(record);
  }
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].size, 5);
}

TEST_F(Watch, AFolderMovedInIsListedAtOnceAndWatchedFromThenOn) {
  dir.write("outside/tree/a.txt", "a");
  dir.write("outside/tree/inner/b.txt", "bb");
  auto run = start();
  fs::rename(dir / "outside/tree", dir / "t/tree");
  ASSERT_TRUE(waitForPath(*run, at("tree")));
  auto records = changes(*run);
  std::vector<std::string> order;
  for (const auto& r : records) order.push_back(r.path);
  // The contents come first, the folder's own record with its batch.
  EXPECT_THAT(order, ::testing::IsSupersetOf({at("tree/a.txt"), at("tree/inner"), at("tree/inner/b.txt")}));
  EXPECT_EQ(order.back(), at("tree"));
  dir.write("t/tree/inner/c.txt", "c");
  EXPECT_TRUE(waitForPath(*run, at("tree/inner/c.txt")));
}

TEST_F(Watch, ADeletedFolderIsReportedByItsParentOnly) {
  dir.write("t/gone/file", "x");
  auto run = start();
  fs::remove_all(dir / "t/gone");
  ASSERT_TRUE(waitForPath(*run, at("gone")));
  // A change after the deletion: once it is reported, so is all the deletion gave.
  dir.write("t/after", "");
  ASSERT_TRUE(waitForPath(*run, at("after")));
  auto records = changes(*run);
  std::erase_if(records, [&](const Record& r) { return r.path == at("after"); });
  for (const auto& r : records) EXPECT_EQ(r.kind, '-') << r.path;
  auto gone = std::count_if(records.begin(), records.end(), [&](const Record& r) { return r.path == at("gone"); });
  EXPECT_EQ(gone, 1);
}

TEST_F(Watch, ExcludedNamesAreNeitherReportedNorWatched) {
  fs::create_directories(dir / "t/node_modules/pkg");
  auto run = start({"--exclude", "node_modules,*.tmp"});
  dir.write("t/node_modules/pkg/x.js", "");
  dir.write("t/scratch.tmp", "");
  dir.write("t/kept.txt", "");
  ASSERT_TRUE(waitForPath(*run, at("kept.txt")));
  auto records = changes(*run);
  ASSERT_EQ(records.size(), 1u) << ::testing::PrintToString(records);
}

TEST_F(Watch, ABurstBeyond4096PathsAsksForARescan) {
  auto run = start();
  // Held still while the files are made, so the whole burst waits in the
  // event queue at once however slowly a loaded machine makes them.
  ASSERT_EQ(kill(run->pid(), SIGSTOP), 0);
  for (int i = 0; i < 4200; ++i) {
    int fd = open((dir / "t" / ("f" + std::to_string(i))).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    close(fd);
  }
  ASSERT_EQ(kill(run->pid(), SIGCONT), 0);
  ASSERT_TRUE(run->waitFor([](const std::string& out) { return hasMarker(out, "rescan"); }));
  // Whatever came before the marker, the overflowing batch itself lists no paths.
  auto records = changes(*run);
  auto marker = std::find_if(records.begin(), records.end(), [](const Record& r) { return r.kind == '!'; });
  EXPECT_LT(std::distance(records.begin(), marker), 4096);
}

TEST_F(Watch, ACommitGivesGitEvenWhenGitIsExcluded) {
  auto git = [&](const std::string& args) {
    std::string command = "cd '" + root() + "' && git -c user.name=t -c user.email=t@t " + args + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  };
  git("init -q -b main");
  dir.write("t/a.txt", "a");
  git("add a.txt");
  git("commit -q -m one");
  auto run = start({"--exclude", ".git"});
  dir.write("t/a.txt", "b");
  git("commit -q -am two");
  ASSERT_TRUE(run->waitFor([](const std::string& out) { return hasMarker(out, "git"); }));
  for (const auto& r : changes(*run)) EXPECT_EQ(r.path.find("/.git/"), std::string::npos) << r.path;
}

TEST_F(Watch, EndsWhenInputClosesOrTheHeartbeatLapses) {
  auto run = start();
  run->closeInput();
  EXPECT_EQ(run->wait(3s), 0);

  SpawnOptions quick;
  quick.env = {"VESK_REMOTE_HEARTBEAT_SECONDS=1"};
  auto beating = start({"--heartbeat"}, quick);
  // Input keeps it alive past the limit (the watch's clock is this one)...
  const auto pastTheLimit = std::chrono::steady_clock::now() + 1500ms;
  while (std::chrono::steady_clock::now() < pastTheLimit && !beating->wait(20ms)) beating->send("\n");
  // ... as the record of a change made after the beats shows.
  dir.write("t/still-watched", "");
  EXPECT_TRUE(waitForPath(*beating, at("still-watched"))) << "ended";
  // Silence ends it.
  EXPECT_EQ(beating->wait(), 0);
}

}  // namespace

}  // namespace watch_test
