/*
 * Checks how saved windows are read and written as JSON, and how WindowPlan uses them. The restore
 * table feeds saved windows, the existing workspaces and the active one through a single call and
 * compares the full ordered list of windows to open. The remaining tests call the two lookups
 * directly: one picks a workspace that no window shows, the other finds the window showing a given
 * workspace.
 */
#include "VeskCore/workspace/window_plan.h"

#include <gtest/gtest.h>

#include "workspace_fixtures.h"

namespace vesk {

// Prints a window as its JSON text in failure messages. It must stay in the namespace of
// SavedWindow to be found by argument-dependent lookup.
inline void PrintTo(const SavedWindow& w, std::ostream* os) { *os << testing::text(w.jsonValue()); }

namespace window_plan_test {
namespace {

using testing::json;
using testing::Strings;
using testing::text;

using Frame = std::vector<double>;

TEST(SavedWindows, ReadAndWriteTheirJSONForm) {
  SavedWindow framed{"w1", "a", Frame{0, 12.5, 800, 600}};
  EXPECT_EQ(text(framed.jsonValue()), R"({"frame":[0,12.5,800,600],"id":"w1","workspace":"a"})");
  EXPECT_EQ(SavedWindow::fromJSON(framed.jsonValue()), framed);
  // A window without a frame leaves the key out instead of writing null.
  EXPECT_EQ(text(SavedWindow{"main", "b"}.jsonValue()), R"({"id":"main","workspace":"b"})");
  // On reading, a null frame equals a missing one and an unknown key is ignored.
  EXPECT_EQ(SavedWindow::fromJSON(json(R"({"id":"x","workspace":"y","frame":null,"other":1})")),
            (SavedWindow{"x", "y", std::nullopt}));
  // In turn: no id, no workspace, an id that is a number, a frame holding text, and a frame that
  // is no array. A bad frame rejects the whole window instead of being dropped.
  for (const char* bad : {R"({"workspace":"y"})", R"({"id":"x"})", R"({"id":1,"workspace":"y"})",
                          R"({"id":"x","workspace":"y","frame":["1"]})", R"({"id":"x","workspace":"y","frame":3})"}) {
    EXPECT_FALSE(SavedWindow::fromJSON(json(bad))) << bad;
  }
}

// The inner namespace keeps this type apart from the RestoreCase of the terminal tests.
struct RestoreCase {
  const char* name;
  std::vector<SavedWindow> saved;
  Strings workspaces;
  std::string active;
  std::vector<SavedWindow> expected;
};

class WindowPlanRestore : public ::testing::TestWithParam<RestoreCase> {};

TEST_P(WindowPlanRestore, OpensTheMainWindowFirstAndNoWorkspaceTwice) {
  const RestoreCase& c = GetParam();
  EXPECT_EQ(WindowPlan::restore(c.saved, c.workspaces, c.active), c.expected);
}

const Frame kFrame{1, 2, 3, 4};

// In the row with taken ids, main claims a, so w1 on a is dropped; w2 claims b, so w3 is dropped;
// the second w2 is dropped because its id is taken, although nothing shows c. A main window on a
// missing workspace is moved and keeps its frame, while another window in that position is
// dropped.
INSTANTIATE_TEST_SUITE_P(
    Cases, WindowPlanRestore,
    ::testing::Values(RestoreCase{"NothingSavedGivesAMainWindowOnTheActive", {}, {"a", "b"}, "b", {{"main", "b"}}},
                      RestoreCase{"AMainWindowOnADeletedWorkspaceMovesToTheActive",
                                  {{"main", "gone", kFrame}},
                                  {"a", "b"},
                                  "b",
                                  {{"main", "b", kFrame}}},
                      RestoreCase{"WithoutTheActiveItMovesToTheFirst",
                                  {{"main", "gone", kFrame}},
                                  {"a", "b"},
                                  "also-gone",
                                  {{"main", "a", kFrame}}},
                      RestoreCase{
                          "WithoutWorkspacesTheMainWindowShowsTheActive", {{"w1", "a"}}, {}, "x", {{"main", "x"}}},
                      RestoreCase{"TakenIDsAndShownWorkspacesAreDropped",
                                  {{"main", "a"}, {"w1", "a"}, {"w2", "b"}, {"w3", "b"}, {"w2", "c"}},
                                  {"a", "b", "c"},
                                  "a",
                                  {{"main", "a"}, {"w2", "b"}}},
                      RestoreCase{"AWindowOnAMissingWorkspaceIsDropped",
                                  {{"w1", "gone"}, {"w2", "b", kFrame}},
                                  {"a", "b"},
                                  "a",
                                  {{"main", "a"}, {"w2", "b", kFrame}}},
                      RestoreCase{"TheFirstMainWindowCountsAndLaterOnesAreDropped",
                                  {{"w1", "b"}, {"main", "c", kFrame}, {"main", "a"}},
                                  {"a", "b", "c"},
                                  "a",
                                  {{"main", "c", kFrame}, {"w1", "b"}}}),
    [](const ::testing::TestParamInfo<RestoreCase>& param) { return param.param.name; });

TEST(WindowPlan, PicksAWorkspaceNoWindowShows) {
  Strings all{"a", "b", "c"};
  EXPECT_EQ(WindowPlan::unshown(all, {"a"}, "c"), "c");
  // The preferred workspace is already shown, so the first unshown one in list order is taken; an
  // unknown preference ends the same way.
  EXPECT_EQ(WindowPlan::unshown(all, {"a"}, "a"), "b");
  EXPECT_EQ(WindowPlan::unshown(all, {"a"}, "z"), "b");
  EXPECT_EQ(WindowPlan::unshown(all, {"a"}), "b");
  EXPECT_EQ(WindowPlan::unshown(all, {"a", "b", "c"}, "c"), std::nullopt);
  EXPECT_EQ(WindowPlan::unshown({}, {}), std::nullopt);
}

TEST(WindowPlan, FindsTheWindowShowingAWorkspace) {
  EXPECT_EQ(WindowPlan::window("x", {{"main", "x"}, {"w0", "x"}}), "main");
  // Of several matches the id that sorts first as text wins, and "w10" sorts before "w9" because 1
  // comes before 9.
  EXPECT_EQ(WindowPlan::window("x", {{"w9", "x"}, {"w10", "x"}, {"main", "y"}}), "w10");
  EXPECT_EQ(WindowPlan::window("z", {{"w9", "x"}, {"main", "y"}}), std::nullopt);
}

}  // namespace
}  // namespace window_plan_test
}  // namespace vesk
