/*
 * Checks which names an exclude list filters out and how a real folder is listed. The matcher
 * sorts its patterns into exact names and globs, and list consults it for the entries it finds.
 * Those tests build a temporary folder and compare order, paths and flags of the result. A folder
 * that cannot be opened gives an error carrying its path.
 */
#include "VeskCore/text/folder_listing.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "support/expected_error.h"

namespace vesk {
namespace folder_listing_test {
namespace {

namespace fs = std::filesystem;

TEST(ExcludeMatcherTest, SplitsExactNamesAndGlobs) {
  ExcludeMatcher m({"**/node_modules", "*.log", "src/gen", ".git", "[ab]", "**/**/x"});
  EXPECT_EQ(m.globs(), (std::vector<std::string>{"*.log", "src/gen", "**/x"}));
  EXPECT_TRUE(m.hasExactName("node_modules"));
  EXPECT_TRUE(m.hasExactName(".git"));
  EXPECT_TRUE(m.hasExactName("[ab]"));
  EXPECT_FALSE(m.hasExactName("a"));

  struct Case {
    std::string name;
    std::optional<std::string> relative;
    bool excluded;
  };
  const Case cases[] = {
      {"gen", std::string("src/gen"), true},
      {"gen", std::nullopt, false},
      {".log", std::nullopt, true},
      {"a.b.log", std::nullopt, true},
      {"node_modules", std::nullopt, true},
      {"Node_modules", std::nullopt, false},  // case matters
      {"a", std::nullopt, false},
  };
  for (const Case& c : cases) {
    std::optional<std::string_view> rel;
    // The view borrows the string inside c, which outlives the call.
    if (c.relative) rel = *c.relative;
    EXPECT_EQ(m.excludes(c.name, rel), c.excluded) << c.name;
  }
  ExcludeMatcher all({"*"});
  // A star also matches a leading dot, unlike in a shell.
  EXPECT_TRUE(all.excludes(".hidden"));
}

std::vector<std::string> names(const std::vector<FileEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.name);
  return out;
}

TEST(LocalFileSystemTest, FoldersFirstThenNaturalOrder) {
  test::TempDir dir;
  for (const char* name : {"b.txt", "A", "file10", "file2", "B.txt", ".hidden", "skip.log"}) dir.write(name, "x");
  fs::create_directory(dir / "zeta");
  auto listed = LocalFileSystem().list(dir.path().string(), ExcludeMatcher({"*.log"}));
  ASSERT_TRUE(listed);
  auto got = names(*listed);
  // Eight entries are made and skip.log is left out. Counting b.txt and B.txt apart takes a
  // case-sensitive file system.
  ASSERT_EQ(got.size(), 7u);
  EXPECT_EQ(got[0], "zeta");
  EXPECT_EQ(got[1], ".hidden");
  EXPECT_EQ(got[2], "A");
  // "b.txt" and "B.txt" tie when case is ignored; both come before the numbered files.
  EXPECT_TRUE((got[3] == "b.txt" && got[4] == "B.txt") || (got[3] == "B.txt" && got[4] == "b.txt"));
  // Digit runs compare as numbers, 2 before 10; by plain characters file10 would come first.
  EXPECT_EQ(got[5], "file2");
  EXPECT_EQ(got[6], "file10");
  EXPECT_TRUE((*listed)[0].isDirectory);
}

TEST(LocalFileSystemTest, LinksAndPaths) {
  test::TempDir dir;
  fs::create_directory(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "to-folder");
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  dir.write("a", "x");
  // The trailing slash must not show up doubled in the entry paths; the listing without it below
  // has to be equal.
  auto listed = LocalFileSystem().list(dir.path().string() + "/", ExcludeMatcher());
  ASSERT_TRUE(listed);
  const std::string base = dir.path().string();
  // The last two flags are folder and link. A link to a folder has both and sorts among the
  // folders, while a dangling link counts as a file and is still listed.
  EXPECT_EQ(*listed, (std::vector<FileEntry>{
                         FileEntry("real", base + "/real", true, false),
                         FileEntry("to-folder", base + "/to-folder", true, true),
                         FileEntry("a", base + "/a", false, false),
                         FileEntry("dangling", base + "/dangling", false, true),
                     }));
  auto plain = LocalFileSystem().list(base, ExcludeMatcher());
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, *listed);
}

TEST(LocalFileSystemTest, UnopenableFolderFailsWithItsPath) {
  test::TempDir dir;
  auto missing = LocalFileSystem().list((dir / "missing").string(), ExcludeMatcher());
  ASSERT_FALSE(missing);
  EXPECT_EQ(test::errorOf(missing).path, (dir / "missing").string());
  EXPECT_NE(test::errorOf(missing).description().find((dir / "missing").string()), std::string::npos);
  // Root may read a folder whatever its mode, so the open would not fail there.
  if (geteuid() != 0) {
    fs::create_directory(dir / "locked");
    chmod((dir / "locked").c_str(), 0);
    auto locked = LocalFileSystem().list((dir / "locked").string(), ExcludeMatcher());
    // The mode is restored before the assertion, which returns from the test on failure.
    chmod((dir / "locked").c_str(), 0700);
    ASSERT_FALSE(locked);
    EXPECT_EQ(test::errorOf(locked).code, EACCES);
  }
}

}  // namespace
}  // namespace folder_listing_test
}  // namespace vesk
