// Folders that agents worked in, read from Claude Code's project transcripts
// and Codex's dated session folders in a fixture home, and the gathering of
// every sighting in canonical form.
#include <gtest/gtest.h>

#include <time.h>

#include <ctime>
#include <memory>

#include <fmt/format.h>

#include "VeskCore/workspace/recent_places.h"
#include "recent_fixtures.h"

namespace vesk {
namespace recent_sightings_test {
namespace {

namespace fs = std::filesystem;
using RecentPlaces::Sighting;
using testing::at;
using testing::cwdLine;
using testing::datedFile;

// One file's text and the value expected from it, where nullopt means that no value is found.
struct ValueCase {
  std::string name;
  std::string text;
  std::optional<std::string> found;
};

void PrintTo(const ValueCase& c, std::ostream* out) { *out << c.name; }

class FirstValue : public ::testing::TestWithParam<ValueCase> {};

TEST_P(FirstValue, FindsTheFirstPathValueOfTheKey) {
  test::TempDir dir;
  // The reader takes a path and reads in pieces, so each text goes through a real file.
  const fs::path file = dir.write("t.jsonl", GetParam().text);
  EXPECT_EQ(RecentPlaces::firstValue("cwd", file.string()), GetParam().found);
}

// Ten bytes short of 512 KiB, which is exactly the length of "cwd":"/p" with its quotes. That
// value still fits, while a longer one loses its closing quote at the mark and gives nothing.
const std::string kFar(512 * 1024 - 10, 'x');
// Transcripts are read a piece at a time; the first piece is 16 KiB.
const std::string kPiece(16 * 1024, 'x');

// Filler lengths put a chosen byte on a piece boundary. In KeyCutBetweenPieces 16381 bytes come
// first, so the first piece ends after "cw and the key is completed by the next. The later
// boundaries tested lie at 81920 and 344064 bytes, which is 16 + 64 and 16 + 64 + 256 KiB. Where
// /wrong follows, a reader that gave up on the cut key would return it instead of /right. Values
// must begin with a slash and hold no NUL, and broken UTF-8 inside one becomes U+FFFD.
INSTANTIATE_TEST_SUITE_P(
    Texts, FirstValue,
    ::testing::Values(
        ValueCase{"Plain", cwdLine("/Users/x/proj"), "/Users/x/proj"},
        ValueCase{"EscapedSlashes", R"({"cwd":"\/Users\/x\/proj"})", "/Users/x/proj"},
        ValueCase{"SpacesAroundTheColon", "{\"cwd\" \t:\n \"/a b\"}", "/a b"},
        ValueCase{"EscapesUndone", R"({"cwd":"/caf\u00e9/\"q\"/t\\ab"})", "/café/\"q\"/t\\ab"},
        ValueCase{"OnlyTheFirst", cwdLine("/first") + cwdLine("/second"), "/first"},
        ValueCase{"RelativeValuesNeverMatch", R"({"cwd":"."})" "\n" R"({"cwd":"src"})" "\n" + cwdLine("/later"),
                  "/later"},
        ValueCase{"AnotherKeyEndingTheSame", R"({"xcwd":"/no","cwd_old":"/no"})", std::nullopt},
        ValueCase{"NotAString", R"({"cwd":["/a"]})", std::nullopt},
        ValueCase{"NulInThePath", R"({"cwd":"/a\u0000b"})", std::nullopt},
        ValueCase{"BrokenUTF8Before", "\xff\xfe\xc3" + cwdLine("/after/bad/bytes"), "/after/bad/bytes"},
        ValueCase{"BrokenUTF8Inside", "{\"cwd\":\"/a\xff" "b\"}", "/a\xef\xbf\xbd" "b"},
        ValueCase{"KeyCutBetweenPieces", kPiece.substr(3) + R"("cwd":"/p")", "/p"},
        ValueCase{"CharacterCutBetweenPieces", kPiece.substr(9) + "\"cwd\":\"/\xc3\xa9t\xc3\xa9\"", "/\xc3\xa9t\xc3\xa9"},
        ValueCase{"ValueRunningThroughPieces", R"({"cwd":"/)" + kPiece + kPiece + kPiece + "\"}", "/" + kPiece + kPiece + kPiece},
        ValueCase{"UndecidedThenRelativeThenLater",
                  kPiece.substr(4) + R"("cwd":"rel")" + kPiece + kPiece + cwdLine("/much/later"), "/much/later"},
        // A white space character cut by a piece boundary is not yet known: no later value wins.
        ValueCase{"NoBreakSpaceCutAtTheFirstBoundary",
                  kPiece.substr(6) + "\"cwd\"\xc2\xa0:\"/right\"}\n" + cwdLine("/wrong"), "/right"},
        ValueCase{"WideSpaceCutAfterOneByte",
                  kPiece.substr(6) + "\"cwd\"\xe3\x80\x80:\"/right\"}\n" + cwdLine("/wrong"), "/right"},
        ValueCase{"WideSpaceCutAfterTwoBytes",
                  kPiece.substr(7) + "\"cwd\"\xe3\x80\x80:\"/right\"}\n" + cwdLine("/wrong"), "/right"},
        ValueCase{"SpaceAfterTheColonCutAtTheSecondBoundary",
                  std::string(81920 - 7, 'x') + "\"cwd\":\xe3\x80\x80\"/right\"}\n" + cwdLine("/wrong"), "/right"},
        ValueCase{"LineSeparatorCutAtTheThirdBoundary",
                  std::string(344064 - 7, 'x') + "\"cwd\"\xe2\x80\xa8:\"/right\"}\n" + cwdLine("/wrong"), "/right"},
        ValueCase{"IllFormedByteAfterTheValue", "{\"cwd\":\"/p\"\xff}", "/p"},
        ValueCase{"IllFormedBytesAroundTheValue", "\xff{\"cwd\":\"/a\xe3\x80" "b\"\xed\xa0\x80}", "/a\xef\xbf\xbd" "b"},
        ValueCase{"WithinTheFirst512KiB", kFar + "\"cwd\":\"/p\"", "/p"},
        ValueCase{"CutAtThe512KiBMark", kFar + "\"cwd\":\"/path/past/the/mark\"", std::nullopt},
        ValueCase{"NoKey", R"({"type":"summary"})", std::nullopt},
        ValueCase{"Empty", "", std::nullopt}),
    [](const ::testing::TestParamInfo<ValueCase>& param) { return param.param.name; });

