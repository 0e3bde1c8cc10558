// The recent store's file: its exact form, times in both of its forms,
// damaged files set aside and never written over, and failed saves.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "VeskCore/workspace/recent_store.h"
#include "store_fixtures.h"
#include "support/temp_dir.h"

namespace vesk {
namespace recent_store_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::tagged;

// Exercises the recent store's file from both ends: tests either write bytes and look at what
// loading makes of them, or save a store and compare the bytes or a fresh load. Each test works in
// a temporary folder of its own, so no state passes between them. The same two instants,
// 1700000000 and 1777627800, recur as numbers on the store's side and as 2023-11-14T22:13:20Z and
// 2026-05-01T09:30:00Z on the file's side. The last tests check the time texts and the recent
// places without touching a file.
RecentTime at(std::int64_t secondsSince1970) { return RecentTime(std::chrono::seconds(secondsSince1970)); }

// Makes the parent folders first, since opening the stream does not. The stream is a temporary, so
// it is closed and its bytes written before the function returns. Binary mode and the view's
// length carry zero bytes through unchanged.
void put(const fs::path& file, std::string_view bytes) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << bytes;
}

// A store with a closed workspace whose review note was sent, and a hidden path.
RecentStore sample() {
  // The workspace must come with at least one review note, as the next line changes the first.
  Workspace w = tagged("w-1", "t1");
  // Seconds since 2001, 978307200 after 1970: 7.5e8 becomes 1728307200, the 2024-10-07T13:20:00Z
  // looked for in the saved text.
  w.review.front().sent = SecondsSince2001{7.5e8};
  RecentStore store;
  store.closed.push_back(ClosedWorkspace{w, at(1777627800)});
  store.hidden["/a/b"] = at(1700000000);
  return store;
}

TEST(RecentStore, MissingFileIsEmptyAndSavesBothKeys) {
  test::TempDir dir;
  auto loaded = RecentStore::loadReporting(dir / "recent.json");
  EXPECT_EQ(loaded.store, RecentStore{});
  EXPECT_EQ(loaded.damaged, std::nullopt);
  // Neither "deeper" nor "still" exists yet, so the save has to make the folders itself.
  ASSERT_TRUE(loaded.store.save(dir / "deeper/still/recent.json"));
  EXPECT_EQ(test::readFile(dir / "deeper/still/recent.json"), R"({"closed":[],"hidden":{}})");
}

// Compares against literal text, so a change of key order, spacing or slash escaping fails here
// even if the file would still load.
TEST(RecentStore, SavedFormIsCompactSortedWithEscapedSlashesAndTextTimes) {
  test::TempDir dir;
  ASSERT_TRUE(sample().save(dir / "recent.json"));
  const std::string bytes = test::readFile(dir / "recent.json");
  EXPECT_TRUE(bytes.starts_with(R"({"closed":[{"closedAt":"2026-05-01T09:30:00Z","workspace":{)")) << bytes;
  EXPECT_TRUE(bytes.ends_with(R"("hidden":{"\/a\/b":"2023-11-14T22:13:20Z"}})")) << bytes;
  EXPECT_EQ(bytes.find('\n'), std::string::npos);
  for (std::size_t slash = bytes.find('/'); slash != std::string::npos; slash = bytes.find('/', slash + 1)) {
    EXPECT_EQ(bytes[slash - 1], '\\') << "a plain slash at " << slash;
  }
  // The note's times, seconds since 2001 in the workspace store, are texts here.
  EXPECT_NE(bytes.find(R"("created":"2023-12-23T04:53:20Z")"), std::string::npos) << bytes;
  EXPECT_NE(bytes.find(R"("sent":"2024-10-07T13:20:00Z")"), std::string::npos) << bytes;
  // The note's creation time is 725000000 as a number, so a leading 7 after the key would mean it
  // was written in the workspace store's form.
  EXPECT_EQ(bytes.find(R"("created":7)"), std::string::npos);
}

