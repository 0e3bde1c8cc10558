// The one recent list: which paths may be offered, folding, closed
// workspaces taking the uses inside them, the filters, the order; and ages.
#include <gtest/gtest.h>

#include <set>

#include <unicode/locid.h>

#include "VeskCore/workspace/recent_places.h"
#include "recent_fixtures.h"

namespace vesk {
namespace recent_ranking_test {
namespace {

using RecentPlaces::Sighting;
using testing::at;

constexpr std::string_view kHome = "/Users/me";

// The home folder and its Documents and Desktop are refused while folders inside those two are
// accepted; Library is refused with its contents. System places, relative paths and paths with a
// dotted component are refused too.
TEST(IsProject, RefusedAndAcceptedPaths) {
  for (const char* refused :
       {"/Users/me", "/Users/me/Documents", "/Users/me/Desktop", "/Users/me/Library", "/tmp", "/tmp/x",
        "/private/var/x", "/var", "/usr/local/src", "/opt/x", "/cores", "/Users/me/Library/Caches/x",
        "/Users/me/.config/x", "/Users/me/code/.git/x", "/Volumes/disk/.hidden/x", "relative/x", ""}) {
    EXPECT_FALSE(RecentPlaces::isProject(refused, kHome)) << refused;
  }
  // Names are compared as whole components, so /tmpx is not /tmp and Libraryx is not Library.
  // Another user's Library is not the one under kHome and passes.
  for (const char* accepted : {"/Users/me/code/x", "/Users/me/Documents/x", "/Volumes/disk/x", "/Users/me/Libraryx",
                               "/tmpx/y", "/Users/me/Library2/x", "/Users/other/Library/x"}) {
    EXPECT_TRUE(RecentPlaces::isProject(accepted, kHome)) << accepted;
  }
  // Dots are looked for below the home folder only, for paths inside it.
  EXPECT_TRUE(RecentPlaces::isProject("/Users/.me/code", "/Users/.me"));
  // The path lies outside this home, so it is searched for dots from the root and .me refuses it.
  EXPECT_FALSE(RecentPlaces::isProject("/Users/.me/code", "/Users/other"));
}

Sighting seen(std::string path, std::int64_t time, bool file = false) { return Sighting{std::move(path), at(time), file}; }

// The name is derived from the id, so w1 appears as "ws w1" in the expected results.
ClosedWorkspace closedAt(std::string id, std::vector<std::string> folders, std::int64_t time) {
  return ClosedWorkspace{Workspace(id, "ws " + id, std::move(folders)), at(time)};
}

// A place cut down to what the cases compare, with its time in whole seconds so that expectations
// can be written as plain numbers.
struct Ranked {
  std::string id;
  std::string name;
  std::int64_t lastUsed;
  bool operator==(const Ranked&) const = default;
};

// GoogleTest finds this by argument lookup and prints the fields when a comparison fails.
void PrintTo(const Ranked& r, std::ostream* out) { *out << "{" << r.id << ", " << r.name << ", " << r.lastUsed << "}"; }

// Cases fill the members by position, so their order counts. The ones with a default come last and
// can be left off.
struct RankCase {
  std::string name;
  std::vector<Sighting> sightings;
  std::vector<ClosedWorkspace> closed;
  std::vector<Ranked> expected;
  std::vector<std::string> openFolders{};

void PrintTo(const RankCase& c, std::ostream* out) { *out << c.name; }
  std::map<std::string, RecentTime, std::less<>> hidden{};
  std::set<std::string> missing{};
};

class Rank : public ::testing::TestWithParam<RankCase> {};

TEST_P(Rank, OffersTheExpectedPlaces) {
  const RankCase& c = GetParam();
  std::vector<std::string> asked;
  // Stands in for the file system: it notes each path it is asked about and denies the ones the
  // case lists as missing.
  auto exists = [&](const std::string& path) {
    asked.push_back(path);
    return c.missing.count(path) == 0;
  };
  auto places = RecentPlaces::rank(c.sightings, c.closed, c.hidden, c.openFolders, kHome, exists);
  std::vector<Ranked> got;
  for (const RecentPlace& p : places) got.push_back({p.id(), p.name, testing::secondsOf(p.lastUsed)});
  EXPECT_EQ(got, c.expected);
  // Closed workspaces are offered without asking whether they exist, so their ids must not reach
  // the callback.
  for (const std::string& path : asked) {
    EXPECT_FALSE(path.starts_with("closed:")) << path;
  }
}

// Times show who took which use. In ClosedWorkspaceTakesTheUsesInside, /p/a at 9 lies in w1's
// folder /p, so w1 rises from 2 to 9 and /p/a is not listed. Being open covers a folder and what
// is inside it, but not its parent: /work stays although /work/inner is open, and /openly is no
// part of /open. A place hidden at 10 stays hidden for a use at 10 and returns for one at 11.
// Names with equal times sort with numbers by value and case ignored, so item 9 precedes item 10.
INSTANTIATE_TEST_SUITE_P(
    Cases, Rank,
    ::testing::Values(
        RankCase{"NestedFolderRaisesItsParent", {seen("/p", 1), seen("/p/a", 5)}, {}, {{"/p", "p", 5}}},
        RankCase{"SiblingsWithoutTheirParentStayApart",
                 {seen("/p/a", 1), seen("/p/b", 2)},
                 {},
                 {{"/p/b", "b", 2}, {"/p/a", "a", 1}}},
        RankCase{"DeepFoldsIntoTheOutermost",
                 {seen("/p/a/b", 3), seen("/p/a", 7), seen("/p", 1)},
                 {},
                 {{"/p", "p", 7}}},
        RankCase{"LatestOfRepeatedSightings", {seen("/q", 4), seen("/q", 9), seen("/q", 2)}, {}, {{"/q", "q", 9}}},
        RankCase{"WorkspaceFilesNeverFold",
                 {seen("/p", 1), seen("/p/x.code-workspace", 2, true)},
                 {},
                 {{"/p/x.code-workspace", "x", 2}, {"/p", "p", 1}}},
        RankCase{"ClosedWorkspaceTakesTheUsesInside",
                 {seen("/p/a", 9), seen("/q", 3)},
                 {closedAt("w1", {"/p"}, 2)},
                 {{"closed:w1", "ws w1", 9}, {"/q", "q", 3}}},
        RankCase{"ClosedWorkspaceTakesAnEnclosingSighting",
                 {seen("/p", 9)},
                 {closedAt("w1", {"/p/a"}, 2)},
                 {{"closed:w1", "ws w1", 9}}},
        RankCase{"TwoClosedWorkspacesShareASighting",
                 {seen("/p", 9)},
                 {closedAt("w1", {"/p"}, 2), closedAt("w2", {"/x", "/p"}, 3)},
                 {{"closed:w1", "ws w1", 9}, {"closed:w2", "ws w2", 9}}},
        RankCase{"ClosedWorkspaceKeepsALaterCloseTime",
                 {seen("/p", 4)},
                 {closedAt("w1", {"/p"}, 8)},
                 {{"closed:w1", "ws w1", 8}}},
        RankCase{"OpenFoldersAndWhatIsInsideAreLeftOut",
                 {seen("/open/a", 5), seen("/open", 4), seen("/work", 3), seen("/openly", 2)},
                 {},
                 {{"/work", "work", 3}, {"/openly", "openly", 2}},
                 {"/open", "/work/inner"}},
        RankCase{"HiddenUntilALaterUse",
                 {seen("/h", 10), seen("/k", 11)},
                 {},
                 {{"/k", "k", 11}},
                 {},
                 {{"/h", at(10)}, {"/k", at(10)}}},
        RankCase{"HiddenHasNoEffectOnClosed",
                 {},
                 {closedAt("w1", {"/p"}, 2)},
                 {{"closed:w1", "ws w1", 2}},
                 {"/p"},
                 {{"/p", at(50)}}},
        RankCase{"MissingPathsLeftOut",
                 {seen("/gone", 5), seen("/here", 4)},
                 {closedAt("w1", {"/gone-too"}, 1)},
                 {{"/here", "here", 4}, {"closed:w1", "ws w1", 1}},
                 {},
                 {},
                 {"/gone", "/gone-too"}},
        RankCase{"RefusedPathsNeitherOfferedNorTaken",
                 {seen("/Users/me", 50), seen("/tmp/x", 50), seen("/Users/me/code/y", 4)},
                 {closedAt("w1", {"/tmp"}, 1)},
                 {{"/Users/me/code/y", "y", 4}, {"closed:w1", "ws w1", 1}}},
        RankCase{"EqualTimesByNaturalOrderOfNames",
                 {seen("/a/item 10", 5), seen("/b/item 9", 5), seen("/c/Item 1", 5)},
                 {},
                 {{"/c/Item 1", "Item 1", 5}, {"/b/item 9", "item 9", 5}, {"/a/item 10", "item 10", 5}}}),
    [](const ::testing::TestParamInfo<RankCase>& param) { return param.param.name; });

TEST(RankWithoutTimes, AtTheEndWithTheDistantPast) {
  // A sighting may come without a time; it must still be offered, after those that have one.
  std::vector<Sighting> sightings = {Sighting{"/untimed", std::nullopt, false}, seen("/timed", 1)};
  auto places = RecentPlaces::rank(sightings, {}, {}, {}, kHome, [](const std::string&) { return true; });
  ASSERT_EQ(places.size(), 2u);
  EXPECT_EQ(places[0].id(), "/timed");
  EXPECT_EQ(places[1].id(), "/untimed");
  EXPECT_EQ(places[1].lastUsed, kDistantPast);
  EXPECT_EQ(places[1].folders, std::vector<std::string>{"/untimed"});
  EXPECT_EQ(RecentPlaces::age(places[1].lastUsed, at(100)), "");
}

TEST(RankClosed, ShownNameAndFoldersAndExistsAskedOncePerSurvivor) {
  Workspace home("w-h", "Home 2", {});
  std::vector<ClosedWorkspace> closed = {ClosedWorkspace{home, at(3)}, closedAt("w1", {"/a", "/b"}, 2)};
  std::vector<std::string> asked;
  // /c/d folds into /c and /e is open, which leaves /c as the one folder whose existence is worth
  // asking about.
  auto places = RecentPlaces::rank({seen("/c", 1), seen("/c/d", 1), seen("/e", 1)}, closed, {}, {"/e"}, kHome,
                                   [&](const std::string& path) {
                                     asked.push_back(path);
                                     return true;
                                   },
                                   [](std::string_view english) { return "<" + std::string(english) + ">"; });
  ASSERT_EQ(places.size(), 3u);
  // The name of this workspace passes through the translation callback before it is shown.
  EXPECT_EQ(places[0].name, "<Home 2>");
  EXPECT_EQ(places[1].folders, (std::vector<std::string>{"/a", "/b"}));
  EXPECT_EQ(asked, std::vector<std::string>{"/c"});
}

// English ages whatever the machine's own locale.
class Age : public ::testing::Test {
 protected:
  void SetUp() override {
    // ICU calls do nothing when handed a status that already holds a failure, so it has to start
    // at zero.
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale::setDefault(icu::Locale("en_US"), status);
  }
  void TearDown() override {
    UErrorCode status = U_ZERO_ERROR;
    // The default locale belongs to the whole process, so it is put back for the tests that
    // follow.
    icu::Locale::setDefault(saved_, status);
  }
  // Initialised when the fixture is constructed, before SetUp runs, so it holds the locale from
  // before the change.
  icu::Locale saved_ = icu::Locale::getDefault();
};

TEST_F(Age, UnitsByAge) {
  const RecentTime now = at(2'000'000'000);
  // A negative count puts the time after now; such a time reads as "now".
  auto ago = [&](std::int64_t seconds) { return RecentPlaces::age(now - std::chrono::seconds(seconds), now); };
  EXPECT_EQ(ago(30 * 60), "now");
  EXPECT_EQ(ago(-500), "now");
  EXPECT_EQ(ago(3599), "now");
  EXPECT_EQ(ago(3600), "1h");
  // Units are cut down, not rounded: 86399 seconds are just short of 24 hours and give 23h.
  EXPECT_EQ(ago(86399), "23h");
  EXPECT_EQ(ago(86400), "1d");
  EXPECT_EQ(ago(1209599), "13d");
  // Weeks begin at 14 days (1209600 seconds), so 1w does not appear between 13d and 2w.
  EXPECT_EQ(ago(1209600), "2w");
  EXPECT_EQ(ago(5183999), "8w");
  // Months begin at 60 days, and that is 1m, not 2m, so the count is not in blocks of 30 days.
  EXPECT_EQ(ago(5184000), "1m");
  EXPECT_EQ(ago(400 * 86400), "1y");
  EXPECT_EQ(RecentPlaces::age(kDistantPast, now), "");
  EXPECT_EQ(RecentPlaces::age(now, now, [](std::string_view english) { return "[" + std::string(english) + "]"; }),
            "[now]");
}

}  // namespace
}  // namespace recent_ranking_test
}  // namespace vesk