TEST(FirstValueFile, MissingFileOrFolderGivesNothing) {
  test::TempDir dir;
  EXPECT_EQ(RecentPlaces::firstValue("cwd", (dir / "missing.jsonl").string()), std::nullopt);
  // A folder is no readable transcript and gives nullopt, just as a missing file does.
  EXPECT_EQ(RecentPlaces::firstValue("cwd", dir.path().string()), std::nullopt);
}

TEST(ClaudeCodeSightings, NewestTranscriptsNameTheFolder) {
  test::TempDir home;
  const std::string projects = ".claude/projects/";
  // The newest names no folder; the second newest does: its folder, the newest's time.
  datedFile(home, projects + "-Users-x-a/3.jsonl", R"({"type":"summary"})", 3000);
  // Which transcript is newer is decided by the modification time set here.
  datedFile(home, projects + "-Users-x-a/2.jsonl", R"({"cwd":"\/Users\/x\/a"})", 2000);
  datedFile(home, projects + "-Users-x-a/1.jsonl", cwdLine("/Users/x/older"), 1000);
  // Later than the transcripts but not a .jsonl file: if it counted, the folder's time would be
  // 9000 and not 3000.
  datedFile(home, projects + "-Users-x-a/notes.txt", cwdLine("/Users/x/never"), 9000);
  // Six transcripts, only the oldest naming a folder: nothing.
  for (int n = 1; n <= 6; ++n) {
    // File 1 is the oldest, at 1001. Five transcripts are tried, newest first, so 6 down to 2 are
    // read and the one with a folder is not reached.
    datedFile(home, projects + "-Users-x-b/" + std::to_string(n) + ".jsonl",
              n == 1 ? cwdLine("/Users/x/b") : "{\"type\":\"user\"}\n", 1000 + n);
  }
  // Five transcripts, the oldest naming it: found.
  for (int n = 1; n <= 5; ++n) {
    // The folder comes from file 1 but the time from file 5, the newest, hence 4005 below.
    datedFile(home, projects + "-Users-x-c/" + std::to_string(n) + ".jsonl",
              n == 1 ? cwdLine("/Users/x/c") : "{\"type\":\"user\"}\n", 4000 + n);
  }
  // A project folder without transcripts, and a stray file among the projects.
  fs::create_directories(home / (projects + "-Users-x-empty"));
  // Transcripts count inside a project folder, not directly among the projects.
  home.write(projects + "stray.jsonl", cwdLine("/Users/x/stray"));

  auto found = RecentPlaces::claudeCode(home.path().string());
  // Sorted by path because the order between project folders is not part of what is tested.
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  std::vector<Sighting> expected = {{"/Users/x/a", at(3000), false}, {"/Users/x/c", at(4005), false}};
  EXPECT_EQ(found, expected);
}

// Codex's day folder for a moment, in the local time zone.
std::string dayFolder(std::time_t moment) {
  std::tm parts{};
  ::localtime_r(&moment, &parts);
  // tm_year counts from 1900 and tm_mon from 0. The zero padding is part of the folder names.
  return fmt::format(".codex/sessions/{:04}/{:02}/{:02}", parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday);
}

// Runs each test under the time zone named by the parameter. The C library keeps its own copy of
// the zone, so tzset has to follow each change of TZ.
class CodexSightings : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    zone_ = std::make_unique<test::ScopedEnv>("TZ", GetParam());
    ::tzset();
  }
  void TearDown() override {
    // Dropped before tzset is called, so that the zone is read again from the environment as it
    // then stands.
    zone_.reset();
    ::tzset();
  }
  std::unique_ptr<test::ScopedEnv> zone_;
};

