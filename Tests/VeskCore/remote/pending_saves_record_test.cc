// The shared pending-saves record: changes merge into what is on disk,
// nothing is written while another holds the lock or the file cannot be
// read, and a damaged file is kept whole while the mirror files it may have
// spoken for stay unchecked on disk.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "VeskCore/core/durable_file.h"
#include "VeskCore/core/lock_file.h"
#include "VeskCore/remote/mirror_files.h"
#include "VeskCore/remote/pending_saves_file.h"
#include "VeskCore/remote/pending_saves_record.h"
#include "support/as_nobody.h"
#include "support/expected_error.h"
#include "support/temp_dir.h"

namespace vesk {
namespace pending_saves_record_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Table = PendingSavesRecord::Table;
using Refusal = PendingSavesRecord::Refusal;
using Change = PendingSavesRecord::Change;
using Base = PendingSavesRecord::Base;

class PendingSavesRecordTest : public ::testing::Test {
 protected:
  PendingSavesRecord::Place place() const {
    return PendingSavesRecord::placeOf(RemotePathMap{"box", (dir_ / "box").string()});
  }
  std::string file() const { return place().file; }
  static std::vector<Change> add(std::string path, std::int64_t base) {
    return {{Change::Kind::save, std::move(path), base, 1, {}}};
  }
  static std::vector<Change> drop(std::string path) { return {{Change::Kind::drop, std::move(path), 0, 0, {}}}; }

