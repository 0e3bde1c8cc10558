/*
 * Checks how app bundles are exchanged, moved and promoted on disk. Each bundle carries a marker
 * file, so after an operation the tests read the markers to see which bundle ended up where.
 * Promotion is tested as a chain: the ready copy becomes current, and the one it replaces becomes
 * previous. Failures must leave the bundles where they were, which is checked beside the error
 * text. Tests that cross file systems look for a second one and are skipped where there is none.
 */
#include "VeskCore/copies/copy_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/lacking.h"
#include "support/temp_dir.h"
#include "support/expected_error.h"

namespace vesk {
namespace copy_files_test {
namespace {

namespace fs = std::filesystem;

// A bundle holding one marker file that says which it is.
fs::path bundle(const test::TempDir& dir, const std::string& where, const std::string& marker) {
  dir.write(where + "/Contents/marker", marker);
  return dir / where;
}

std::string marker(const fs::path& bundlePath) { return test::readFile(bundlePath / "Contents" / "marker"); }

// A temporary folder on another file system than the test's own, if the
// machine has one (tmpfs at /dev/shm usually).
class OtherFileSystem {
 public:
  // Takes the first base folder that exists, is writable and has another device number than near.
  // If none will do, path() stays empty, and callers must check that before using it.
  explicit OtherFileSystem(const fs::path& near) {
    struct stat ours {};
    if (::stat(near.c_str(), &ours) != 0) return;
    for (const char* base : {"/dev/shm", "/run/user", "/var/tmp", "/run"}) {
      struct stat info {};
      if (::stat(base, &info) != 0 || info.st_dev == ours.st_dev || ::access(base, W_OK) != 0) continue;
      std::string pattern = std::string(base) + "/vesk-test-XXXXXX";
      // mkdtemp replaces the X's inside pattern itself, so afterwards pattern holds the real path
      // of the new folder.
      if (::mkdtemp(pattern.data())) {
        path_ = pattern;
        return;
      }
    }
  }
  ~OtherFileSystem() {
    // The overload with an error code doesn't throw when removal fails; an exception leaving a
    // destructor would end the program.
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

TEST(CopyFilesSwap, ExchangesTwoBundles) {
  test::TempDir dir;
  auto a = bundle(dir, "a/Vesk.app", "A"), b = bundle(dir, "b/Vesk.app", "B");
  ASSERT_TRUE(CopyFiles::swap(a, b));
  EXPECT_EQ(marker(a), "B");
  EXPECT_EQ(marker(b), "A");
}

TEST(CopyFilesSwap, FailsWithTheSystemsText) {
  test::TempDir dir;
  auto a = bundle(dir, "a/Vesk.app", "A");
  // The error names the first path by its last part and then gives the system's own words for the
  // failure.
  EXPECT_EQ(test::errorOf(CopyFiles::swap(dir / "missing.app", a)).description(),
            "Couldn't swap missing.app: No such file or directory");
  EXPECT_EQ(marker(a), "A");

  OtherFileSystem other(dir.path());
  if (other.path().empty()) VESK_SKIP_LACKING(::vesk::test::Lacking::secondFileSystem) << "this machine has only one writable file system";
  // The target has to exist; otherwise the error would be about a missing file and not about the
  // two devices.
  fs::create_directories(other.path() / "Vesk.app");
  EXPECT_EQ(test::errorOf(CopyFiles::swap(a, other.path() / "Vesk.app")).description(),
            "Couldn't swap Vesk.app: Invalid cross-device link");
  EXPECT_EQ(marker(a), "A");
}

TEST(CopyFilesMove, MakesMissingFoldersAndReplacesTheTarget) {
  test::TempDir dir;
  auto source = bundle(dir, "building/Vesk.app", "new");
  auto target = dir / "copies/current/Vesk.app";
  ASSERT_TRUE(CopyFiles::move(source, target));
  EXPECT_EQ(marker(target), "new");
  EXPECT_FALSE(fs::exists(source));

  auto newer = bundle(dir, "building/Vesk.app", "newer");
  // A file the new bundle doesn't have. If move merged the folders instead of replacing the
  // target, it would still be there afterwards.
  dir.write("copies/current/Vesk.app/Contents/only-in-old", "x");
  ASSERT_TRUE(CopyFiles::move(newer, target));
  EXPECT_EQ(marker(target), "newer");
  EXPECT_FALSE(fs::exists(target / "Contents/only-in-old"));
  EXPECT_FALSE(CopyFiles::existsAt(newer));
}

TEST(CopyFilesMove, AcrossFileSystemsCopiesThenRemoves) {
  test::TempDir dir;
  OtherFileSystem other(dir.path());
  if (other.path().empty()) VESK_SKIP_LACKING(::vesk::test::Lacking::secondFileSystem) << "this machine has only one writable file system";
  auto source = bundle(dir, "Vesk.app", "moved");
  // An executable and a relative symlink, since a copy across file systems, unlike a rename, can
  // lose permissions or follow links.
  dir.write("Vesk.app/Contents/MacOS/Vesk", "#!/bin/sh\n");
  fs::permissions(dir / "Vesk.app/Contents/MacOS/Vesk", fs::perms(0755));
  fs::create_symlink("MacOS/Vesk", dir / "Vesk.app/Contents/link");

  auto target = other.path() / "copies/Vesk.app";
  ASSERT_TRUE(CopyFiles::move(source, target));
  EXPECT_EQ(marker(target), "moved");
  EXPECT_EQ(fs::status(target / "Contents/MacOS/Vesk").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  EXPECT_TRUE(fs::is_symlink(target / "Contents/link"));
  EXPECT_EQ(fs::read_symlink(target / "Contents/link"), "MacOS/Vesk");
  EXPECT_FALSE(CopyFiles::existsAt(source));
  // Nothing half-made is left beside the target.
  EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator()), 1);

  // An existing target on the other file system cannot be exchanged: both stay.
  auto again = bundle(dir, "Vesk.app", "second");
  // Replacing an existing target goes through an exchange, which can't span two devices. The move
  // into an empty place above worked because it could copy.
  auto failed = CopyFiles::move(again, target);
  ASSERT_FALSE(failed);
  EXPECT_EQ(test::errorOf(failed).description(), "Couldn't swap Vesk.app: Invalid cross-device link");
  EXPECT_EQ(marker(again), "second");
  EXPECT_EQ(marker(target), "moved");
}

// The three places of a copy's life. dir has to be declared first, since the paths below are
// initialised from it.
struct Area {
  test::TempDir dir;
  fs::path ready = dir / "copies/ready/Vesk.app";
  fs::path current = dir / "copies/current/Vesk.app";
  fs::path previous = dir / "copies/previous/Vesk.app";