TEST(RecentStore, RoundTripKeepsEverythingAndWholeSeconds) {
  test::TempDir dir;
  RecentStore store = sample();
  ASSERT_TRUE(store.save(dir / "recent.json"));
  EXPECT_EQ(RecentStore::load(dir / "recent.json"), store);

  // A fraction of a second comes back as the whole second before it.
  store.closed.front().closedAt += 750ms;
  store.hidden["/a/b"] += 250ms;
  ASSERT_TRUE(store.save(dir / "recent.json"));
  RecentStore back = RecentStore::load(dir / "recent.json");
  // The stored time was 1777627800.75, which rounding to the nearest second would bring back as
  // 1777627801.
  EXPECT_EQ(back.closed.front().closedAt, at(1777627800));
  EXPECT_EQ(back.hidden.at("/a/b"), at(1700000000));
}

TEST(RecentStore, ReadsPlainSlashesWhiteSpaceZonesAndIgnoresExtraKeys) {
  test::TempDir dir;
  put(dir / "recent.json",
      "{ \"hidden\" : { \"/p/q\" : \"2026-05-01T11:30:00+02:00\" },\n  \"closed\": [], \"later\": 1 }\n");
  RecentStore store = RecentStore::load(dir / "recent.json");
  ASSERT_EQ(store.hidden.size(), 1u);
  // 11:30 at two hours ahead of UTC is 09:30Z, the same instant as 1777627800.
  EXPECT_EQ(store.hidden.at("/p/q"), at(1777627800));
  ASSERT_TRUE(store.save(dir / "recent.json"));
  // Saving again normalises what was read: the zone becomes Z, slashes are escaped and the unknown
  // key "later" is not carried over.
  EXPECT_EQ(test::readFile(dir / "recent.json"), R"({"closed":[],"hidden":{"\/p\/q":"2026-05-01T09:30:00Z"}})");
}

// The name becomes part of the test's name, so it must be unique and hold only letters and digits.
struct DamagedCase {
  std::string name;
  std::string bytes;
};

// GoogleTest finds this by the type's namespace and prints the name where it would otherwise print
// the raw bytes, zeros included.
void PrintTo(const DamagedCase& c, std::ostream* out) { *out << c.name; }

// Builds a file with one closed workspace and lets a case vary just two times. The first argument
// is plain text that gets wrapped as a JSON string; the second is JSON itself, so "725000000"
// gives a number and a text time needs its own quotes.
std::string withWorkspace(std::string_view closedAt, std::string_view created) {
  Workspace w = tagged("w-1", "t1");
  JSONValue value = w.jsonValue();
  // A reference into the value, not a copy, so the change to the note below reaches the workspace
  // put into the file afterwards.
  JSONValue::Array& notes = *(*value.mutableObject())["review"].mutableArray();
  (*notes.front().mutableObject())["created"] = JSONValue::decode(created).value();
  JSONValue file(JSONValue::Object{
      {"closed", JSONValue(JSONValue::Array{JSONValue(JSONValue::Object{
                     {"closedAt", JSONValue(std::string(closedAt))}, {"workspace", value}})})},
      {"hidden", JSONValue(JSONValue::Object{})}});
  return *file.encode();
}

class RecentStoreDamaged : public ::testing::TestWithParam<DamagedCase> {};

// The same bytes must turn up under the new name, and the old name must be free, before the later
// save is tried.
TEST_P(RecentStoreDamaged, LoadsEmptySetsTheFileAsideAndSavesBesideIt) {
  test::TempDir dir;
  const fs::path file = dir / "recent.json";
  put(file, GetParam().bytes);
  auto loaded = RecentStore::loadReporting(file);
  EXPECT_EQ(loaded.store, RecentStore{});
  // An assertion that stops the test, because the lines below read through the optional.
  ASSERT_EQ(loaded.damaged, fs::path(file.string() + ".damaged"));
  EXPECT_EQ(test::readFile(*loaded.damaged), GetParam().bytes);
  EXPECT_FALSE(fs::exists(file));

  // The next save starts a new file and leaves the damaged one alone.
  ASSERT_TRUE(sample().save(file));
  EXPECT_EQ(RecentStore::load(file), sample());
  EXPECT_EQ(test::readFile(*loaded.damaged), GetParam().bytes);
}

