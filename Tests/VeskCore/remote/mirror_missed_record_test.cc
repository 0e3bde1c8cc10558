// An edit the pending-saves record missed is never lost: the mirror knows
// what it last placed in each file (its base), and a copy that is not its
// base is kept and sent whatever the record says; a change the record could
// not take waits in a journal beside it; an upload's end removes only the
// save it delivered.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <ostream>

#include "VeskCore/core/lock_file.h"
#include "VeskCore/remote/pending_saves_record.h"
#include "mirror_fixture.h"
#include "support/expected_error.h"

namespace vesk {
namespace mirror_missed_record_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class MissedRecordTest : public test::MirrorTest {
 protected:
  // Short waits for the record's lock.
  static RemoteTimings shortLockTimings() {
    RemoteTimings timings = mirrorTimings();
    timings.recordLockWait = 0.2;
    timings.recordQuitWait = 0.5;
    return timings;
  }

  static void save(const std::string& local, const std::string& text) { std::ofstream(local, std::ios::trunc) << text; }

  // The installed remote program with its write jobs held at a gate: each
  // marks its start, then waits while the gate is shut.
  void gatedWrites(const std::shared_ptr<RemoteConnection>& connection) {
    const fs::path installed = *connection->binDirectory() + "/vesk-remote";
    const fs::path real = folder_ / "real-vesk-remote";
    if (!fs::exists(real)) fs::copy_file(installed, real);
    fs::remove(installed);
    std::ofstream(installed) << "#!/bin/sh\nif [ \"$1\" = write ]; then touch '" << (folder_ / "write.started").string()
                             << "'; while [ ! -e '" << (folder_ / "write.open").string()
                             << "' ]; do sleep 0.02; done\nfi\nexec '" << real.string() << "' \"$@\"\n";
    fs::permissions(installed, fs::perms(0755));
  }
  bool writeStarted() const { return fs::exists(folder_ / "write.started"); }
  void openGate() const { std::ofstream(folder_ / "write.open").flush(); }
};

// The files beside a mirror folder that keep its pending saves.
struct RecordPlace {
  std::string lock, journal;
  explicit RecordPlace(const std::string& root)
      : lock(root + ".pending-saves.lock"), journal(root + ".pending-saves.journal") {}
};

// How the record misses a change: what is in the way while the edit is
// saved, and until when. A lock another app holds is let go before the quit
// or after it; anything else stays in the way for good.
struct Missed {
  enum class LockFreed { beforeQuit, afterQuit };
  const char* name;
  std::function<UniqueFd(const RecordPlace&, const fs::path& folder)> arrange;
  LockFreed freed = LockFreed::afterQuit;
  bool quitRightAfter = false;
  // The journal's place is cleared just before the quit, the lock still held:
  // the quit then keeps the change in the journal.
  bool journalFreedBeforeQuit = false;
};

UniqueFd lockHeldByAnotherApp(const RecordPlace& place) { return LockFile::taken(place.lock, 1s); }

// Sets or clears the immutable flag of a file: what no process may open for
// writing, root included, as a root-owned file is to the person's app.
bool setImmutable(const std::string& path, bool on) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  int flags = 0;
  if (!fd || ::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) != 0) return false;
  flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
  return ::ioctl(fd.get(), FS_IOC_SETFLAGS, &flags) == 0;
}

// A lock file the app may not open: another user's (root's) file. The test
// runs as root, so the immutable flag stands in for the owner.
UniqueFd lockFileOfAnotherUser(const RecordPlace& place) {
  { std::ofstream(place.lock).flush(); }
  EXPECT_TRUE(setImmutable(place.lock, true)) << "the storage takes no immutable flag";
  EXPECT_LT(::open(place.lock.c_str(), O_RDWR | O_CLOEXEC), 0);
  return UniqueFd();
}

void replaceWithFolder(const std::string& path) {
  fs::remove(path);
  fs::create_directories(path);
}

void PrintTo(const Missed& missed, std::ostream* out) { *out << missed.name; }

std::string missedName(const ::testing::TestParamInfo<Missed>& info) {
  std::string name;
  for (const char* c = info.param.name; *c; ++c) {
    if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
  }
  return name;
}

class AnEditTheRecordMissed : public MissedRecordTest, public ::testing::WithParamInterface<Missed> {
 protected:
  // A lock file made immutable goes with the test's folder.
  void TearDown() override {
    (void)setImmutable(RecordPlace((folder_ / "mirror").string()).lock, false);
    MissedRecordTest::TearDown();
  }
};

