#include "VeskCore/core/guarded_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "support/expected_error.h"
#include "support/failing_file_calls.h"
#include "support/temp_dir.h"

namespace vesk {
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
}  // namespace vesk
