// The program's entry and the `scan` job, run as the app runs them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "remote_harness.h"
#include "support/program_run.h"
#include "support/temp_dir.h"

namespace scan_test {

namespace fs = std::filesystem;
using namespace vesk::test;
using ::testing::ElementsAre;

namespace {

ProgramResult remote(const std::vector<std::string>& args, ProgramOptions options = {}) {
  return runProgram(builtProgram("vesk-remote"), args, options);
}

std::vector<std::string> paths(const std::vector<Record>& records) {
  std::vector<std::string> out;
  // The "!" keeps a marker apart from a path, so one list can check the order of both.
  for (const auto& r : records) out.push_back(r.kind == '!' ? "!" + r.path : r.path);
  return out;
}

// Cuts to whole milliseconds, the unit of the records: 12 s and 345678901 ns give 12345.
long long ms(const struct stat& s) { return s.st_mtim.tv_sec * 1000LL + s.st_mtim.tv_nsec / 1000000; }

TEST(RemoteEntry, ChoosesTheJobByItsFirstWord) {
  // "Scan" shows that job words are case-sensitive; no word at all gets the same answer as an
  // unknown one.
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  } cases[] = {
      {{}, 64, "vesk-remote is part of Vesk\n"},
      {{"Scan"}, 64, "vesk-remote is part of Vesk\n"},
      {{"frobnicate", "x"}, 64, "vesk-remote is part of Vesk\n"},
  };
  for (const auto& c : cases) {
    auto r = remote(c.args);
    EXPECT_EQ(r.exitCode, c.code) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

TEST(RemoteEntry, VersionIsTheBuildIdentifierOfTheVersionFile) {
  auto r = remote({"version"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_THAT(r.out, ::testing::MatchesRegex("[0-9a-f]{12}\n"));
  // The file next to the program must match byte for byte, newline included.
  EXPECT_EQ(r.out, readFile(builtProgram("vesk-remote.version")));
}

TEST(RemoteEntry, TheNameVeskRunsTheServerSideCommand) {
  TempDir dir;
  fs::create_symlink(builtProgram("vesk-remote"), dir / "vesk");
  ProgramOptions options;
  // Nothing listens at this path, so the command fails the same way whether or not the machine has
  // a live socket.
  options.env["VESK_SOCKET"] = (dir / "none.sock").string();
  auto viaLink = runProgram(dir / "vesk", {"open", "a.txt"}, options);
  EXPECT_EQ(viaLink.exitCode, 1);
  EXPECT_EQ(viaLink.err, "vesk: this terminal isn't connected to Vesk right now.\n");
  // The first word "vesk" must lead to the same job as a link of that name.
  auto viaWord = remote({"vesk", "open", "a.txt"}, options);
  EXPECT_EQ(viaWord.exitCode, 1);
  EXPECT_EQ(viaWord.err, viaLink.err);
}

// googletest builds a new fixture for each test, so every test starts with its own temporary
// folder.
class Scan : public ::testing::Test {
 protected:
  TempDir dir;
  std::string root() const { return (dir / "t").string(); }
  std::vector<Record> scan(std::vector<std::string> args) {
    args.insert(args.begin(), "scan");
    auto r = remote(args);
    // Each scan made through this helper must exit with 0, also when a root is missing or the
    // budget runs out.
    EXPECT_EQ(r.exitCode, 0);
    return parseRecords(r.out);
  }
};

TEST_F(Scan, ReportsEachKindWithTimesAndSizes) {
  dir.write("t/file.txt", "hello");
  fs::create_directories(dir / "t/sub/deep");
  dir.write("t/sub/deep/x", "1234567");
  fs::create_symlink("file.txt", dir / "t/link");
  fs::create_symlink("sub", dir / "t/folderlink");
  fs::create_symlink("nowhere", dir / "t/dangling");
  ASSERT_EQ(mkfifo((dir / "t/fifo").c_str(), 0600), 0);

  auto records = scan({root()});
  std::map<std::string, Record> byPath;
  for (const auto& r : records) byPath[r.path] = r;
  // The root, six entries directly in it, sub/deep and sub/deep/x. Counting the records and not
  // the map also catches duplicates, which byPath would hide.
  ASSERT_EQ(records.size(), 9u);
  EXPECT_EQ(records[0].path, root());
  struct stat s;
  lstat((dir / "t/link").c_str(), &s);
  // The time is the link's own, but the size is the target's: 5 for "hello", where the link text
  // "file.txt" would give 8.
  EXPECT_EQ(byPath[root() + "/link"], (Record{'l', ms(s), 5, root() + "/link"}));
  lstat((dir / "t/folderlink").c_str(), &s);
  struct stat target;
  stat((dir / "t/sub").c_str(), &target);
  EXPECT_EQ(byPath[root() + "/folderlink"], (Record{'L', ms(s), target.st_size, root() + "/folderlink"}));
  lstat((dir / "t/dangling").c_str(), &s);
  // With no target to measure, the size is that of the link text: "nowhere" has 7 characters.
  EXPECT_EQ(byPath[root() + "/dangling"], (Record{'?', ms(s), 7, root() + "/dangling"}));
  EXPECT_EQ(byPath[root() + "/fifo"].kind, 'f');
  EXPECT_EQ(byPath[root() + "/file.txt"].size, 5);
  EXPECT_EQ(byPath[root() + "/sub"].kind, 'd');
  EXPECT_EQ(byPath[root() + "/sub/deep/x"].size, 7);
  // A link to a folder is listed but not descended.
  EXPECT_FALSE(byPath.count(root() + "/folderlink/deep"));
}

TEST_F(Scan, ListsEachFolderBeforeItsSubfolders) {
  dir.write("t/a/a1", "");
  dir.write("t/a/aa/aa1", "");
  dir.write("t/b/b1", "");
  // Depth 0 sets no limit: a/aa/aa1, three levels down, is expected too.
  auto records = scan({root(), "--depth", "0"});
  auto order = paths(records);
  auto pos = [&](const std::string& p) { return std::find(order.begin(), order.end(), root() + p) - order.begin(); };
  // Per folder: its entries, then each subfolder's listing in turn, so a's
  // subtree is one block, and so is b's, in the order a and b were met.
  ASSERT_EQ(order.size(), 7u);
  EXPECT_EQ(order[0], root());
  bool aFirst = pos("/a") < pos("/b");
  // Places 1 and 2 hold a and b in either order. If a came first, its block is 3 to 5 and b1 is at
  // 6; otherwise b1 is at 3 and a's block is 4 to 6.
  std::vector<std::string> aBlock(order.begin() + (aFirst ? 3 : 4), order.begin() + (aFirst ? 6 : 7));
  // Within a folder the order of entries isn't fixed, so the first two are sorted; aa1 must still
  // come third, after its folder's siblings.
  std::sort(aBlock.begin(), aBlock.begin() + 2);
  EXPECT_THAT(aBlock, ElementsAre(root() + "/a/a1", root() + "/a/aa", root() + "/a/aa/aa1"));
  EXPECT_EQ(order[aFirst ? 6 : 3], root() + "/b/b1");
}

TEST_F(Scan, ArgumentsTable) {
  dir.write("t/keep/one", "");
  dir.write("t/.git/HEAD", "");
  dir.write("t/keep/node_modules/x", "");
  dir.write("t/deep/er/est", "");
  // The rows show that repeated --exclude options add up, that an empty item between commas
  // excludes nothing, and that a negative depth means no limit, as 0 does.
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> expected;  // sorted paths relative to the temp folder
  } cases[] = {
      {{"t", "--depth", "1", "--exclude", ".git,node_modules", "--exclude", "deep"}, {"t", "t/keep"}},
      {{"t", "--exclude", ".git,,node_modules,deep"}, {"t", "t/keep", "t/keep/one"}},
      // A root is listed even when its name is excluded.
      {{"t/.git", "--exclude", ".git"}, {"t/.git", "t/.git/HEAD"}},
      {{"t/deep", "--depth", "2"}, {"t/deep", "t/deep/er", "t/deep/er/est"}},
      {{"t/deep", "--depth", "1"}, {"t/deep", "t/deep/er"}},
      {{"t/deep", "--depth", "-3"}, {"t/deep", "t/deep/er", "t/deep/er/est"}},
      // An option word as the last argument is a root of its own.
      {{"t/deep/er", "--max"}, {"--max", "t/deep/er", "t/deep/er/est"}},
      // The given path is not normalised.
      {{"t/deep/", "--depth", "1"}, {"t/deep/", "t/deep//er"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"scan"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ProgramOptions options;
    // The roots in the table are relative, so the program has to start in the temporary folder.
    options.directory = dir.path();
    auto r = remote(args, options);
    auto got = paths(parseRecords(r.out));
    // Sorting removes the directory order, so the expected lists must be in sorted order too:
    // "--max" comes before "t/deep/er".
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.expected) << ::testing::PrintToString(c.args);
  }
}

TEST_F(Scan, BudgetTruncatesAndRootRecordsAreFree) {
  for (int i = 0; i < 10; ++i) dir.write("t/f" + std::to_string(i), "");
  // Budget 0: the root's own record, then the marker.
  auto zero = scan({root(), "--depth", "1", "--max", "0"});
  ASSERT_EQ(zero.size(), 2u);
  EXPECT_EQ(zero[0].path, root());
  EXPECT_EQ(zero[1], (Record{'!', 0, 0, "truncated"}));
  // Part-way: exactly the budget's entries, then the marker last.
  auto some = scan({root(), "--max", " +4junk"});
  // The number is read as 4, past the leading space and plus sign and up to the first letter: the
  // root, 4 entries and the marker make 6.
  ASSERT_EQ(some.size(), 6u);
  EXPECT_EQ(some.back().path, "truncated");
  // A budget used up exactly is still reported as truncated.
  auto exact = scan({root(), "--max", "10"});
  // The root, all 10 files and the marker. With 11 below, one unit of budget is left over and the
  // marker is absent.
  EXPECT_EQ(exact.size(), 12u);
  EXPECT_EQ(exact.back().path, "truncated");
  auto roomy = scan({root(), "--max", "11"});
  EXPECT_EQ(roomy.size(), 11u);
  EXPECT_NE(roomy.back().kind, '!');
}

TEST_F(Scan, MissingRootsAndTheFileSystemRoot) {
  auto missing = scan({root() + "/nope"});
  // A missing root is reported in the output with kind '-' and zeros, not through the exit code.
  EXPECT_THAT(missing, ElementsAre(Record{'-', 0, 0, root() + "/nope"}));
  auto top = scan({"/", "--depth", "1", "--max", "3"});
  ASSERT_GE(top.size(), 2u);
  EXPECT_EQ(top[0].path, "/");
  EXPECT_EQ(top[1].path.rfind("/", 0), 0u);
  // Joining a name to "/" must not double the slash, unlike the root "t/deep/" in the table above,
  // which keeps its own.
  EXPECT_NE(top[1].path.rfind("//", 0), 0u);
}

TEST_F(Scan, ExcludePatternsStopAt256) {
  for (int i = 0; i < 257; ++i) dir.write("t/n" + std::to_string(i), "");
  std::string patterns;
  for (int i = 0; i < 257; ++i) patterns += (i ? "," : "") + std::string("n") + std::to_string(i);
  // The patterns n0 to n255 fill the 256 places, so n256, the 257th, is ignored and its file is
  // still listed.
  auto records = scan({root(), "--exclude", patterns});
  EXPECT_THAT(paths(records), ElementsAre(root(), root() + "/n256"));
  // Wildcards match names that begin with a dot too.
  dir.write("t/.hidden", "");
  auto star = scan({root(), "--exclude", "*"});
  // The root is left, since exclusion doesn't apply to a root.
  EXPECT_THAT(paths(star), ElementsAre(root()));
}

TEST_F(Scan, AnUnreadableFolderKeepsItsRecordAndMarksThePartialListing) {
  dir.write("t/open/a", "");
  dir.write("t/closed/secret", "");
  // Opens t and the folders above it as well, so that the other user can reach the root at all.
  openToOthers(dir / "t/open");
  // Only the owner may enter, which is why the scan has to run as another user; switching to it
  // needs a test run with root's privileges.
  chmod((dir / "t/closed").c_str(), 0700);
  SpawnOptions options;
  options.user = kNobody;
  Running run(builtProgram("vesk-remote"), {"scan", root()}, options);
  // wait() drains both streams before it returns, so out() is complete below. A partial listing
  // still exits with 0.
  ASSERT_EQ(run.wait(), 0) << run.err();
  auto got = paths(parseRecords(run.out()));
  EXPECT_THAT(got, ::testing::Contains(root() + "/closed"));
  EXPECT_THAT(got, ::testing::Not(::testing::Contains(root() + "/closed/secret")));
  EXPECT_THAT(got, ::testing::Contains(root() + "/open/a"));
  // The marker comes last, after the entries of the folders that could be read.
  EXPECT_EQ(got.back(), "!partial");
}

TEST_F(Scan, PathsWithTabsAndNewlinesStayWhole) {
  dir.write("t/odd\tname\nhere", "x");
  auto records = scan({root()});
  // The root and one file: a newline in a name must not start a new record, and a tab must not
  // shift the fields.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].path, root() + "/odd\tname\nhere");
  EXPECT_EQ(records[1].size, 1);
}

}  // namespace

}  // namespace scan_test