// The server is away: the save waits, the record does not take it, the app
// quits. At the next start the listing finds the copy that is not the
// mirror's base: it is never cut to a placeholder, and it reaches the server.
TEST_P(AnEditTheRecordMissed, SurvivesTheNextStart) {
  const Missed& missed = GetParam();
  auto file = write("k/a.txt", "theirs");
  const RecordPlace place((folder_ / "mirror").string());
  adjustOptions_ = [this](RemoteConnectionOptions& options) { options.localRoot = (folder_ / "mirror").string(); };
  UniqueFd heldByAnotherApp;
  {
    auto connection = mirrored({onServerPath("k")}, shortLockTimings());
    const std::string mirror = local(connection, "k/a.txt");
    ASSERT_TRUE(fetched(*connection, mirror));
    connection->disconnect();
    ASSERT_TRUE(test::eventually([&] { return connection->state() == RemoteState::idle(); }));
    heldByAnotherApp = missed.arrange(place, folder_.path());
    save(mirror, "my edit, longer than theirs");
    if (missed.quitRightAfter) {
      connection->push(mirror);
    } else {
      auto waiting = pushed(*connection, mirror);
      ASSERT_FALSE(waiting);
      EXPECT_EQ(test::errorOf(waiting).description, "Waiting for the connection.");
    }
    if (missed.freed == Missed::LockFreed::beforeQuit) heldByAnotherApp.reset();
    if (missed.journalFreedBeforeQuit) fs::remove_all(place.journal);
    connection->endForQuit();
    if (missed.journalFreedBeforeQuit) {
      const auto journal = PendingSavesFile::decodeJournal(test::readFile(place.journal));
      EXPECT_TRUE(std::any_of(journal.changes.begin(), journal.changes.end(), [&](const auto& change) {
        return change.second.kind == PendingSavesFile::Change::Kind::save &&
               change.second.path == onServerPath("k/a.txt");
      })) << "kept in the journal at the quit";
    }
    // Never in memory only: on disk in the record or its journal, or else the mark that it may lack changes.
    auto kept = PendingSavesRecord::read(PendingSavesRecord::placeOf(connection->map()), false);
    EXPECT_TRUE((kept && kept->saves.count(onServerPath("k/a.txt"))) ||
                fs::exists(connection->map().localRoot + ".pending-saves.unknown"));
    if (missed.freed == Missed::LockFreed::beforeQuit) {
      EXPECT_EQ(PendingSavesFile::decode(test::readFile(connection->map().localRoot + ".pending-saves.json"))
                    .saves.count(onServerPath("k/a.txt")),
                1u)
          << "taken into the record at the quit";
    }
  }
  heldByAnotherApp.reset();

  auto next = mirrored({onServerPath("k")}, shortLockTimings());
  const std::string mirror = local(next, "k/a.txt");
  EXPECT_EQ(test::readFile(mirror), "my edit, longer than theirs");
  EXPECT_TRUE(test::eventually([&] { return test::readFile(file) == "my edit, longer than theirs"; }));
  EXPECT_TRUE(test::eventually([&] { return !next->isSaving(mirror); }));
  listed(*next);
  EXPECT_EQ(test::readFile(mirror), "my edit, longer than theirs");
  EXPECT_TRUE(reports_.conflicts.empty());
  next->disconnect();
}

