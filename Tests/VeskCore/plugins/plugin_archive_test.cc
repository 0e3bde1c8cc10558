/*
 * Packs small crafted zips in a temporary folder, unpacks them with PluginArchive::unpack, and
 * checks either the Problem that comes back (kind, entry, count) or the tree left on disk. A
 * parameterized table holds the layouts refused before a byte is written; the tests after it cover
 * limits, false sizes, checksums, file modes, and links that lead out only once others are in
 * place. The rest exercise path resolution, scratch folders and the program runner directly. Tests
 * share no folders: each makes its own TempDir, and the output folder exists before unpack is
 * called.
 */
#include "VeskCore/plugins/plugin_archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "archive_helpers.h"
#include "support/expected_error.h"

namespace vesk {
namespace plugin_archive_test {
namespace {

namespace fs = std::filesystem;
using Kind = PluginArchive::Problem::Kind;
using test::crafted;
using test::fileEntry;
using test::linkEntry;
using test::TempDir;

// Takes raw members for what the other entry builders are not used for here: folders, modes, runs
// of zeros and a declared size that differs from the data.
JSONValue entry(std::initializer_list<std::pair<const std::string, JSONValue>> members) {
  return JSONValue(JSONValue::Object(members));
}

// One layout and the Problem it must give. The test compares count for every row, so a row that
// leaves it out demands 0; entry is empty where the archive as a whole is refused rather than one
// entry.
struct RefusedCase {
  std::string label;
  JSONValue layout;
  Kind kind;
  std::string entry;
  std::uint64_t count = 0;
};

// gtest prints a failing parameter through this operator and finds it by argument-dependent
// lookup, so it has to stay in the namespace of RefusedCase.
std::ostream& operator<<(std::ostream& out, const RefusedCase& c) { return out << c.label; }

class RefusedBeforeWriting : public testing::TestWithParam<RefusedCase> {};

// Every check comes before anything is written: the folder stays empty.
TEST_P(RefusedBeforeWriting, LeavesTheFolderEmpty) {
  const RefusedCase& c = GetParam();
  TempDir dir;
  test::craftZip(dir / "a.zip", c.layout);
  fs::create_directory(dir / "out");
  auto unpacked = PluginArchive::unpack(dir / "a.zip", dir / "out");
  ASSERT_FALSE(unpacked);
  EXPECT_EQ(test::errorOf(unpacked).kind, c.kind);
  EXPECT_EQ(test::errorOf(unpacked).entry, c.entry);
  EXPECT_EQ(test::errorOf(unpacked).count, c.count);
  // The "parent" row puts a harmless ok.txt before the bad entry: an unpacker that checked and
  // wrote entry by entry would leave ok.txt behind and fail here.
  EXPECT_EQ(test::everythingIn(dir / "out"), std::vector<std::string>());
}

// Labels become test names, so they must be unique and free of spaces and punctuation. In
// "underLink" the link a/l to ../b resolves to b, which is inside; the refusal is for the file
// placed under it, and it names the link, not the file. In "linkOut" the link sits in a, so
// ../../x climbs one folder above the root. Duplicates are found after normalizing (lib/./a.txt is
// lib/a.txt), yet the Problem gives the entry as the archive spells it. The last row stores one
// byte but declares 600 << 20 = 629145600, so the declared size alone is enough to refuse it.
INSTANTIATE_TEST_SUITE_P(
    Archives, RefusedBeforeWriting,
    testing::Values(
        RefusedCase{"parent", crafted({fileEntry("ok.txt", "x"), fileEntry("../x", "evil")}), Kind::outside, "../x"},
        RefusedCase{"deeperParent", crafted({fileEntry("a/../../x", "evil")}), Kind::outside, "a/../../x"},
        RefusedCase{"absolute", crafted({fileEntry("/etc/x", "evil")}), Kind::outside, "/etc/x"},
        RefusedCase{"underLink", crafted({linkEntry("a/l", "../b"), fileEntry("a/l/passwd", "evil")}), Kind::insideLink, "a/l"},
        RefusedCase{"folderNamedAsLink", crafted({linkEntry("l", "b"), entry({{"name", "l/"}, {"dir", true}})}),
                    Kind::insideLink, "l"},
        RefusedCase{"absoluteLink", crafted({linkEntry("etc", "/etc")}), Kind::linkOutside, "etc"},
        RefusedCase{"linkOut", crafted({linkEntry("a/up", "../../x")}), Kind::linkOutside, "a/up"},
        RefusedCase{"emptyLink", crafted({linkEntry("a/l", "")}), Kind::linkOutside, "a/l"},
        // Which of two entries of one name would win is the unpacker's choice, so neither does.
        RefusedCase{"sameNameTwice", crafted({fileEntry("a.txt", "first"), fileEntry("a.txt", "second")}),
                    Kind::damaged, "a.txt"},
        RefusedCase{"sameNameSpelledTwoWays", crafted({fileEntry("lib/a.txt", "first"), fileEntry("lib/./a.txt", "second")}),
                    Kind::damaged, "lib/./a.txt"},
        RefusedCase{"fileThenFolderOfItsName", crafted({fileEntry("a", "x"), entry({{"name", "a/"}, {"dir", true}})}),
                    Kind::damaged, "a/"},
        RefusedCase{"tooMany", crafted({}, 50'001), Kind::tooManyFiles, "", 50'001},
        RefusedCase{"declared600MB", crafted({entry({{"name", "zeros"}, {"data", "0"}, {"declare", 600 << 20}})}),
                    Kind::tooBig, "", 600u << 20}),
    [](const auto& param) { return param.param.label; });

// Four inputs share one kind: plain text, an empty file, a pipe, and a name that was never
// created.
TEST(PluginArchive, RefusesWhatIsNoZipAndWhatCanNotBeRead) {
  TempDir dir;
  fs::create_directory(dir / "out");
  dir.write("text.zip", "just text, no archive");
  dir.write("empty.zip", "");
  // Opening a pipe for reading normally blocks until a writer comes, and none does here, so an
  // unpack that simply opened its input would hang this test instead of failing it.
  ASSERT_EQ(::mkfifo((dir / "pipe.zip").c_str(), 0600), 0);
  for (const char* name : {"text.zip", "empty.zip", "pipe.zip", "missing.zip"}) {
    auto unpacked = PluginArchive::unpack(dir / name, dir / "out");
    ASSERT_FALSE(unpacked) << name;
    EXPECT_EQ(test::errorOf(unpacked).kind, Kind::notZip) << name;
  }
}

// The archive holds 3 entries, the folder c/ included, and 5 + 5 = 10 bytes. Limits of exactly 3
// and 10 pass, which makes them inclusive; lowering either by one is refused with its own kind.
TEST(PluginArchive, HoldsTheLimitsExactly) {
  TempDir dir;
  test::craftZip(dir / "three.zip", crafted({fileEntry("a", "12345"), fileEntry("b", "12345"), entry({{"name", "c/"}, {"dir", true}})}));
  fs::create_directory(dir / "exact");
  EXPECT_TRUE(PluginArchive::unpack(dir / "three.zip", dir / "exact", {.entries = 3, .bytes = 10}));
  fs::create_directory(dir / "fewer");
  auto entries = PluginArchive::unpack(dir / "three.zip", dir / "fewer", {.entries = 2, .bytes = 10});
  ASSERT_FALSE(entries);
  // The count reports what the archive holds, 3, and not the limit of 2 that it broke. The same
  // goes for the 10 bytes against a limit of 9 below.
  EXPECT_EQ(test::errorOf(entries), (PluginArchive::Problem{Kind::tooManyFiles, "", 3, {}}));
  fs::create_directory(dir / "smaller");
  auto bytes = PluginArchive::unpack(dir / "three.zip", dir / "smaller", {.entries = 3, .bytes = 9});
  ASSERT_FALSE(bytes);
  EXPECT_EQ(test::errorOf(bytes), (PluginArchive::Problem{Kind::tooBig, "", 10, {}}));
}

// Headers that understate an entry don't get more written than they declare.
TEST(PluginArchive, StopsAnEntryLongerThanDeclared) {
  TempDir dir;
  // The data is 20 << 20 = 20971520 zero bytes behind a header that says 100, so the size check
  // made from the headers passes and only the unpacking itself can notice.
  test::craftZip(dir / "lie.zip", crafted({entry({{"name", "big"}, {"zeros", 20 << 20}, {"declare", 100}})}));
  fs::create_directory(dir / "out");
  auto unpacked = PluginArchive::unpack(dir / "lie.zip", dir / "out");
  ASSERT_FALSE(unpacked);
  EXPECT_EQ(test::errorOf(unpacked).kind, Kind::damaged);
  struct stat status {};
  // Whether a partial file remains is left open; if one does, it may hold at most the 100 bytes
  // declared.
  if (::stat((dir / "out/big").c_str(), &status) == 0) {
    EXPECT_LE(status.st_size, 100);
  }
}

TEST(PluginArchive, RefusesDataThatFailsItsChecksum) {
  TempDir dir;
  test::craftZip(dir / "a.zip", crafted({fileEntry("a.txt", "the original contents")}));
  std::string bytes = test::readFile(dir / "a.zip");
  const std::size_t at = bytes.find("original");
  // The edit below works only on bytes kept uncompressed; in deflated data the word would not be
  // found as written.
  ASSERT_NE(at, std::string::npos) << "stored, not deflated";
  // One letter changes case and the length stays the same, so sizes and offsets in the zip still
  // agree and only the checksum can tell.
  bytes[at] = 'O';
  dir.write("a.zip", bytes);
  fs::create_directory(dir / "out");
  auto unpacked = PluginArchive::unpack(dir / "a.zip", dir / "out");
  ASSERT_FALSE(unpacked);
  EXPECT_EQ(test::errorOf(unpacked).kind, Kind::damaged);
}

// Only a __MACOSX folder at the top of the archive is left out, while .DS_Store is dropped inside
// lib too. deeper/__MACOSX/kept survives because its __MACOSX is not at the top. Parent folders
// such as bin and deeper have no entry of their own and are made on the way.
TEST(PluginArchive, UnpacksFilesFoldersAndLinksLeavingOutFinderLeftovers) {
  TempDir dir;
  test::craftZip(dir / "a.zip", crafted({entry({{"name", "bin/run"}, {"data", "#!/bin/sh\n"}, {"mode", 0755}}),
                                   fileEntry("lib/a.txt", "alpha"), linkEntry("lib/b.txt", "a.txt"),
                                   linkEntry("top", "lib"), entry({{"name", "empty/"}, {"dir", true}}),
                                   fileEntry("__MACOSX/._a", "x"), fileEntry("lib/.DS_Store", "x"),
                                   fileEntry("deeper/__MACOSX/kept", "y")}));
  fs::create_directory(dir / "out");
  ASSERT_TRUE(PluginArchive::unpack(dir / "a.zip", dir / "out"));
  EXPECT_EQ(test::everythingIn(dir / "out"),
            (std::vector<std::string>{"bin", "bin/run", "deeper", "deeper/__MACOSX", "deeper/__MACOSX/kept", "empty",
                                      "lib", "lib/a.txt", "lib/b.txt", "top"}));
  // Reading through the link gives the contents of lib/a.txt, because its target a.txt is taken
  // relative to lib.
  EXPECT_EQ(test::readFile(dir / "out/lib/b.txt"), "alpha");
  EXPECT_EQ(fs::read_symlink(dir / "out/top"), "lib");
  struct stat status {};
  ASSERT_EQ(::stat((dir / "out/bin/run").c_str(), &status), 0);
  // The owner's execute bit comes from the stored mode 0755; lib/a.txt, packed without a mode
  // here, must have no execute bit at all.
  EXPECT_NE(status.st_mode & 0100, 0u);
  ASSERT_EQ(::stat((dir / "out/lib/a.txt").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0111, 0u);
}

// Nothing unpacked is writable by others; the owner can always read and rewrite it.
TEST(PluginArchive, UnpackedFilesLoseGroupAndOtherWriteBits) {
  struct Case {
    const char* name;
    int stored;
    mode_t unpacked;
  };
  // Each result is the stored mode without 022 and with 0600 added: 0666 becomes 0644, 0700 stays
  // as it is, and 0444 gains the owner's write bit to become 0644.
  const Case cases[] = {{"all", 0777, 0755}, {"everyoneWrites", 0666, 0644}, {"groupWrites", 0775, 0755},
                        {"ownerOnly", 0700, 0700}, {"readOnly", 0444, 0644}};
  std::vector<JSONValue> entries;
  for (const Case& c : cases) entries.push_back(entry({{"name", c.name}, {"data", "x"}, {"mode", c.stored}}));
  TempDir dir;
  test::craftZip(dir / "a.zip", crafted(std::move(entries)));
  fs::create_directory(dir / "out");
  ASSERT_TRUE(PluginArchive::unpack(dir / "a.zip", dir / "out"));
  for (const Case& c : cases) {
    struct stat status {};
    ASSERT_EQ(::lstat((dir / "out" / c.name).c_str(), &status), 0) << c.name;
    // The mask 07777 takes in the set-user-ID, set-group-ID and sticky bits as well, so none of
    // those may appear either.
    EXPECT_EQ(status.st_mode & 07777, c.unpacked) << c.name;
  }
}

// Each link stays inside by its own text, but followed through the other one it leaves.
TEST(PluginArchive, FollowsLinksThroughOtherLinksOnceMade) {
  TempDir dir;
  // By text, a/b/l resolves a/b/m/../../z to a/z, which is inside. On disk m leads to t at the
  // root, so the first .. gives the root and the second goes above it. The check therefore needs
  // the links in place, and the refusal names l, not m.
  test::craftZip(dir / "a.zip", crafted({entry({{"name", "t/"}, {"dir", true}}), linkEntry("a/b/m", "../../t"),
                                   linkEntry("a/b/l", "m/../../z")}));
  fs::create_directory(dir / "out");
  auto unpacked = PluginArchive::unpack(dir / "a.zip", dir / "out");
  ASSERT_FALSE(unpacked);
  EXPECT_EQ(test::errorOf(unpacked).kind, Kind::linkOutside);
  EXPECT_EQ(test::errorOf(unpacked).entry, "a/b/l");
}

// The links are made by hand, without an archive, so that resolveInside and
// firstLinkLeadingOutside are judged on the same tree.
TEST(PluginArchive, ResolvesInsideAFolderOnly) {
  TempDir dir;
  const fs::path root = dir / "root";
  dir.write("root/lib/a.txt", "a");
  dir.write("outside.txt", "o");
  fs::create_directory_symlink("lib", root / "in");
  fs::create_symlink("../outside.txt", root / "out");
  fs::create_symlink(dir / "root/lib/a.txt", root / "absolute");
  fs::create_symlink("loop", root / "loop");
  fs::create_symlink("lib/../nowhere", root / "dangling");
  struct Case {
    std::string relative;
    std::optional<fs::path> expected;
  };
  // A path that leaves the root is refused even if it comes back, as ../root/lib/a.txt does, and
  // so is a link with an absolute target, even one inside the root. A target that does not exist
  // is no obstacle: dangling gives root/nowhere. The empty path is refused, although "." gives the
  // root itself.
  for (const Case& c : std::vector<Case>{{"lib/a.txt", root / "lib/a.txt"},
                                         {"./in/a.txt", root / "lib/a.txt"},
                                         {"in/../lib", root / "lib"},
                                         {".", root},
                                         {"dangling", root / "nowhere"},
                                         {"", std::nullopt},
                                         {"/etc/passwd", std::nullopt},
                                         {"../root/lib/a.txt", std::nullopt},
                                         {"out", std::nullopt},
                                         {"absolute", std::nullopt},
                                         {"loop", std::nullopt}}) {
    EXPECT_EQ(PluginArchive::resolveInside(root, c.relative), c.expected) << c.relative;
  }
  // Removing the reported link each time brings up the next one, in name order here: absolute,
  // loop, out. A link that loops counts as leading outside, while in and dangling are not
  // reported.
  EXPECT_EQ(PluginArchive::firstLinkLeadingOutside(root), "absolute");
  fs::remove(root / "absolute");
  EXPECT_EQ(PluginArchive::firstLinkLeadingOutside(root), "loop");
  fs::remove(root / "loop");
  EXPECT_EQ(PluginArchive::firstLinkLeadingOutside(root), "out");
  fs::remove(root / "out");
  EXPECT_EQ(PluginArchive::firstLinkLeadingOutside(root), std::nullopt);
}

// The scratch object owns its folder: leaving the scope deletes it with the file inside, unless
// keep() was called, which hands over the path and leaves the folder to the caller.
TEST(PluginArchive, ScratchFoldersArePrivateAndGoAwayUnlessKept) {
  TempDir dir;
  fs::path dropped;
  {
    auto scratch = PluginArchive::ScratchFolder::make("vesk-test-", dir.path());
    ASSERT_TRUE(scratch);
    dropped = scratch->path();
    EXPECT_TRUE(dropped.filename().string().starts_with("vesk-test-"));
    // The name is the prefix followed by 36 more characters, so 46 in all for this 10-character
    // prefix.
    EXPECT_EQ(dropped.filename().string().size(), std::string("vesk-test-").size() + 36);
    struct stat status {};
    ASSERT_EQ(::stat(dropped.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0700u);
    std::ofstream(dropped / "f") << "x";
  }
  EXPECT_FALSE(fs::exists(dropped));
  fs::path kept;
  {
    auto scratch = PluginArchive::ScratchFolder::make("vesk-test-", dir.path());
    ASSERT_TRUE(scratch);
    kept = scratch->keep();
  }
  EXPECT_TRUE(fs::is_directory(kept));
}

TEST(PluginArchive, RunsProgramsWithoutTheZipOptionVariables) {
  TempDir dir;
  dir.write("in/a.txt", "a");
  test::ScopedEnv moving("ZIPOPT", "-m");  // would delete what it packs
  // The folder given last is the working folder, which is what makes the relative name "in"
  // resolve. If ZIPOPT reached zip, in/a.txt would be gone afterwards.
  const auto packed = PluginArchive::run("/usr/bin/zip", {"-q", "-r", (dir / "a.zip").string(), "in"}, dir.path());
  EXPECT_EQ(packed.status, 0) << packed.output;
  EXPECT_TRUE(fs::exists(dir / "in/a.txt"));
  // The program's own exit status is passed through, here unzip's 9 for an archive it can't find.
  // A program that can't be started gives 127, as a shell would report it.
  EXPECT_EQ(PluginArchive::run("/usr/bin/unzip", {"-Z1", (dir / "missing.zip").string()}).status, 9);
  EXPECT_EQ(PluginArchive::run("/nonexistent/program", {}).status, 127);
  const auto said = PluginArchive::run("/bin/sh", {"-c", "printf 'out\\377'; printf err >&2; exit 3"});
  EXPECT_EQ(said.status, 3);
  // Both output streams land in one string, and the invalid byte 0xFF becomes U+FFFD, encoded as
  // EF BF BD. The literal is split because the e of "err" is a hex digit and would otherwise be
  // read as part of the \xBD escape.
  EXPECT_EQ(said.output, "out\xEF\xBF\xBD" "err");
}

}  // namespace
}  // namespace plugin_archive_test
}  // namespace vesk
