#include "VeskCore/core/guarded_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/expected_error.h"
#include "support/failing_file_calls.h"
#include "support/forked.h"
#include "support/temp_dir.h"

namespace vesk {
namespace guarded_file_test {
namespace {

namespace fs = std::filesystem;
using GuardedFile::Decision;
using GuardedFile::Found;
using test::FailingFileCalls;

std::set<std::string> namesIn(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

mode_t modeOf(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

GuardedFile::Options options(const FileCalls* calls = nullptr) {
  GuardedFile::Options chosen;
  chosen.lockWait = std::chrono::milliseconds(0);
  chosen.largest = 64;
  chosen.calls = calls;
  return chosen;
}

// The change sees what the file holds under the lock and writes what it
// makes of it; a temporary a killed change left is swept first; the old
// file's mode stays, and a link stays a link.
TEST(GuardedFile, AChangeIsMadeToWhatTheFileHoldsUnderTheLock) {
  test::TempDir dir;
  const fs::path file = dir.write("state.json", "one");
  fs::permissions(file, fs::perms(0640));
  dir.write(".state.json.0A1B2C3D.tmp", "left by a kill");
  dir.write(".other.json.0A1B2C3D.tmp", "not this file's");
  auto changed = GuardedFile::change(file, options(), [](const Found& found) {
    EXPECT_EQ(found.state, Found::State::read);
    return Decision::write(found.bytes + " two");
  });
  ASSERT_TRUE(changed) << test::errorOf(changed).description();
  EXPECT_TRUE(changed->written);
  EXPECT_EQ(test::readFile(file), "one two");
  EXPECT_EQ(modeOf(file), 0640u);
  EXPECT_EQ(namesIn(dir.path()), (std::set<std::string>{".other.json.0A1B2C3D.tmp", ".state.json.lock", "state.json"}));

  fs::create_symlink("state.json", dir / "link.json");
  ASSERT_TRUE(GuardedFile::change(dir / "link.json", options(), [](const Found& found) {
    return Decision::write(found.bytes + " three");
  }));
  EXPECT_TRUE(fs::is_symlink(dir / "link.json"));
  EXPECT_EQ(test::readFile(file), "one two three");
}

// Every step that fails is the answer, and before the rename the old file
// stands and no temporary stays; a failed flush of the folder comes after
// the new file is in place, and says so.
TEST(GuardedFile, EachFailedStepIsTheAnswer) {
  struct Case {
    FailingFileCalls::Kind kind;
    int nth;  // of the change's calls of that kind: the read, the temporary, the folder
    const char* call;
    bool committed;
  } cases[] = {
      {FailingFileCalls::Kind::open, 1, "open", false},   // the read: nothing to go on
      {FailingFileCalls::Kind::open, 2, "open", false},   // the temporary
      {FailingFileCalls::Kind::write, 1, "write", false},
      {FailingFileCalls::Kind::flush, 1, "fsync", false},  // the temporary
      {FailingFileCalls::Kind::rename, 1, "rename", false},
      {FailingFileCalls::Kind::open, 3, "open", true},    // the folder, to flush it
      {FailingFileCalls::Kind::flush, 2, "fsync", true},
  };
  for (const auto& c : cases) {
    const std::string name = FailingFileCalls::nameOf(c.kind) + " " + std::to_string(c.nth);
    SCOPED_TRACE(name);
    test::TempDir dir;
    const fs::path file = dir.write("state.json", "old");
    FailingFileCalls calls({c.kind, c.nth});
    auto changed = GuardedFile::change(file, options(&calls), [](const Found& found) {
      // A read that failed is no reason to write: the caller keeps the file.
      if (found.state != Found::State::read) return Decision::keep();
      return Decision::write("new");
    });
    ASSERT_TRUE(calls.fired());
    if (c.kind == FailingFileCalls::Kind::open && c.nth == 1) {
      ASSERT_TRUE(changed);
      EXPECT_FALSE(changed->written);
      EXPECT_EQ(test::readFile(file), "old");
      continue;
    }
    EXPECT_EQ(test::errorOf(changed).system.call, c.call);
    EXPECT_EQ(test::errorOf(changed).system.code, FailingFileCalls::errorOf(c.kind));
    EXPECT_EQ(test::errorOf(changed).committed, c.committed);
    EXPECT_EQ(test::readFile(file), c.committed ? "new" : "old");
    EXPECT_EQ(namesIn(dir.path()), (std::set<std::string>{".state.json.lock", "state.json"}));
  }
}

// A damaged file is moved aside only while it is still the file that was
// read, never over an earlier one set aside.
TEST(GuardedFile, ADamagedFileIsSetAsideOnlyWhileItIsTheOneRead) {
  test::TempDir dir;
  const fs::path file = dir.write("turns.json", "[garbage");
  dir.write("turns.json.damaged", "earlier");
  auto kept = GuardedFile::change(file, options(), [](const Found&) { return Decision::replacedAfterSettingAside("[]"); });
  ASSERT_TRUE(kept) << test::errorOf(kept).description();
  EXPECT_EQ(kept->setAside, dir / "turns.json.damaged-2");
  EXPECT_EQ(test::readFile(dir / "turns.json.damaged-2"), "[garbage");
  EXPECT_EQ(test::readFile(dir / "turns.json.damaged"), "earlier");
  EXPECT_EQ(test::readFile(file), "[]");

  // What was read is gone: the file there now is someone else's.
  const Found read = GuardedFile::read(file, 64);
  dir.write("replacement", "[\"theirs\"]");
  fs::rename(dir / "replacement", file);
  auto lock = GuardedFile::Lock::beside(file, std::chrono::milliseconds(0));
  ASSERT_TRUE(lock);
  auto refused = GuardedFile::setAside(*lock, file, read);
  EXPECT_EQ(test::errorOf(refused).system.code, ESTALE);
  EXPECT_EQ(test::readFile(file), "[\"theirs\"]");
}

// A new file is written whole and flushed, or not at all: a step that fails
// is the answer and takes away what it began, so that nobody reads a part
// of it as the whole; where anything stands already, nothing is written.
TEST(GuardedFile, ANewFileIsWholeOrAbsent) {
  struct Case {
    FailingFileCalls::Kind kind;
    const char* call;
  } cases[] = {
      {FailingFileCalls::Kind::open, "open"},
      {FailingFileCalls::Kind::write, "write"},
      {FailingFileCalls::Kind::flush, "fsync"},
  };
  test::TempDir dir;
  auto lock = GuardedFile::Lock::beside(dir / "placeholder", std::chrono::milliseconds(0));
  ASSERT_TRUE(lock);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    FailingFileCalls calls({c.kind, 1});
    auto written = GuardedFile::writeNew(*lock, dir / "placeholder", "the whole text", 0600, calls);
    ASSERT_TRUE(calls.fired());
    EXPECT_EQ(test::errorOf(written).system.call, c.call);
    EXPECT_EQ(test::errorOf(written).system.code, FailingFileCalls::errorOf(c.kind));
    EXPECT_FALSE(fs::exists(dir / "placeholder"));
  }
  ASSERT_TRUE(GuardedFile::writeNew(*lock, dir / "placeholder", "the whole text", 0600));
  EXPECT_EQ(test::readFile(dir / "placeholder"), "the whole text");
  EXPECT_EQ(modeOf(dir / "placeholder"), 0600u);
  auto again = GuardedFile::writeNew(*lock, dir / "placeholder", "other", 0600);
  EXPECT_EQ(test::errorOf(again).system.code, EEXIST);
  EXPECT_EQ(test::readFile(dir / "placeholder"), "the whole text");
}

// A move that takes a name only while nothing stands there.
TEST(GuardedFile, AMoveToANewNameNeverReplaces) {
  test::TempDir dir;
  auto lock = GuardedFile::Lock::beside(dir / "record", std::chrono::milliseconds(0));
  ASSERT_TRUE(lock);
  dir.write("record", "newer");
  dir.write("record.old", "older");
  auto taken = GuardedFile::renameNew(*lock, dir / "record", dir / "record.old");
  EXPECT_EQ(test::errorOf(taken).system.code, EEXIST);
  EXPECT_EQ(test::readFile(dir / "record.old"), "older");
  EXPECT_EQ(test::readFile(dir / "record"), "newer");
  ASSERT_TRUE(GuardedFile::renameNew(*lock, dir / "record", dir / "record.old-2"));
  EXPECT_EQ(test::readFile(dir / "record.old-2"), "newer");
  EXPECT_FALSE(fs::exists(dir / "record"));
}

// Makes the file at a path just before the change's rename puts its own there.
class SomeoneMakesItFirst : public FileCalls {
 public:
  explicit SomeoneMakesItFirst(fs::path file) : file_(std::move(file)) {}
  int rename(const char* from, const char* to, unsigned flags) const override {
    std::ofstream(file_) << "theirs";
    return FileCalls::rename(from, to, flags);
  }

 private:
  fs::path file_;
};

// A first file is made only where nothing stands: one made meanwhile by
// someone who does not take the lock stays, and the answer says so.
TEST(GuardedFile, ACreationNeverReplacesAFileMadeMeanwhile) {
  test::TempDir dir;
  const fs::path file = dir / "settings.json";
  const SomeoneMakesItFirst calls(file);
  auto made = GuardedFile::change(file, options(&calls), [](const Found& found) {
    EXPECT_EQ(found.state, Found::State::missing);
    return Decision::create("defaults");
  });
  EXPECT_EQ(test::errorOf(made).system.code, EEXIST);
  EXPECT_EQ(test::readFile(file), "theirs");
  EXPECT_EQ(namesIn(dir.path()), (std::set<std::string>{".settings.json.lock", "settings.json"}));
}

// Saves the file as another program does, without the lock, at the moment
// the change is about to put its new file in place (or, `whileStaging`,
// while it writes its temporary); `underTheExchange` writes, through a
// descriptor it opened before, just after the old file was exchanged out
// and before the change looks at it again. Once, or at every attempt. On a
// file system without the exchange (`noExchange`), the exchange fails as
// the kernel fails it there.
class AnotherWriter : public FileCalls {
 public:
  enum class Way { inPlace, inPlaceKeepingSizeAndTime, byRename, underTheExchange, whereNothingWas };
  struct Setting {
    Way way = Way::inPlace;
    bool always = false;
    bool whileStaging = false;
    bool noExchange = false;
  };
  AnotherWriter(fs::path file, Setting setting) : file_(std::move(file)), setting_(setting) {}

  int open(const char* path, int flags, mode_t mode) const override {
    if (setting_.whileStaging && (flags & O_CREAT) && due()) save();
    return FileCalls::open(path, flags, mode);
  }

  int rename(const char* from, const char* to, unsigned flags) const override {
    if (setting_.noExchange && flags == RENAME_EXCHANGE) {
      errno = EINVAL;
      return -1;
    }
    // Not as the change undoes an exchange: its own look found the save already.
    const bool undoing = from == lastFrom_;
    lastFrom_ = from;
    if (setting_.whileStaging || !due() || undoing || to != file_.string() || flags == 0) {
      return FileCalls::rename(from, to, flags);
    }
    if (setting_.way != Way::underTheExchange) {
      save();
      return FileCalls::rename(from, to, flags);
    }
    UniqueFd fd(::open(file_.c_str(), O_WRONLY | O_CLOEXEC));
    const int done = FileCalls::rename(from, to, flags);
    const std::string theirs = "new" + std::to_string(++saves_);
    EXPECT_EQ(::pwrite(fd.get(), theirs.data(), theirs.size(), 0), static_cast<ssize_t>(theirs.size()));
    return done;
  }

  int saves() const { return saves_; }

 private:
  bool due() const { return saves_ == 0 || setting_.always; }

  void save() const {
    const std::string theirs = "new" + std::to_string(++saves_);
    switch (setting_.way) {
      case Way::inPlace:
      case Way::whereNothingWas:
      case Way::underTheExchange:
        std::ofstream(file_, std::ios::binary | std::ios::trunc) << "their " << theirs;
        break;
      case Way::inPlaceKeepingSizeAndTime: {
        // The same size, and the time set back: only the bytes tell.
        struct stat st {};
        ::stat(file_.c_str(), &st);
        UniqueFd fd(::open(file_.c_str(), O_WRONLY | O_CLOEXEC));
        EXPECT_EQ(::pwrite(fd.get(), theirs.data(), theirs.size(), 0), static_cast<ssize_t>(theirs.size()));
        const struct timespec times[2] = {st.st_atim, st.st_mtim};
        ::futimens(fd.get(), times);
        break;
      }
      case Way::byRename:
        std::ofstream(file_.string() + ".theirs", std::ios::binary) << "their " << theirs;
        fs::rename(file_.string() + ".theirs", file_);
        break;
    }
  }

  fs::path file_;
  Setting setting_;
  mutable int saves_ = 0;
  mutable std::string lastFrom_;
};

// Another program's save made while a change is under way is merged, never
// written over: the change is made again to what the file then holds.
TEST(GuardedFile, AnotherWritersSaveIsMergedNotWrittenOver) {
  using Way = AnotherWriter::Way;
  struct Case {
    const char* name;
    AnotherWriter::Setting setting;
    const char* before;  // nullptr: no file
    const char* after;
  } cases[] = {
      {"in place", {Way::inPlace}, "old1", "their new1 +ours"},
      {"in place, keeping size and time", {Way::inPlaceKeepingSizeAndTime}, "old1", "new1 +ours"},
      {"by rename", {Way::byRename}, "old1", "their new1 +ours"},
      {"into the old file as it is exchanged out", {Way::underTheExchange}, "old1", "new1 +ours"},
      {"where nothing was", {Way::whereNothingWas}, nullptr, "their new1 +ours"},
      {"in place, while staging", {.way = Way::inPlace, .whileStaging = true}, "old1", "their new1 +ours"},
      {"in place, without the exchange", {.way = Way::inPlace, .whileStaging = true, .noExchange = true}, "old1",
       "their new1 +ours"},
      {"by rename, without the exchange", {.way = Way::byRename, .whileStaging = true, .noExchange = true}, "old1",
       "their new1 +ours"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const fs::path file = dir / "settings.json";
    if (c.before) dir.write("settings.json", c.before);
    const AnotherWriter writer(file, c.setting);
    std::vector<std::string> seen;
    auto changed = GuardedFile::change(file, options(&writer), [&](const Found& found) {
      seen.push_back(found.bytes);
      return Decision::write(found.bytes + " +ours");
    });
    ASSERT_TRUE(changed) << test::errorOf(changed).description();
    EXPECT_EQ(writer.saves(), 1);
    EXPECT_EQ(test::readFile(file), c.after);
    EXPECT_EQ(seen.size(), 2u);
    EXPECT_EQ(namesIn(dir.path()), (std::set<std::string>{".settings.json.lock", "settings.json"}));
  }
}

// A file that keeps changing under a change is left to the other program:
// after the attempts, nothing of ours is written and the answer says so.
TEST(GuardedFile, AChangeGivesUpWhenTheFileKeepsChanging) {
  test::TempDir dir;
  const fs::path file = dir.write("settings.json", "old");
  const AnotherWriter writer(file, {.way = AnotherWriter::Way::inPlace, .always = true});
  GuardedFile::Options chosen = options(&writer);
  chosen.attempts = 3;
  int asked = 0;
  auto changed = GuardedFile::change(file, chosen, [&](const Found& found) {
    ++asked;
    return Decision::write(found.bytes + " +ours");
  });
  EXPECT_EQ(test::errorOf(changed).system.call, "rename");
  EXPECT_EQ(test::errorOf(changed).system.code, EAGAIN);
  EXPECT_EQ(test::errorOf(changed).description(),
            "Another program kept changing " + file.string() +
                " while Vesk saved it, so Vesk left the file as it is. Trying again will do.");
  EXPECT_FALSE(test::errorOf(changed).committed);
  EXPECT_EQ(asked, 3);
  EXPECT_EQ(test::readFile(file), "their new3");
  EXPECT_EQ(namesIn(dir.path()), (std::set<std::string>{".settings.json.lock", "settings.json"}));
}

// Writes the file in place just as the first rename of the change begins.
class WritesBeforeTheFirstRename : public FileCalls {
 public:
  explicit WritesBeforeTheFirstRename(fs::path file) : file_(std::move(file)) {}
  int rename(const char* from, const char* to, unsigned flags) const override {
    if (!done_) {
      done_ = true;
      std::ofstream(file_, std::ios::binary | std::ios::trunc) << "theirs";
    }
    return FileCalls::rename(from, to, flags);
  }

 private:
  fs::path file_;
  mutable bool done_ = false;
};

// A file is removed only while it holds what was read: one written
// meanwhile by another program goes back, and the change is asked again.
TEST(GuardedFile, ARemovalKeepsAFileWrittenMeanwhile) {
  test::TempDir dir;
  const fs::path file = dir.write("vesk.json", "mine");
  const WritesBeforeTheFirstRename writer(file);
  std::vector<std::string> seen;
  auto changed = GuardedFile::change(file, options(&writer), [&](const Found& found) {
    seen.push_back(found.bytes);
    return found.bytes == "mine" ? Decision::remove() : Decision::keep();
  });
  ASSERT_TRUE(changed) << test::errorOf(changed).description();
  EXPECT_FALSE(changed->removed);
  EXPECT_EQ(seen, (std::vector<std::string>{"mine", "theirs"}));
  EXPECT_EQ(test::readFile(file), "theirs");
  EXPECT_EQ(namesIn(dir.path()), (std::set<std::string>{".vesk.json.lock", "vesk.json"}));

  // Nobody beside it: it goes, and nothing is left.
  ASSERT_TRUE(GuardedFile::change(file, options(), [](const Found&) { return Decision::remove(); }));
  EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{".vesk.json.lock"});
}

// An editor saving in place empties the file and holds it open until it
// has written it: stands in for one whose write comes only at the change's
// `writesAt`-th read of the file (never, when 0), the file emptied at the first.
class SavingInPlace : public FileCalls {
 public:
  SavingInPlace(fs::path file, int writesAt) : file_(std::move(file)), writesAt_(writesAt) {}
  int open(const char* path, int flags, mode_t mode) const override {
    if (path == file_.string() && (flags & O_ACCMODE) == O_RDONLY) {
      if (++reads_ == 1) writer_ = UniqueFd(::open(file_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
      if (reads_ == writesAt_) {
        EXPECT_EQ(::write(writer_.get(), "theirs", 6), 6);
        writer_.reset();
      }
    }
    return FileCalls::open(path, flags, mode);
  }

 private:
  fs::path file_;
  int writesAt_;
  mutable int reads_ = 0;
  mutable UniqueFd writer_;
};

// Grants no lease, so whether another program writes the file cannot be
// told; with `touching`, the file's status changes at every read, as one
// still being written.
class NoLeases : public FileCalls {
 public:
  explicit NoLeases(fs::path touched = {}) : touched_(std::move(touched)) {}
  int lease(int, int) const override {
    errno = EINVAL;
    return -1;
  }
  int open(const char* path, int flags, mode_t mode) const override {
    if (!touched_.empty() && path == touched_.string()) (void)::chmod(path, ++flip_ % 2 ? 0600 : 0644);
    return FileCalls::open(path, flags, mode);
  }

 private:
  fs::path touched_;
  mutable int flip_ = 0;
};

void dateBy(const fs::path& file, std::chrono::seconds offset) {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const struct timespec times[2] = {{now.tv_sec + offset.count(), 0}, {now.tv_sec + offset.count(), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

// A file read as empty may be a save in place half done: while another
// program holds it open for writing it is read again, and the change is made
// to what that program wrote.
TEST(GuardedFile, AFileEmptiedByAWriterStillAtItIsReadAgain) {
  test::TempDir dir;
  const fs::path file = dir.write("settings.json", "theirs, before");
  const SavingInPlace editor(file, 2);
  std::vector<std::string> seen;
  ASSERT_TRUE(GuardedFile::change(file, options(&editor), [&](const Found& found) {
    seen.push_back(found.bytes);
    return Decision::write(found.bytes + " +ours");
  }));
  EXPECT_EQ(seen, std::vector<std::string>{"theirs"});
  EXPECT_EQ(test::readFile(file), "theirs +ours");
}

// A blank file nobody is writing is blank, whatever its time says: dated
// ahead of the clock or behind it, it is read once and the change made at once.
TEST(GuardedFile, ABlankFileNobodyWritesIsTakenAtOnceWhateverItsTime) {
  for (const auto offset : {std::chrono::hours(24), std::chrono::hours(1), -std::chrono::hours(24 * 365)}) {
    SCOPED_TRACE(offset.count());
    test::TempDir dir;
    const fs::path file = dir.write("settings.json", " \n");
    dateBy(file, offset);
    // In a child, stopped should it never answer: 0 when the change was made
    // at once to the one read, 1 when it failed, 2 when it read again.
    const auto started = std::chrono::steady_clock::now();
    const pid_t child = test::forked([&] {
      test::FailingFileCalls counting;
      int reads = 0;
      auto changed = GuardedFile::change(file, options(&counting), [&](const Found& found) {
        reads += found.bytes == " \n" ? 1 : 100;
        return Decision::write("ours");
      });
      if (!changed) return 1;
      // The read, the temporary, the folder.
      return reads == 1 && counting.count(FailingFileCalls::Kind::open) == 3 ? 0 : 2;
    });
    EXPECT_EQ(test::joinedWithin(child, std::chrono::seconds(20)), std::optional<int>(0));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    EXPECT_EQ(test::readFile(file), "ours");
  }
}

// A blank file another program keeps open for writing and does not write,
// or one that keeps changing where no lease tells who writes it: the change
// is refused within its bound, with a sentence, and the file stays.
TEST(GuardedFile, ABlankFileStillBeingWrittenIsRefusedAndStays) {
  test::TempDir dir;
  const fs::path held = dir.write("held.json", "theirs");
  const SavingInPlace never(held, 0);
  const fs::path changing = dir.write("changing.json", "");
  dateBy(changing, std::chrono::hours(24));
  const NoLeases touching(changing);
  const std::pair<fs::path, const FileCalls*> cases[] = {{held, &never}, {changing, &touching}};
  for (const auto& [file, calls] : cases) {
    SCOPED_TRACE(file.filename().string());
    bool asked = false;
    const auto started = std::chrono::steady_clock::now();
    auto changed = GuardedFile::change(file, options(calls), [&](const Found&) {
      asked = true;
      return Decision::write("ours");
    });
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    ASSERT_FALSE(changed);
    EXPECT_FALSE(asked);
    EXPECT_EQ(test::errorOf(changed).system, (SystemError{"write", file.string(), EBUSY}));
    EXPECT_EQ(test::errorOf(changed).description(),
              "Another program is writing " + file.string() +
                  " now, so Vesk left the file as it is. Try again once that program has saved it.");
    EXPECT_EQ(test::readFile(file), "");
  }
}

// Where no lease tells whether another program writes the file, a blank
// file, whatever its time says, counts as blank once this process has seen
// it stand so for a second by the steady clock.
TEST(GuardedFile, WhereNoLeaseTellsABlankFileIsTakenOnceSeenToStand) {
  for (const auto offset : {std::chrono::hours(24), -std::chrono::hours(24)}) {
    SCOPED_TRACE(offset.count());
    test::TempDir dir;
    const fs::path file = dir.write("settings.json", "");
    dateBy(file, offset);
    const NoLeases calls;
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(GuardedFile::change(file, options(&calls), [&](const Found& found) {
      EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1000));
      return Decision::write(found.bytes + "ours");
    }));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_EQ(test::readFile(file), "ours");
  }
}

// Tells, once, that a change found the file held open for writing.
class SeesAWriter : public FileCalls {
 public:
  int lease(int fd, int type) const override {
    const int result = FileCalls::lease(fd, type);
    const int error = errno;
    if (result != 0 && error == EAGAIN && !told_.exchange(true)) seen_.set_value();
    errno = error;
    return result;
  }
  std::shared_future<void> seen() const { return seenBy_; }

 private:
  mutable std::atomic<bool> told_{false};
  mutable std::promise<void> seen_;
  std::shared_future<void> seenBy_ = seen_.get_future().share();
};

// A program saving in place, holding the file open from emptying it to its
// last write and pausing in between (before its first write or after part
// of it): a change made meanwhile is made to the whole of what it wrote when
// it lets go as soon as the change has found it writing, and is refused when
// it holds on until `pause` ends or the change has answered, the file left
// to it. The change never sees a part of its save.
TEST(GuardedFile, AChangeWaitsForAWriterInPlaceOrIsRefused) {
  using namespace std::chrono_literals;
  const std::string theirs = "a = 1\nb = 2\n";
  struct Case {
    const char* name;
    std::string first;
    std::chrono::milliseconds pause;
    bool merged;
  } cases[] = {
      {"emptied, written once the change waits", "", 0ms, true},
      {"emptied, written after 2 s", "", 2000ms, false},
      {"emptied, written after 10 s", "", 10000ms, false},
      {"half written, the rest once the change waits", "a = 1\n", 0ms, true},
      {"half written, the rest after 10 s", "a = 1\n", 10000ms, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const fs::path file = dir.write("config.toml", theirs);
    std::promise<void> emptied;
    std::promise<void> answered;
    std::shared_future<void> answer = answered.get_future().share();
    const SeesAWriter calls;
    std::thread writer([&] {
      UniqueFd fd(::open(file.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
      EXPECT_EQ(::write(fd.get(), c.first.data(), c.first.size()), static_cast<ssize_t>(c.first.size()));
      emptied.set_value();
      if (c.merged) {
        EXPECT_EQ(calls.seen().wait_for(60s), std::future_status::ready) << "the change never looked for writers";
      } else {
        answer.wait_for(c.pause);
      }
      const std::string rest = theirs.substr(c.first.size());
      EXPECT_EQ(::write(fd.get(), rest.data(), rest.size()), static_cast<ssize_t>(rest.size()));
    });
    emptied.get_future().wait();
    std::vector<std::string> seen;
    auto changed = GuardedFile::change(file, options(&calls), [&](const Found& found) {
      seen.push_back(found.bytes);
      return Decision::write(found.bytes + "c = 3\n");
    });
    answered.set_value();
    writer.join();
    if (c.merged) {
      EXPECT_TRUE(changed) << test::errorOf(changed).description();
      EXPECT_EQ(test::readFile(file), theirs + "c = 3\n");
      // Asked again only with the whole, should a look find the file moved on since its read.
      ASSERT_FALSE(seen.empty());
      for (const std::string& bytes : seen) EXPECT_EQ(bytes, theirs);
    } else {
      ASSERT_FALSE(changed);
      EXPECT_EQ(test::errorOf(changed).system, (SystemError{"write", file.string(), EBUSY}));
      EXPECT_EQ(test::readFile(file), theirs);
      EXPECT_EQ(seen, std::vector<std::string>{});
    }
  }
}

// Stands in for an editor whose save in place is read half done: the first
// read finds the start of the text, the next the whole of it.
class ReadHalfDone : public FileCalls {
 public:
  explicit ReadHalfDone(fs::path file) : file_(std::move(file)) {}
  int open(const char* path, int flags, mode_t mode) const override {
    if (path == file_.string() && (flags & O_ACCMODE) == O_RDONLY) {
      if (++reads_ == 1) std::ofstream(file_, std::ios::binary | std::ios::trunc) << "[\"theirs\", ";
      if (reads_ == 2) std::ofstream(file_, std::ios::binary | std::ios::trunc) << "[\"theirs\", \"more\"]";
    }
    return FileCalls::open(path, flags, mode);
  }

 private:
  fs::path file_;
  mutable int reads_ = 0;
};

// A file that reads as damaged is set aside only once it has stood so for a
// moment: one written just now may be a save in place half done, read again.
TEST(GuardedFile, AFileHalfWrittenAMomentAgoIsNotSetAside) {
  test::TempDir dir;
  const fs::path file = dir.write("turns.json", "[]");
  const ReadHalfDone editor(file);
  auto changed = GuardedFile::change(file, options(&editor), [](const Found& found) {
    if (!found.bytes.ends_with("]")) return Decision::replacedAfterSettingAside("[\"ours\"]");
    return Decision::write(found.bytes.substr(0, found.bytes.size() - 1) + ", \"ours\"]");
  });
  ASSERT_TRUE(changed) << test::errorOf(changed).description();
  EXPECT_EQ(changed->setAside, std::nullopt);
  EXPECT_EQ(test::readFile(file), "[\"theirs\", \"more\", \"ours\"]");
  EXPECT_EQ(namesIn(dir.path()), (std::set<std::string>{".turns.json.lock", "turns.json"}));
}

// An add killed before the journal it made went in place leaves it under
// its making name: the reader that holds the journal alone (the file's lock
// holder) removes it, but not one an add is making now, nor another name.
TEST(GuardedFile, AJournalAKilledAddMadeIsSweptButNotOneBeingMade) {
  test::TempDir dir;
  const fs::path journal = dir.path() / "record.journal";
  const fs::path killed = dir.write("record.journal.new-0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0", "header\n");
  const fs::path making = dir.write("record.journal.new-11111111-2222-3333-4444-555555555555", "header\n");
  const fs::path other = dir.write("record.journal.new-kept", "theirs");
  const UniqueFd adder(::open(making.c_str(), O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(adder);
  ASSERT_TRUE(GuardedFile::Journal::add(journal, "line\n", [] { return std::string("header\n"); },
                                        std::chrono::seconds(5)));
  const auto read = GuardedFile::Journal::read(journal, 1024, true, std::chrono::seconds(5));
  EXPECT_EQ(read.bytes, "header\nline\n");
  EXPECT_FALSE(fs::exists(killed));
  EXPECT_TRUE(fs::exists(making));
  EXPECT_EQ(test::readFile(other), "theirs");
}

// Links the file under a second name as the first rename of the change begins.
class LinksBeforeTheFirstRename : public FileCalls {
 public:
  LinksBeforeTheFirstRename(fs::path file, fs::path other) : file_(std::move(file)), other_(std::move(other)) {}
  int rename(const char* from, const char* to, unsigned flags) const override {
    if (!done_) {
      done_ = true;
      EXPECT_EQ(::link(file_.c_str(), other_.c_str()), 0);
    }
    return FileCalls::rename(from, to, flags);
  }

 private:
  fs::path file_, other_;
  mutable bool done_ = false;
};

// A file with a second name (a hard link), made before the change or while
// it runs, is never parted from it by a new file put in its place: the write
// is refused with a sentence and both names keep the file as it was.
TEST(GuardedFile, AFileWithASecondNameIsNotPartedFromIt) {
  for (const bool meanwhile : {false, true}) {
    SCOPED_TRACE(meanwhile ? "linked during the change" : "linked before");
    test::TempDir dir;
    const fs::path file = dir.write("settings.json", "theirs");
    const fs::path other = dir.path() / "shared.json";
    if (!meanwhile) {
      ASSERT_EQ(::link(file.c_str(), other.c_str()), 0);
    }
    const LinksBeforeTheFirstRename linker(file, other);
    auto changed = GuardedFile::change(file, options(meanwhile ? &linker : nullptr), [](const Found& found) {
      return Decision::write(found.bytes + " +ours");
    });
    ASSERT_FALSE(changed);
    EXPECT_EQ(test::errorOf(changed).system, (SystemError{"rename", file.string(), EMLINK}));
    EXPECT_EQ(test::errorOf(changed).description(),
              file.string() + " has a second name (a hard link), which saving would part from it, so Vesk left "
                              "the file as it is.");
    EXPECT_EQ(test::readFile(file), "theirs");
    EXPECT_EQ(test::readFile(other), "theirs");
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 2u);
    EXPECT_EQ(namesIn(dir.path()), (std::set<std::string>{".settings.json.lock", "settings.json", "shared.json"}));
  }
}

// A file only the lock's holder writes, rebuilt whole, is replaced whatever
// other names it has (a backup's link keeps the old file).
TEST(GuardedFile, AFileRebuiltWholeByItsHolderIsReplacedWhateverItsNames) {
  test::TempDir dir;
  const fs::path file = dir.write("turns.json", "old");
  const fs::path backup = dir.path() / "backup.json";
  ASSERT_EQ(::link(file.c_str(), backup.c_str()), 0);
  auto lock = GuardedFile::Lock::beside(file, std::chrono::milliseconds(0));
  ASSERT_TRUE(lock);
  auto replaced = GuardedFile::replace(*lock, file, "new", options());
  ASSERT_TRUE(replaced) << test::errorOf(replaced).description();
  EXPECT_EQ(test::readFile(file), "new");
  EXPECT_EQ(test::readFile(backup), "old");
}

// Rewrites the file in place at every read, as a program whose save in place
// never ends: each read finds another part of a text.
class KeepsWritingInPlace : public FileCalls {
 public:
  explicit KeepsWritingInPlace(fs::path file) : file_(std::move(file)) {}
  int open(const char* path, int flags, mode_t mode) const override {
    if (path == file_.string() && (flags & O_ACCMODE) == O_RDONLY) {
      std::ofstream(file_, std::ios::binary | std::ios::trunc) << "[\"theirs\", " << std::string(++reads_ % 7, ' ');
    }
    return FileCalls::open(path, flags, mode);
  }

 private:
  fs::path file_;
  mutable int reads_ = 0;
};

// A change that refuses the file as damaged is told so only once the file
// has stood so for a moment: a save in place read half done is read again
// and the change made to the whole; a file that keeps changing is another
// program's save under way, said as such; one that stands damaged is refused.
TEST(GuardedFile, AFileRefusedAsDamagedIsReadAgainUntilItStands) {
  const auto change = [](const Found& found) {
    if (!found.bytes.ends_with("]")) return Decision::refusedAsDamaged();
    return Decision::write(found.bytes.substr(0, found.bytes.size() - 1) + ", \"ours\"]");
  };
  {
    SCOPED_TRACE("half done, then whole");
    test::TempDir dir;
    const fs::path file = dir.write("turns.json", "[]");
    const ReadHalfDone editor(file);
    auto changed = GuardedFile::change(file, options(&editor), change);
    ASSERT_TRUE(changed) << test::errorOf(changed).description();
    EXPECT_TRUE(changed->written);
    EXPECT_EQ(test::readFile(file), "[\"theirs\", \"more\", \"ours\"]");
  }
  {
    SCOPED_TRACE("still being written");
    test::TempDir dir;
    const fs::path file = dir.write("turns.json", "[]");
    const KeepsWritingInPlace editor(file);
    const auto started = std::chrono::steady_clock::now();
    auto changed = GuardedFile::change(file, options(&editor), change);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    ASSERT_FALSE(changed);
    EXPECT_EQ(test::errorOf(changed).system, (SystemError{"write", file.string(), EBUSY}));
    EXPECT_EQ(test::errorOf(changed).description(),
              "Another program is writing " + file.string() +
                  " now, so Vesk left the file as it is. Try again once that program has saved it.");
  }
  {
    SCOPED_TRACE("stands damaged");
    test::TempDir dir;
    const fs::path file = dir.write("turns.json", "[\"theirs\", ");
    int asked = 0;
    auto changed = GuardedFile::change(file, options(), [&](const Found& found) {
      ++asked;
      return change(found);
    });
    ASSERT_TRUE(changed) << test::errorOf(changed).description();
    EXPECT_FALSE(changed->written);
    EXPECT_GE(asked, 1);
    EXPECT_EQ(test::readFile(file), "[\"theirs\", ");
  }
}

// A child named "holder" that holds the file locked (flock) or open for
// writing until told to let go.
class Holder {
 public:
  enum class Holds { lock, writing };
  Holder(const fs::path& file, Holds holds) {
    EXPECT_EQ(::pipe2(ready_, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(done_, O_CLOEXEC), 0);
    pid_ = test::forked([&] {
      (void)::prctl(PR_SET_NAME, "holder");
      const int fd = ::open(file.c_str(), holds == Holds::lock ? O_RDWR | O_CREAT : O_WRONLY, 0600);
      if (fd < 0 || (holds == Holds::lock && ::flock(fd, LOCK_EX) != 0)) return 1;
      if (::write(ready_[1], "x", 1) != 1) return 1;
      char c;
      (void)!::read(done_[0], &c, 1);
      return 0;
    });
    char c;
    EXPECT_EQ(::read(ready_[0], &c, 1), 1);
  }
  ~Holder() {
    (void)!::write(done_[1], "x", 1);
    EXPECT_EQ(test::joined(pid_), 0);
    for (int fd : {ready_[0], ready_[1], done_[0], done_[1]}) ::close(fd);
  }
  pid_t pid() const { return pid_; }

 private:
  int ready_[2]{-1, -1};
  int done_[2]{-1, -1};
  pid_t pid_ = -1;
};

// A change given up because another program holds the file names that
// program, as the system knows it, and says that trying again will do.
TEST(GuardedFile, AGiveUpNamesTheProgramThatHoldsTheFile) {
  {
    SCOPED_TRACE("holds the lock");
    test::TempDir dir;
    const fs::path file = dir.write("settings.json", "theirs");
    const Holder holder(dir.path() / ".settings.json.lock", Holder::Holds::lock);
    auto changed = GuardedFile::change(file, options(), [](const Found&) { return Decision::write("ours"); });
    ASSERT_FALSE(changed);
    EXPECT_EQ(test::errorOf(changed).system.call, "flock");
    EXPECT_EQ(test::errorOf(changed).description(),
              "Another program (holder, process " + std::to_string(holder.pid()) + ") is changing " +
                  file.string() + ", so Vesk left the file as it is. Trying again will do once it is done.");
    EXPECT_EQ(test::readFile(file), "theirs");
  }
  {
    SCOPED_TRACE("writes the file in place");
    test::TempDir dir;
    const fs::path file = dir.write("settings.json", "");
    const Holder holder(file, Holder::Holds::writing);
    auto changed = GuardedFile::change(file, options(), [](const Found&) { return Decision::write("ours"); });
    ASSERT_FALSE(changed);
    EXPECT_EQ(test::errorOf(changed).system, (SystemError{"write", file.string(), EBUSY}));
    EXPECT_EQ(test::errorOf(changed).description(),
              "Another program (holder, process " + std::to_string(holder.pid()) + ") is writing " + file.string() +
                  " now, so Vesk left the file as it is. Try again once that program has saved it.");
    EXPECT_EQ(test::readFile(file), "");
  }
}

TEST(GuardedFile, WhatAReadFinds) {
  test::TempDir dir;
  dir.write("small", "12345");
  dir.write("large", std::string(65, 'x'));
  fs::create_directories(dir / "folder");
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  fs::create_symlink("nowhere", dir / "dangling");
  struct Case {
    const char* name;
    Found::State state;
    bool dangling;
  } cases[] = {
      {"small", Found::State::read, false},     {"large", Found::State::tooLarge, false},
      {"folder", Found::State::notAFile, false}, {"pipe", Found::State::notAFile, false},
      {"missing", Found::State::missing, false}, {"dangling", Found::State::missing, true},
  };
  for (const auto& c : cases) {
    const Found found = GuardedFile::read(dir / c.name, 64);
    EXPECT_EQ(found.state, c.state) << c.name;
    EXPECT_EQ(found.danglingLink, c.dangling) << c.name;
  }
  EXPECT_EQ(GuardedFile::read(dir / "small", 64).bytes, "12345");
}

// A lock another change holds past the wait is the answer: no change goes on without it.
TEST(GuardedFile, NoChangeWithoutTheLock) {
  test::TempDir dir;
  const fs::path file = dir.write("state.json", "old");
  auto held = GuardedFile::Lock::beside(file, std::chrono::milliseconds(0));
  ASSERT_TRUE(held);
  bool asked = false;
  auto changed = GuardedFile::change(file, options(), [&](const Found&) {
    asked = true;
    return Decision::write("new");
  });
  EXPECT_EQ(test::errorOf(changed).system.call, "flock");
  EXPECT_FALSE(asked);
  EXPECT_EQ(test::readFile(file), "old");
}

// Fails the third folder it is asked to make.
class ThirdFolderRefused : public FileCalls {
 public:
  int makeFolder(const char* path, mode_t mode) const override {
    if (++made_ == 3) {
      errno = EACCES;
      return -1;
    }
    return FileCalls::makeFolder(path, mode);
  }

 private:
  mutable int made_ = 0;
};

// Folders made on the way are taken away again when a later one cannot be made.
TEST(GuardedFile, FoldersThatCannotAllBeMadeAreTakenBack) {
  test::TempDir dir;
  const ThirdFolderRefused calls;
  auto made = GuardedFile::makeFolders(dir / "a" / "b" / "c" / "d", 0700, calls);
  EXPECT_EQ(test::errorOf(made).system.call, "mkdir");
  EXPECT_EQ(test::errorOf(made).system.path, (dir / "a" / "b" / "c").string());
  EXPECT_FALSE(fs::exists(dir / "a"));
  ASSERT_TRUE(GuardedFile::makeFolders(dir / "a" / "b", 0700));
  EXPECT_EQ(modeOf(dir / "a" / "b") & 0077, 0u);
  dir.write("a/file", "");
  EXPECT_EQ(test::errorOf(GuardedFile::makeFolders(dir / "a" / "file" / "x", 0700)).system.code, ENOTDIR);
}

}  // namespace
}  // namespace guarded_file_test
}  // namespace vesk