TEST_P(CodexSightings, DayFoldersFrom120DaysBackTimedByTheLatestFile) {
  test::TempDir home;
  // Read once, so that the folders and the limit below are worked out from the same moment.
  const std::time_t now = std::time(nullptr);
  // 120 days of 86400 seconds.
  const std::time_t since = now - 10'368'000;
  // The same folder in three files of two days: one sighting, the latest time.
  datedFile(home, dayFolder(now) + "/rollout-1.jsonl", cwdLine("/Users/x/p"), 5000);
  // The latest of the three times for this folder, and so the one the single sighting carries.
  datedFile(home, dayFolder(now) + "/rollout-2.jsonl", cwdLine("/Users/x/p"), 7000);
  datedFile(home, dayFolder(now - 86400 * 3) + "/rollout-3.jsonl", cwdLine("/Users/x/p"), 6000);
  // The name must end in .jsonl; containing it is not enough.
  datedFile(home, dayFolder(now) + "/rollout-4.jsonl.bak", cwdLine("/Users/x/bak"), 6000);
  // The first day read is the one holding `since`; the day before is not read.
  datedFile(home, dayFolder(since) + "/rollout-5.jsonl", cwdLine("/Users/x/edge"), 100);
  datedFile(home, dayFolder(since - 86400) + "/rollout-6.jsonl", cwdLine("/Users/x/too-old"), 100);
  // A relative value is no match, so this file adds no sighting.
  datedFile(home, dayFolder(now) + "/rollout-7.jsonl", R"({"cwd":"relative"})", 100);

  auto found = RecentPlaces::codex(home.path().string(), testing::at(since));
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  std::vector<Sighting> expected = {{"/Users/x/edge", at(100), false}, {"/Users/x/p", at(7000), false}};
  EXPECT_EQ(found, expected);
}

// One zone behind UTC and one far ahead of it: the same moment can fall on different dates, so day
// folders worked out in UTC would miss files near the edge.
INSTANTIATE_TEST_SUITE_P(Zones, CodexSightings, ::testing::Values("UTC", "America/New_York", "Pacific/Kiritimati"),
                         [](const ::testing::TestParamInfo<const char*>& param) {
                           std::string name = param.param;
                           // GoogleTest does not accept a slash in a test name. America/New_York
                           // becomes AmericaNewYork.
                           std::erase(name, '/');
                           std::erase(name, '_');
                           return name;
                         });

TEST(Canonical, LinksResolvedThenStandardized) {
  test::TempDir dir;
  fs::create_directories(dir / "real/proj");
  fs::create_directory_symlink(dir / "real", dir / "link");
  // The expected paths are built on this one, so the temporary folder's own path must already be
  // free of links.
  const std::string base = dir.path().string();
  EXPECT_EQ(RecentPlaces::canonical(base + "/link/proj/"), base + "/real/proj");
  EXPECT_EQ(RecentPlaces::canonical(base + "/link/./proj/../proj"), base + "/real/proj");
  // The part that exists has its links resolved, and the missing rest is tidied as text: x/..
  // cancels out, and the doubled slash and the dot go.
  EXPECT_EQ(RecentPlaces::canonical(base + "/link/missing//deeper/./x/.."), base + "/real/missing/deeper");
  EXPECT_EQ(RecentPlaces::canonical("/no/such//place/./a/../b/"), "/no/such/place/b");
  EXPECT_EQ(RecentPlaces::canonical("/"), "/");
  // The parent of the root is the root itself.
  EXPECT_EQ(RecentPlaces::canonical("/.."), "/");
}

TEST(Sightings, EmptyHomeHasNone) {
  test::TempDir home;
  // None of the folders the readers look for exist here; that counts as having no sightings and is
  // not an error.
  EXPECT_TRUE(RecentPlaces::sightings(home.path().string(), RecentTime::clock::now()).empty());
}

TEST(Sightings, EditorsThenClaudeCodeThenCodexInCanonicalForm) {
  test::TempDir home;
  const std::string base = home.path().string();
  fs::create_directories(home / "code/real");
  fs::create_directory_symlink(home / "code/real", home / "code/link");
  // The base path is pasted into the JSON and the file URI unescaped, so it must hold no character
  // that either would need to escape.
  testing::stateDatabase(home / "Library/Application Support/Code/User/globalStorage/state.vscdb",
                         R"({"entries":[{"folderUri":"file://)" + base + R"(/code/link/"}]})");
  datedFile(home, ".claude/projects/p/1.jsonl", cwdLine(base + "/code/./link"), 2000);
  const std::time_t now = std::time(nullptr);
  // The three sources spell the same folder differently, through the link, a dot or a parent step,
  // so equal paths below show that each one is made canonical.
  datedFile(home, dayFolder(now) + "/rollout.jsonl", cwdLine(base + "/code/link/../real"), 3000);

  // Repeated sightings are not merged at this stage, and the list is compared unsorted because the
  // order of the sources is being checked. The editor's entry carries no time.
  std::vector<Sighting> expected = {{base + "/code/real", std::nullopt, false},
                                    {base + "/code/real", at(2000), false},
                                    {base + "/code/real", at(3000), false}};
  EXPECT_EQ(RecentPlaces::sightings(base, testing::at(now)), expected);
}

}  // namespace
}  // namespace recent_sightings_test
}  // namespace vesk