// A listing or a fetch never cuts or replaces a copy that is not what the
// mirror last placed there, whatever the record says (here it never heard
// of the edit): the copy becomes a pending save. With a base it goes with
// the base's time as the change check, which the server's change makes a
// conflict; without one it waits for the person as a conflict at once.
TEST_F(MissedRecordTest, AFetchOrListingNeverReplacesACopyThatIsNotItsBase) {
  struct Case {
    const char* name;
    bool fetchedFirst;
  } cases[] = {{"an edit of a fetched copy", true}, {"content in a placeholder", false}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = "f" + std::to_string(n);
    adjustOptions_ = [this, n](RemoteConnectionOptions& options) {
      options.localRoot = (folder_ / ("m" + std::to_string(n))).string();
    };
    ++n;
    auto file = write(folder + "/a.txt", "theirs");
    auto connection = mirrored({onServerPath(folder)});
    const std::string mirror = local(connection, folder + "/a.txt");
    if (c.fetchedFirst) {
      ASSERT_TRUE(fetched(*connection, mirror));
    }
    save(mirror, "my edit, never pushed");
    write(folder + "/a.txt", "theirs, changed on the server");
    setTime(file, timeOf(file) + 5000);
    EXPECT_TRUE(fetched(*connection, mirror));
    EXPECT_EQ(test::readFile(mirror), "my edit, never pushed");
    ASSERT_TRUE(
        reports_.waitFor([&](auto& r) { return std::count(r.conflicts.begin(), r.conflicts.end(), mirror) > 0; }));
    EXPECT_TRUE(connection->isSaving(mirror));
    listed(*connection);
    EXPECT_EQ(test::readFile(mirror), "my edit, never pushed");
    EXPECT_EQ(test::readFile(file), "theirs, changed on the server");
    connection->disconnect();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Mirror, AnEditTheRecordMissed,
    ::testing::Values(
        Missed{"the lock held by another app", [](const auto& place, const fs::path&) {
                 return lockHeldByAnotherApp(place);
               }},
        Missed{"the lock path a folder",
               [](const auto& place, const fs::path&) {
                 replaceWithFolder(place.lock);
                 return UniqueFd();
               }},
        Missed{"the lock path a link",
               [](const auto& place, const fs::path& folder) {
                 fs::remove(place.lock);
                 fs::create_directories(folder / "elsewhere");
                 fs::create_symlink(folder / "elsewhere" / "lock", place.lock);
                 return UniqueFd();
               }},
        Missed{"the lock path a file of another user", [](const auto& place, const fs::path&) {
                 return lockFileOfAnotherUser(place);
               }},
        Missed{"the lock and the journal in the way",
               [](const auto& place, const fs::path&) {
                 replaceWithFolder(place.lock);
                 replaceWithFolder(place.journal);
                 return UniqueFd();
               }},
        // Quitting with the change in memory only: the quit takes the lock.
        Missed{"the lock held and the journal in the way until the quit",
               [](const auto& place, const fs::path&) {
                 replaceWithFolder(place.journal);
                 return lockHeldByAnotherApp(place);
               },
               Missed::LockFreed::beforeQuit},
        Missed{"a quit right after the save",
               [](const auto& place, const fs::path&) { return lockHeldByAnotherApp(place); },
               Missed::LockFreed::afterQuit, true},
        // The lock is held through the quit: the quit keeps the change in the journal.
        Missed{"the lock held through the quit and the journal in the way until it",
               [](const auto& place, const fs::path&) {
                 replaceWithFolder(place.journal);
                 return lockHeldByAnotherApp(place);
               },
               Missed::LockFreed::afterQuit, false, true}),
    missedName);

// Two apps on one home save one file while another holds the record's lock,
// so that every change of the record waits in its journal. Whichever upload
// ends first removes only the save it delivered; a conflict is settled as
// delivered only where the record shows the mirror's very bytes on the
// server; the next start finds the last save on the server and in the mirror.
class TwoAppsOneFile : public MissedRecordTest {
 protected:
  void SetUp() override {
    MissedRecordTest::SetUp();
    file_ = write("t/a.txt", "theirs");
    one_ = mirrored({onServerPath("t")}, shortLockTimings());
    two_ = mirrored({onServerPath("t")}, shortLockTimings());
    mirror_ = local(one_, "t/a.txt");
    ASSERT_EQ(local(two_, "t/a.txt"), mirror_);
    ASSERT_TRUE(fetched(*one_, mirror_));
    held_ = LockFile::taken(RecordPlace(one_->map().localRoot).lock, 1s);
    ASSERT_TRUE(held_);
  }

  void takeOffline(RemoteConnection& app) {
    app.disconnect();
    ASSERT_TRUE(test::eventually([&] { return app.state() == RemoteState::idle(); }));
  }

  // The lock is let go and both apps quit; the next start finds the last save everywhere.
  void expectTheNextStartHas(const std::string& text) {
    EXPECT_TRUE(test::eventually([&] { return test::readFile(file_) == text; }));
    EXPECT_TRUE(test::eventually([&] { return !one_->hasPendingSaves(); }));
    held_.reset();
    for (const auto& app : {one_, two_}) {
      app->disconnect();
      app->endForQuit();
    }
    auto next = mirrored({onServerPath("t")}, shortLockTimings());
    EXPECT_EQ(test::readFile(mirror_), text);
    EXPECT_EQ(test::readFile(file_), text);
    EXPECT_FALSE(next->isSaving(mirror_));
    EXPECT_TRUE(reports_.conflicts.empty());
  }

  fs::path file_;
  std::shared_ptr<RemoteConnection> one_, two_;
  std::string mirror_;
  UniqueFd held_;
};

// The second app saves while the first app's upload is on its way: the
// first sends the file again, and the second's retry meets a change the
// record shows as its own bytes.
TEST_F(TwoAppsOneFile, TheSecondSavesWhileTheFirstUploads) {
  gatedWrites(one_);
  save(mirror_, "from one");
  auto first = std::make_shared<std::promise<test::Outcome>>();
  auto firstDone = first->get_future();
  one_->push(mirror_, [first](const test::Outcome& o) { first->set_value(o); });
  ASSERT_TRUE(test::eventually([&] { return writeStarted(); }));
  takeOffline(*two_);
  save(mirror_, "from two, later");
  EXPECT_FALSE(pushed(*two_, mirror_));
  openGate();
  ASSERT_EQ(firstDone.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(firstDone.get());
  reconnect(*two_);
  expectTheNextStartHas("from two, later");
}

// The second app, away from the server, saves on top of what the first app
// delivered, with the older time it knew: its save goes once more, checked
// against the time of the first app's save, and is neither lost nor a conflict.
TEST_F(TwoAppsOneFile, TheSecondSavesOnTopOfTheFirstWithAnOlderTime) {
  takeOffline(*two_);
  save(mirror_, "from one");
  ASSERT_TRUE(pushed(*one_, mirror_));
  EXPECT_EQ(test::readFile(file_), "from one");
  save(mirror_, "from two, on top of one");
  EXPECT_FALSE(pushed(*two_, mirror_));
  reconnect(*two_);
  expectTheNextStartHas("from two, on top of one");
}

}  // namespace
}  // namespace mirror_missed_record_test
}  // namespace vesk