// Both top-level keys are required, though extra ones are ignored. Times must be whole-second
// texts of real dates, so 30 February is refused. One bad entry condemns the whole file; nothing
// is salvaged from it. The zeros are built by count because a literal would end at its first zero.
INSTANTIATE_TEST_SUITE_P(
    Files, RecentStoreDamaged,
    ::testing::Values(
        DamagedCase{"NotJSON", "{\"closed\": ["},
        DamagedCase{"NotAnObject", "[]"},
        DamagedCase{"NoHidden", R"({"closed":[]})"},
        DamagedCase{"NoClosed", R"({"hidden":{}})"},
        DamagedCase{"HiddenTimeWithFraction", R"({"closed":[],"hidden":{"\/a":"2026-05-01T09:30:00.5Z"}})"},
        DamagedCase{"HiddenTimeAsNumber", R"({"closed":[],"hidden":{"\/a":800000000}})"},
        DamagedCase{"HiddenTimeOutOfReach", R"({"closed":[],"hidden":{"\/a":"9999-12-31T23:59:59Z"}})"},
        DamagedCase{"ClosedWithoutTime", R"({"closed":[{"workspace":{}}],"hidden":{}})"},
        DamagedCase{"WorkspaceThatDoesNotDecode",
                    R"({"closed":[{"closedAt":"2026-05-01T09:30:00Z","workspace":{"id":"w"}}],"hidden":{}})"},
        DamagedCase{"NoteTimeAsNumber", withWorkspace("2026-05-01T09:30:00Z", "725000000")},
        DamagedCase{"NoteTimeWithFraction", withWorkspace("2026-05-01T09:30:00Z", "\"2023-12-23T04:53:20.1Z\"")},
        DamagedCase{"ImpossibleDate", withWorkspace("2026-02-30T09:30:00Z", "\"2023-12-23T04:53:20Z\"")},
        DamagedCase{"Zeros", std::string(64, '\0')}),
    [](const ::testing::TestParamInfo<DamagedCase>& param) { return param.param.name; });

// The counterpart to the damaged cases built by the same helper: with both times sound the file
// loads, so those cases fail for their times and not for the rest of the workspace.
TEST(RecentStore, AWholeWorkspaceWithTextNoteTimesLoads) {
  test::TempDir dir;
  put(dir / "recent.json", withWorkspace("2026-05-01T09:30:00Z", "\"2023-12-23T04:53:20Z\""));
  RecentStore store = RecentStore::load(dir / "recent.json");
  ASSERT_EQ(store.closed.size(), 1u);
  EXPECT_EQ(store.closed.front().workspace.review.front().created, SecondsSince2001{7.25e8});
}

// The fixture gives a workspace as written and as it should read back, so the two sides differ on
// purpose. The second, ordinary workspace shows that the first did not stop the rest from being
// saved.
TEST(RecentStore, NumbersJSONCannotWriteTakeASoundFormAndTheSaveGoesOn) {
  test::TempDir dir;
  auto numbers = testing::notFinite("w-1");
  RecentStore store;
  store.closed = {{numbers.written, at(1700000000)}, {tagged("w-2", "t1"), at(1700000100)}};
  ASSERT_TRUE(store.save(dir / "recent.json"));
  RecentStore expected;
  expected.closed = {{numbers.read, at(1700000000)}, {tagged("w-2", "t1"), at(1700000100)}};
  EXPECT_EQ(RecentStore::load(dir / "recent.json"), expected);
}