  test::TempDir dir_;
};

// Each writer changes what is on disk, never its own table: two connections
// that each add a save, and one that removes its own, leave the other's.
TEST_F(PendingSavesRecordTest, ChangesMergeIntoWhatIsOnDisk) {
  auto one = PendingSavesRecord::change(place(), add("/a", 1), 1s);
  auto two = PendingSavesRecord::change(place(), add("/b", 2), 1s);
  ASSERT_TRUE(one && two);
  EXPECT_EQ(two->saves, (std::map<std::string, std::int64_t>{{"/a", 1}, {"/b", 2}}));
  auto removed = PendingSavesRecord::change(place(), drop("/a"), 1s);
  ASSERT_TRUE(removed);
  EXPECT_EQ(PendingSavesFile::decode(test::readFile(file())).saves, (std::map<std::string, std::int64_t>{{"/b", 2}}));
  auto last = PendingSavesRecord::change(place(), drop("/b"), 1s);
  ASSERT_TRUE(last);
  EXPECT_FALSE(fs::exists(file()));
}

// What the record cannot safely take is refused, and the file is left as it was.
TEST_F(PendingSavesRecordTest, NothingIsWrittenBlind) {
  const std::string before = R"({"/kept":7})";
  struct Case {
    const char* name;
    std::function<void()> arrange;
    Refusal refusal;
  };
  const Case cases[] = {
      {"another holds the lock", [] {}, Refusal::locked},
      {"the record cannot be opened (a link loop)",
       [this] {
         fs::remove(file());
         fs::create_symlink(file() + ".loop", file());
         fs::create_symlink(file(), file() + ".loop");
       },
       Refusal::unreadable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(file());
    fs::remove(file() + ".loop");
    dir_.write("box.pending-saves.json", before);
    c.arrange();
    UniqueFd held;
    if (c.refusal == Refusal::locked) held = LockFile::taken(place().lock, 1s);
    auto changed = PendingSavesRecord::change(place(), add("/new", 1), 50ms);
    ASSERT_FALSE(changed);
    EXPECT_EQ(test::errorOf(changed), c.refusal);
    EXPECT_FALSE(fs::exists(file() + ".damaged"));
    if (c.refusal == Refusal::locked) {
      EXPECT_EQ(test::readFile(file()), before);
    }
  }
  fs::remove(file());
  fs::remove(file() + ".loop");
}

// A read error is no damage: a record that cannot be read (here: its
// permissions, for a user other than root) is neither set aside nor replaced.
TEST_F(PendingSavesRecordTest, AnUnreadableRecordIsNoDamage) {
  const std::string before = R"({"/kept":7})";
  auto record = dir_.write("box.pending-saves.json", before);
  ASSERT_EQ(::chown(dir_.path().c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chown(record.c_str(), 65534, 65534), 0);
  ::chmod(record.c_str(), 0);
  const int answer = test::asNobody([this] {
    auto changed = PendingSavesRecord::change(place(), add("/new", 1), 1s);
    if (changed) return 1;
    return test::errorOf(changed) == Refusal::unreadable ? 0 : 2;
  });
  EXPECT_EQ(answer, 0);
  ::chmod(record.c_str(), 0600);
  EXPECT_EQ(test::readFile(record), before);
  EXPECT_FALSE(fs::exists(record.string() + ".damaged"));

  // Edits made while it could not be read are in no record: the next reader
  // that can read it takes the mirror's files with content as unchecked.
  dir_.write("box/h/edited.txt", "an edit made meanwhile");
  auto read = PendingSavesRecord::change(place(), {}, 1s);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->saves, (std::map<std::string, std::int64_t>{{"/kept", 7}}));
  EXPECT_EQ(read->unchecked.count("/h/edited.txt"), 1u);
  EXPECT_FALSE(fs::exists(place().unknown));
  EXPECT_EQ(PendingSavesFile::decode(test::readFile(record)).unchecked, read->unchecked);
}

// A damaged record stays whole under a second name. The saves that read go
// on; every mirror file with content that is no save is unchecked, on disk,
// and stays so for the next reader until it is marked checked.
TEST_F(PendingSavesRecordTest, ADamagedRecordLeavesTheMirrorFilesUncheckedOnDisk) {
  const fs::path mirror = dir_ / "box";
  dir_.write("box/h/edited.txt", "an edit nobody knows of");
  dir_.write("box/h/pending.txt", "a save that reads");
  dir_.write("box/h/placeholder.txt", "");
  MirrorFiles::setModified((mirror / "h/edited.txt").string(), 1700000000123);
  const std::string damaged = R"({"/h/pending.txt": 5, "/h/gone.txt": "x"})";
  dir_.write("box.pending-saves.json", damaged);

  auto read = PendingSavesRecord::change(place(), {}, 1s);
  ASSERT_TRUE(read);
  EXPECT_EQ(test::readFile(file() + ".damaged"), damaged);
  EXPECT_EQ(read->saves, (std::map<std::string, std::int64_t>{{"/h/pending.txt", 5}}));
  EXPECT_EQ(read->unchecked, (std::map<std::string, std::int64_t>{{"/h/edited.txt", 1700000000123}}));

  // The next reader finds the same, written whole.
  auto again = PendingSavesRecord::change(place(), {}, 1s);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *read);
  EXPECT_FALSE(fs::exists(file() + ".damaged-2"));
  auto loaded = PendingSavesFile::decode(test::readFile(file()));
  EXPECT_TRUE(loaded.whole);
  EXPECT_EQ(loaded.unchecked, read->unchecked);

  // Checked against the server: gone from the record.
  auto checked = PendingSavesRecord::change(place(), {{Change::Kind::checked, "/h/edited.txt", 0, 0, {}}}, 1s);
  ASSERT_TRUE(checked);
  EXPECT_TRUE(checked->unchecked.empty());
  EXPECT_TRUE(PendingSavesFile::decode(test::readFile(file())).unchecked.empty());
}

// A writer killed between writing its new record and putting it in place
// leaves a temporary beside the record: the next change sweeps it, and
// leaves anything else there alone.
TEST_F(PendingSavesRecordTest, WhatAKilledWriterLeftBesideTheRecordIsSwept) {
  const auto left = dir_.write(DurableFile::temporaryName("box.pending-saves.json"), R"({"/half":1})");
  const auto other = dir_.write("box.pending-saves.json.kept", "the person's");
  auto changed = PendingSavesRecord::change(place(), add("/a", 1), 1s);
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->saves, (std::map<std::string, std::int64_t>{{"/a", 1}}));
  EXPECT_FALSE(fs::exists(left));
  EXPECT_EQ(test::readFile(other), "the person's");
}

