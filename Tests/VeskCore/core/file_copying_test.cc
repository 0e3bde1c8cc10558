/*
 * Checks how items are copied into a folder: which name a copy gets when its own is taken, what is
 * carried along with the bytes, and which copies are refused. The naming rules are tested on plain
 * strings with a set of taken names, the rest on real files in a temporary folder. Each copy
 * answers with the paths it made and the problems it met, and the tests compare both lists and
 * then look at the disk.
 */
#include "VeskCore/core/file_copying.h"

#include <sys/stat.h>
#include <sys/xattr.h>

#include <set>

#include <gtest/gtest.h>

#include "file_test_helpers.h"
#include "support/temp_dir.h"

namespace vesk {
namespace file_copying_test {
namespace {

using FileCopying::Problem;
using test::readFile;

// The copy mark goes before the last extension, so archive.tar.gz becomes "archive.tar copy.gz",
// while the leading dot of .bashrc starts no extension. A name that already ends in a copy mark
// counts on from its number: with 7 and 8 taken, "report copy 7.txt" becomes "report copy 9.txt".
// A number too long for a 64-bit integer is dropped and counting starts over, which gives "x
// copy".
TEST(FileCopying, FreeNames) {
  struct Case {
    std::string name;
    std::set<std::string> taken;
    std::string expected;
  } cases[] = {
      {"report.txt", {}, "report.txt"},
      {"report.txt", {"report.txt"}, "report copy.txt"},
      {"report.txt", {"report.txt", "report copy.txt"}, "report copy 2.txt"},
      {"report.txt", {"report.txt", "report copy.txt", "report copy 2.txt"}, "report copy 3.txt"},
      {"report copy.txt", {"report copy.txt"}, "report copy 2.txt"},
      {"report copy 7.txt", {"report copy 7.txt"}, "report copy 8.txt"},
      {"report copy 7.txt", {"report copy 7.txt", "report copy 8.txt"}, "report copy 9.txt"},
      {"archive.tar.gz", {"archive.tar.gz"}, "archive.tar copy.gz"},
      {"src", {"src"}, "src copy"},
      {"a copy copy", {"a copy copy"}, "a copy copy 2"},  // the text before the last " copy" is the base
      {"notes copy 3", {}, "notes copy 3"},             // a free name stays, whatever it ends in
      {".bashrc", {".bashrc"}, ".bashrc copy"},
      {" copy", {" copy"}, " copy copy"},
      {"x copy 99999999999999999999999", {"x copy 99999999999999999999999"}, "x copy"},
  };
  for (const auto& c : cases) {
    // freeName learns what is taken only through this callback, so no files are needed here.
    auto taken = [&](const std::string& n) { return c.taken.count(n) > 0; };
    EXPECT_EQ(FileCopying::freeName(c.name, taken), c.expected) << c.name;
  }
}

TEST(FileCopying, ProblemSentences) {
  EXPECT_EQ(Problem::intoItselfProblem("src").description(), "src can't go inside itself.");
  EXPECT_EQ(Problem::failedProblem("a.txt", "open /x/a.txt: Permission denied").description(),
            "a.txt: open /x/a.txt: Permission denied");
}

TEST(FileCopying, CopiesUnderFreeNames) {
  test::TempDir dir;
  dir.write("into/report.txt", "already here");
  dir.write("from/report.txt", "report");
  dir.write("from/src/main.c", "int main;");
  dir.write("from/src/deep/notes.md", "notes");
  std::filesystem::create_symlink("main.c", dir / "from/src/link");
  // A newly created ordinary file would not get execute bits by default, so finding 0751 on the
  // copy shows that the mode was carried over.
  ASSERT_EQ(::chmod((dir / "from/src/main.c").c_str(), 0751), 0);
  ASSERT_EQ(::setxattr((dir / "from/src/main.c").c_str(), "user.tag", "t", 1, 0), 0);

  auto into = (dir / "into").string();
  auto result = FileCopying::copy({(dir / "from/report.txt").string(), (dir / "from/src").string()}, into);
  EXPECT_EQ(result.copied, (std::vector<std::string>{into + "/report copy.txt", into + "/src"}));
  EXPECT_TRUE(result.problems.empty());
  EXPECT_EQ(readFile(dir / "into/report.txt"), "already here");
  EXPECT_EQ(readFile(dir / "into/report copy.txt"), "report");
  EXPECT_EQ(readFile(dir / "into/src/deep/notes.md"), "notes");
  EXPECT_EQ(test::modeOf(dir / "into/src/main.c"), 0751u);
  char tag[8] = {};
  // getxattr answers the length of the value, 1 for "t", or -1 if the copy lacks the attribute.
  EXPECT_EQ(::getxattr((dir / "into/src/main.c").c_str(), "user.tag", tag, sizeof tag), 1);
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "into/src/link"));
  // The link keeps its relative target as written, so the copied link leads to the copied main.c
  // beside it.
  EXPECT_EQ(std::filesystem::read_symlink(dir / "into/src/link"), "main.c");