// White space alone is not valid JSON either, but it counts as empty and not as damage.
TEST(RecentStore, EmptyFileIsEmptyStoreAndNotSetAside) {
  test::TempDir dir;
  put(dir / "recent.json", " \n");
  auto loaded = RecentStore::loadReporting(dir / "recent.json");
  EXPECT_EQ(loaded.store, RecentStore{});
  EXPECT_EQ(loaded.damaged, std::nullopt);
  EXPECT_TRUE(fs::exists(dir / "recent.json"));
}

// Nothing loads the file first, so the save itself must notice the damage. The name ending in
// ".damaged" is taken, so the copy gets "-2" and the older one keeps its bytes.
TEST(RecentStore, SaveSetsAsideADamagedFileItWasNotShownAndNumbersTheCopies) {
  test::TempDir dir;
  const fs::path file = dir / "recent.json";
  put(file, "first damage");
  put(dir / "recent.json.damaged", "older damage");
  ASSERT_TRUE(sample().save(file));
  EXPECT_EQ(test::readFile(dir / "recent.json.damaged"), "older damage");
  EXPECT_EQ(test::readFile(dir / "recent.json.damaged-2"), "first damage");
  EXPECT_EQ(RecentStore::load(file), sample());
}

TEST(RecentStore, FailedSavesLeaveTheOldFile) {
  test::TempDir dir;
  // The folder cannot be made: a file stands where it would be.
  put(dir / "blocked", "a file");
  EXPECT_FALSE(sample().save(dir / "blocked/recent.json"));
  EXPECT_EQ(test::readFile(dir / "blocked"), "a file");

  // A folder in the file's place is no store: it is set aside whole, like a damaged file.
  fs::create_directories(dir / "taken/recent.json/inside");
  EXPECT_TRUE(sample().save(dir / "taken/recent.json"));
  EXPECT_TRUE(fs::is_directory(dir / "taken/recent.json.damaged/inside"));

  // A value that cannot be written touches nothing.
  ASSERT_TRUE(RecentStore{}.save(dir / "recent.json"));
  RecentStore unwritable = sample();
  // A finite number, but too far off to be written as a date. Encoding gives nothing, and the save
  // must fail before it replaces the good file.
  unwritable.closed.front().workspace.review.front().created = SecondsSince2001{1e300};
  EXPECT_EQ(unwritable.encoded(), std::nullopt);
  EXPECT_FALSE(unwritable.save(dir / "recent.json"));
  EXPECT_EQ(test::readFile(dir / "recent.json"), R"({"closed":[],"hidden":{}})");
}

// Two app instances saving their own edits into one file, one edit at a
// time: each save writes only what its value changed, into what the file
// holds then, so neither loses any of the other's, added or removed.
TEST(RecentStore, TwoWritersLoseNoneOfEachOthersEdits) {
  test::TempDir dir;
  const fs::path file = dir / "recent.json";
  constexpr int kEdits = 100;
  auto writer = [&](const std::string& name) {
    // Loaded once and never again, so this writer's value does not start out with the other's
    // later edits; only merging at each save can keep them in the file.
    RecentStore mine = RecentStore::load(file);
    for (int i = 0; i < kEdits; ++i) {
      mine.hidden["/" + name + "/" + std::to_string(i)] = at(1700000000 + i);
      // Every tenth edit closes a workspace; every twentieth reopens (removes) the one before.
      if (i % 10 == 0) mine.closed.push_back({tagged(name + "-" + std::to_string(i), "t"), at(1700000000 + i)});
      // At i = 10 the list has just gained "a-10", so the one before the last is "a-0", which
      // goes. At 30 it is "a-20", and so on.
      if (i % 20 == 10) mine.closed.erase(mine.closed.end() - 2);
      EXPECT_TRUE(mine.save(file));
    }
  };
  std::thread first(writer, "a");
  std::thread second(writer, "b");
  first.join();
  second.join();

  const RecentStore found = RecentStore::load(file);
  // Each writer adds 100 paths under its own prefix, so none coincide and 200 must remain.
  EXPECT_EQ(found.hidden.size(), 2u * kEdits);
  std::set<std::string> closed;
  // Collected as a set because the order in the file depends on how the two threads interleaved.
  for (const auto& entry : found.closed) closed.insert(entry.workspace.id);
  std::set<std::string> expected;
  for (const std::string name : {"a", "b"}) {
    // The survivors are 10, 30, 50, 70 and 90 for each writer. An extra id means a removal was
    // undone by the other's save, a missing one that an addition was lost.
    for (int i = 10; i < kEdits; i += 20) expected.insert(name + "-" + std::to_string(i));
  }
  EXPECT_EQ(closed, expected);
}