// An upload's end removes the save it began with, never one made since,
// by this app or another sharing the record.
TEST_F(PendingSavesRecordTest, AnUploadRemovesOnlyTheSaveItDelivered) {
  ASSERT_TRUE(PendingSavesRecord::change(place(), {{Change::Kind::save, "/a", 5, 11, {}}}, 1s));
  ASSERT_TRUE(PendingSavesRecord::change(place(), {{Change::Kind::save, "/a", 9, 12, {}}}, 1s));
  auto first = PendingSavesRecord::change(place(), {{Change::Kind::delivered, "/a", 0, 11, {}}}, 1s);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->saves, (std::map<std::string, std::int64_t>{{"/a", 5}})) << "the first save's base time stays";
  EXPECT_EQ(first->generations.at("/a"), 12u);
  auto second = PendingSavesRecord::change(place(), {{Change::Kind::delivered, "/a", 0, 12, {}}}, 1s);
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->saves.empty());
  EXPECT_TRUE(second->generations.empty());
  EXPECT_FALSE(fs::exists(file()));
}

// A change the record cannot take (its lock held by another, or its lock
// file one this user cannot open) waits on disk in the journal beside it:
// every reader sees it, and the next holder of the lock takes it in once.
TEST_F(PendingSavesRecordTest, ChangesTheRecordCannotTakeWaitInItsJournal) {
  const Base base{3, 1700000000123, "ab", 0, 0, 0};
  ASSERT_TRUE(PendingSavesRecord::change(place(), {{Change::Kind::base, "/b", 0, 0, base}}, 1s));
  {
    UniqueFd held = LockFile::taken(place().lock, 1s);
    auto refused = PendingSavesRecord::change(place(), add("/a", 7), 50ms);
    ASSERT_FALSE(refused);
    EXPECT_EQ(test::errorOf(refused), Refusal::locked);
    ASSERT_TRUE(PendingSavesRecord::keep(place(), add("/a", 7), 1s));
    ASSERT_TRUE(PendingSavesRecord::keep(place(), {{Change::Kind::noBase, "/b", 0, 0, {}}}, 1s));
    auto seen = PendingSavesRecord::read(place());
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->saves, (std::map<std::string, std::int64_t>{{"/a", 7}}));
    EXPECT_TRUE(seen->bases.empty());
    EXPECT_TRUE(fs::exists(place().journal));
  }
  // Taken in: the journal goes, the record holds its changes.
  const std::string journal = test::readFile(place().journal);
  auto merged = PendingSavesRecord::change(place(), {}, 1s);
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->saves, (std::map<std::string, std::int64_t>{{"/a", 7}}));
  EXPECT_TRUE(merged->bases.empty());
  EXPECT_FALSE(fs::exists(place().journal));
  // A journal that stayed after it was taken in (a stop between the two
  // steps) is not taken in twice: the save delivered since stays gone.
  ASSERT_TRUE(PendingSavesRecord::change(place(), {{Change::Kind::delivered, "/a", 0, 1, {}}}, 1s));
  dir_.write("box.pending-saves.journal", journal);
  ASSERT_TRUE(fs::exists(file()));
  auto again = PendingSavesRecord::change(place(), {}, 1s);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->saves.empty());
  EXPECT_TRUE(again->bases.empty());

  // A lock file this user cannot open (another user's) refuses as a held lock does.
  ASSERT_EQ(::chown(dir_.path().c_str(), 65534, 65534), 0);
  dir_.write("box.pending-saves.lock", "");
  ::chmod(place().lock.c_str(), 0600);
  const int answer = test::asNobody([this] {
    auto refused = PendingSavesRecord::change(place(), add("/c", 3), 100ms);
    if (refused || test::errorOf(refused) != Refusal::locked) return 1;
    if (!PendingSavesRecord::keep(place(), add("/c", 3), 1s)) return 2;
    auto seen = PendingSavesRecord::read(place());
    return seen && seen->saves.count("/c") ? 0 : 3;
  });
  EXPECT_EQ(answer, 0);
}

