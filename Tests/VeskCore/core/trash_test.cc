// The stand-in for the person's Trash: the freedesktop home trash.
#include "VeskCore/core/platform/trash.h"

#include <sys/stat.h>

#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace vesk {
namespace trash_test {
namespace {

namespace fs = std::filesystem;
using ::testing::StartsWith;
using test::readFile;
using test::TempDir;

TEST(Trash, NamesAreNeverReplaced) {
  TempDir dir;
  test::ScopedEnv data("XDG_DATA_HOME", (dir / "data").c_str());
  EXPECT_EQ(platform::trashFolder(), dir / "data/Trash");
  dir.write("a b%/x", "1");
  auto first = platform::moveToTrash(dir / "a b%");
  ASSERT_TRUE(first);
  dir.write("a b%/x", "2");
  auto second = platform::moveToTrash(dir / "a b%");
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, dir / "data/Trash/files/a b%.2");
  EXPECT_EQ(readFile(dir / "data/Trash/files/a b%/x"), "1");
  EXPECT_EQ(readFile(dir / "data/Trash/files/a b%.2/x"), "2");
  EXPECT_THAT(readFile(dir / "data/Trash/info/a b%.2.trashinfo"),
              StartsWith("[Trash Info]\nPath=" + dir.path().string() + "/a%20b%25\nDeletionDate="));
  struct stat status {};
  ASSERT_EQ(::stat((dir / "data/Trash/info/a b%.trashinfo").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);

  // Nothing there to move: no info file is left behind.
  EXPECT_FALSE(platform::moveToTrash(dir / "missing"));
  EXPECT_FALSE(fs::exists(dir / "data/Trash/info/missing.trashinfo"));

  // A relative XDG_DATA_HOME is no place: the home's own is used.
  test::ScopedEnv relative("XDG_DATA_HOME", "relative");
  EXPECT_EQ(platform::trashFolder(), fs::path(std::getenv("HOME")) / ".local/share/Trash");
}

}  // namespace
}  // namespace trash_test
}  // namespace vesk