TEST(RecentTimeText, FormsOfTime) {
  EXPECT_EQ(RecentTimeText::format(at(0)), "1970-01-01T00:00:00Z");
  // Half a second before 1970 belongs to the second that began at 23:59:59; cutting towards zero
  // would give 1970-01-01T00:00:00Z.
  EXPECT_EQ(RecentTimeText::format(at(-1) + 500ms), "1969-12-31T23:59:59Z");
  EXPECT_EQ(RecentTimeText::parse("2026-05-01T09:30:00Z"), at(1777627800));
  // A zone behind UTC is added back: 08:00 plus 1:30 is 09:30Z.
  EXPECT_EQ(RecentTimeText::parse("2026-05-01T08:00:00-01:30"), at(1777627800));
  // In order: no zone, a space for the T, a fraction, hour 24, month 13, an offset without its
  // colon, a year too early, a leading sign, and nothing at all.
  for (const char* refused : {"2026-05-01T09:30:00", "2026-05-01 09:30:00Z", "2026-05-01T09:30:00.000Z",
                              "2026-05-01T24:00:00Z", "2026-13-01T00:00:00Z", "2026-05-01T09:30:00+0200",
                              "1500-01-01T00:00:00Z", "+2026-05-01T09:30:00Z", ""}) {
    EXPECT_EQ(RecentTimeText::parse(refused), std::nullopt) << refused;
  }
}

TEST(RecentPlace, IdentityAndPath) {
  RecentPlace closed{RecentPlace::Kind::closed("w-7"), "Proj", {"/a", "/b"}, at(5)};
  // The prefix marks a closed workspace's id, while a folder's id is its bare path.
  EXPECT_EQ(closed.id(), "closed:w-7");
  EXPECT_EQ(closed.path(), "/a");
  closed.folders.clear();
  // With no folders the path is empty text, so callers need not check the list first.
  EXPECT_EQ(closed.path(), "");
  RecentPlace folder{RecentPlace::Kind::folder("/p/q"), "q", {"/p/q"}, at(5)};
  EXPECT_EQ(folder.id(), "/p/q");
  EXPECT_EQ(folder.path(), "/p/q");
  RecentPlace file{RecentPlace::Kind::codeWorkspace("/p/x.code-workspace"), "x", {}, at(5)};
  // The folder list is empty here, so the path comes from the kind's own file.
  EXPECT_EQ(file.path(), "/p/x.code-workspace");

  RecentPlace later = folder;
  later.lastUsed = at(6);
  EXPECT_NE(later, folder);
  // Equality and hash both take in the time of last use, so the same folder used at another time
  // is a different value with the same id.
  EXPECT_NE(std::hash<RecentPlace>{}(later), std::hash<RecentPlace>{}(folder));
  // The same path under two kinds must not compare equal.
  EXPECT_NE(RecentPlace::Kind::folder("/x"), RecentPlace::Kind::codeWorkspace("/x"));
  EXPECT_EQ(RecentPlace{}.lastUsed, kDistantPast);
}

}  // namespace
}  // namespace recent_store_test
}  // namespace vesk