  // Writes the executable as well as the marker, because promotion refuses a bundle without it.
  void makeReady(const std::string& name) {
    dir.write("copies/ready/Vesk.app/Contents/marker", name);
    dir.write("copies/ready/Vesk.app/Contents/MacOS/Vesk", "#!/bin/sh\n");
  }
};

TEST(CopyFilesPromote, FirstCopyBecomesCurrent) {
  Area area;
  area.makeReady("first");
  // The result holds a bool: false means that there was no current copy to keep as previous.
  EXPECT_EQ(CopyFiles::promoteReady(area.ready, area.current, area.previous), false);
  EXPECT_EQ(marker(area.current), "first");
  EXPECT_FALSE(CopyFiles::existsAt(area.ready));
  EXPECT_FALSE(CopyFiles::existsAt(area.previous));
}

TEST(CopyFilesPromote, CurrentCopyIsKeptAsPrevious) {
  Area area;
  area.makeReady("first");
  // This checks that the call succeeded, not the bool it holds, which is false for a first copy.
  ASSERT_TRUE(CopyFiles::promoteReady(area.ready, area.current, area.previous));
  area.makeReady("second");
  EXPECT_EQ(CopyFiles::promoteReady(area.ready, area.current, area.previous), true);
  // The older previous copy gives way: after the second promotion "first" is previous, after the
  // third "second" is, and "first" is gone.
  area.makeReady("third");
  EXPECT_EQ(CopyFiles::promoteReady(area.ready, area.current, area.previous), true);
  EXPECT_EQ(marker(area.current), "third");
  EXPECT_EQ(marker(area.previous), "second");
  EXPECT_FALSE(CopyFiles::existsAt(area.ready));
}

TEST(CopyFilesPromote, ACopyWithoutTheAppMovesNothing) {
  Area area;
  // Contents/MacOS/Vesk is missing, so the bundle doesn't count as ready. The check has to come
  // before the first move, or the copy in use could be displaced by a half-built one.
  area.dir.write("copies/ready/Vesk.app/Contents/marker", "half built");
  area.dir.write("copies/current/Vesk.app/Contents/marker", "in use");
  auto promoted = CopyFiles::promoteReady(area.ready, area.current, area.previous);
  ASSERT_FALSE(promoted);
  EXPECT_EQ(test::errorOf(promoted).description(), "There's no copy ready to try.");
  EXPECT_EQ(marker(area.ready), "half built");
  EXPECT_EQ(marker(area.current), "in use");
}

}  // namespace
}  // namespace copy_files_test
}  // namespace vesk