  // Again: the copies get copy names of their own.
  result = FileCopying::copy({(dir / "from/src").string(), (dir / "from/report.txt").string()}, into);
  // The results follow the order of the sources, now reversed. Both report.txt and "report
  // copy.txt" are taken by this time, hence the 2.
  EXPECT_EQ(result.copied, (std::vector<std::string>{into + "/src copy", into + "/report copy 2.txt"}));
}

// A destination counts as inside the source by where it really leads, not by its spelling, so dots
// and symlinks on the way don't hide it.
TEST(FileCopying, NeverIntoItself) {
  test::TempDir dir;
  dir.write("src/sub/file", "x");
  std::filesystem::create_symlink(dir / "src/sub", dir / "shortcut");
  std::filesystem::create_symlink(dir / "src", dir / "alias");
  struct Case {
    const char* name;
    std::string destination;
    bool refused;
  } cases[] = {
      {"itself", (dir / "src").string(), true},
      {"a folder beneath", (dir / "src/sub").string(), true},
      {"spelled with dots", (dir / "src/sub/../sub/.").string(), true},
      {"beneath, through a link", (dir / "shortcut").string(), true},
      {"itself, through a link", (dir / "alias").string(), true},
      {"its parent", dir.path().string(), false},
  };
  // The parent comes last because it is the one case that changes the disk; the refused ones
  // before it must leave src as it was.
  for (const auto& c : cases) {
    auto result = FileCopying::copy({(dir / "src").string()}, c.destination);
    if (c.refused) {
      EXPECT_TRUE(result.copied.empty()) << c.name;
      EXPECT_EQ(result.problems, std::vector<Problem>{Problem::intoItselfProblem("src")}) << c.name;
    } else {
      // The source itself already holds the name src in its parent, so the copy takes the next
      // free one.
      EXPECT_EQ(result.copied, std::vector<std::string>{(dir / "src copy").string()}) << c.name;
      EXPECT_EQ(readFile(dir / "src copy/sub/file"), "x");
    }
  }
  // Three of the refused destinations lead to this folder, and none may have left even a partial
  // copy in it.
  EXPECT_EQ(test::namesIn(dir / "src/sub"), std::vector<std::string>{"file"});
}

// The missing item stands between two good ones, so c.txt arriving shows that a failure doesn't
// end the run.
TEST(FileCopying, EachItemOnItsOwn) {
  test::TempDir dir;
  dir.write("a.txt", "a");
  dir.write("c.txt", "c");
  std::filesystem::create_directories(dir / "into");
  auto into = (dir / "into").string();
  auto result = FileCopying::copy({(dir / "a.txt").string(), (dir / "missing.txt").string(), (dir / "c.txt").string()}, into);
  EXPECT_EQ(result.copied, (std::vector<std::string>{into + "/a.txt", into + "/c.txt"}));
  ASSERT_EQ(result.problems.size(), 1u);
  EXPECT_EQ(result.problems[0],
            Problem::failedProblem("missing.txt", "lstat " + (dir / "missing.txt").string() + ": No such file or directory"));
}

// A name that turns out to be taken after all (another copy got there first)
// fails the item; nothing is ever replaced.
TEST(FileCopying, NeverReplaces) {
  // Answers that every name is free, so the copy goes ahead under the taken name and only the real
  // copyItem can notice the clash.
  struct Blind final : FileCopying::FileManager {
    bool exists(const std::string&) override { return false; }
    tl::expected<void, std::string> copyItem(const std::string& from, const std::string& to) override {
      return FileCopying::localFileManager().copyItem(from, to);
    }
  } blind;
  test::TempDir dir;
  dir.write("from/a.txt", "new");
  dir.write("from/folder/x", "new");
  dir.write("into/a.txt", "old");
  dir.write("into/folder/x", "old");
  auto result = FileCopying::copy({(dir / "from/a.txt").string(), (dir / "from/folder").string()}, (dir / "into").string(), blind);
  EXPECT_TRUE(result.copied.empty());
  ASSERT_EQ(result.problems.size(), 2u);
  // The file's open fails because it insists on creating the file, and the folder's mkdir because
  // one is there, so an existing folder isn't merged into either.
  EXPECT_EQ(result.problems[0].message, "open " + (dir / "into/a.txt").string() + ": File exists");
  EXPECT_EQ(result.problems[1].message, "mkdir " + (dir / "into/folder").string() + ": File exists");
  EXPECT_EQ(readFile(dir / "into/a.txt"), "old");
  EXPECT_EQ(readFile(dir / "into/folder/x"), "old");
}

}  // namespace
}  // namespace file_copying_test
}  // namespace vesk