// A journal line that does not read is a change nobody knows: what the
// mirror holds is unchecked, as for a damaged record. A last line still
// being written (no line end yet) is not taken, and is no damage.
TEST_F(PendingSavesRecordTest, AJournalLineThatDoesNotReadLeavesTheMirrorUnchecked) {
  dir_.write("box/h/edited.txt", "an edit");
  const std::string header = "vesk-journal 1\n";
  const std::string save = *PendingSavesFile::journalLine({Change::Kind::save, "/h/a", 4, 2, {}});
  dir_.write("box.pending-saves.journal", header + save + save.substr(0, 10));
  auto read = PendingSavesRecord::read(place());
  ASSERT_TRUE(read);
  EXPECT_EQ(read->saves, (std::map<std::string, std::int64_t>{{"/h/a", 4}}));
  EXPECT_TRUE(read->unchecked.empty());

  dir_.write("box.pending-saves.journal", header + "[\"save\", 7]\n" + save);
  auto damaged = PendingSavesRecord::change(place(), {}, 1s);
  ASSERT_TRUE(damaged);
  EXPECT_EQ(damaged->saves, (std::map<std::string, std::int64_t>{{"/h/a", 4}}));
  EXPECT_EQ(damaged->unchecked.count("/h/edited.txt"), 1u);
  EXPECT_FALSE(fs::exists(place().journal));
}

// Writers that add to the journal while another holds the lock and takes
// the journal in, again and again: no change is lost, none taken twice. The
// writers go on after one taking-in is known to have ended, so that they
// also start a new journal after the old one went.
TEST_F(PendingSavesRecordTest, NoChangeIsLostWhileTheJournalIsTakenIn) {
  constexpr int kWriters = 4, kEach = 40;
  int halfway[2], goOn[2];
  ASSERT_EQ(::pipe(halfway), 0);
  ASSERT_EQ(::pipe(goOn), 0);
  std::vector<pid_t> writers;
  for (int w = 0; w < kWriters; ++w) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (int i = 0; i < kEach; ++i) {
        if (i == kEach / 2) {
          char byte = 'h';
          if (::write(halfway[1], &byte, 1) != 1 || ::read(goOn[0], &byte, 1) != 1) ::_exit(2);
        }
        const std::string path = "/w" + std::to_string(w) + "/" + std::to_string(i);
        if (!PendingSavesRecord::keep(place(), add(path, i), 10s)) ::_exit(1);
      }
      ::_exit(0);
    }
    writers.push_back(child);
  }
  for (int w = 0; w < kWriters; ++w) {
    char byte;
    ASSERT_EQ(::read(halfway[0], &byte, 1), 1);
  }
  auto first = PendingSavesRecord::change(place(), {}, 10s);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->saves.size(), static_cast<std::size_t>(kWriters * kEach / 2));
  EXPECT_FALSE(fs::exists(place().journal));
  const std::string go(kWriters, 'g');
  ASSERT_EQ(::write(goOn[1], go.data(), go.size()), static_cast<ssize_t>(go.size()));
  std::vector<int> statuses;
  while (statuses.size() < writers.size()) {
    ASSERT_TRUE(PendingSavesRecord::change(place(), {}, 10s));
    for (pid_t writer : writers) {
      int status = 0;
      if (::waitpid(writer, &status, WNOHANG) == writer) statuses.push_back(status);
    }
  }
  for (int status : statuses) EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  for (int fd : {halfway[0], halfway[1], goOn[0], goOn[1]}) ::close(fd);
  auto last = PendingSavesRecord::change(place(), {}, 10s);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->saves.size(), static_cast<std::size_t>(kWriters * kEach));
  EXPECT_FALSE(fs::exists(place().journal));
}

}  // namespace
}  // namespace pending_saves_record_test
}  // namespace vesk
