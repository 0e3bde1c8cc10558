/*
 * Checks the operations that rearrange an existing workspace: focusing, cycling, closing and
 * moving tabs, resizing splits, repairing the layout, and handling folders. A test builds a layout
 * with the shared builders, changes it through workspace methods, then looks at the tabs, the
 * focused group, groupMRU and the split tree. These parts move together: closing or moving the
 * last tab of a group prunes the group, which can collapse its split and shift the focus.
 * Operations with nothing to act on are checked by comparing the workspace with a copy taken
 * beforehand.
 */
#include <gtest/gtest.h>

#include "workspace_fixtures.h"

namespace vesk {
namespace workspace_arranging_test {
namespace {

using testing::fileTab;
using testing::group;
using testing::itemIDs;
using testing::laidOut;
using testing::split;
using testing::Strings;
using testing::tabsOf;

constexpr auto H = SplitAxis::horizontal;
constexpr auto V = SplitAxis::vertical;

// Two groups of two tabs, side by side, with A focused. groupMRU starts as just A, because laidOut
// clears it before setting the focus.
Workspace twoGroups() {
  return laidOut(split("s", H, {PaneNode(group("A", {"a1", "a2"})), PaneNode(group("B", {"b1", "b2"}))}, {0.5, 0.5}),
                 "A");
}

TEST(Focus, ByIndexAndById) {
  Workspace w = twoGroups();
  // An integer selects the overload that takes a position counted from zero; text selects the one
  // that takes an id.
  w.focusGroup(std::int64_t{1});
  EXPECT_EQ(w.focusedGroup(), "B");
  // Focusing the focused group again must not add a second entry to groupMRU.
  w.focusGroup(std::int64_t{1});
  EXPECT_EQ(w.groupMRU, Strings({"B", "A"}));
  // A position past the end, a negative one and an unknown id are ignored, so B stays focused.
  w.focusGroup(std::int64_t{2});
  w.focusGroup(std::int64_t{-1});
  w.focusGroup("nowhere");
  EXPECT_EQ(w.focusedGroup(), "B");
  w.focusGroup("A");
  EXPECT_EQ(w.groupMRU, Strings({"A", "B"}));
}

// The new position is the old one plus the step, wrapped over three tabs. From a, a step of -5
// gives -5, which wraps to 1, so b becomes active. A missing or unknown active tab counts as
// position 0.
TEST(Focus, CycleTabsWrapsForAnyStep) {
  struct Case {
    const char* name;
    std::optional<std::string> active;
    std::int64_t step;
    const char* expected;
  };
  // The two huge steps guard against overflow: adding INT64_MAX to position 1 directly would leave
  // the range. Reduced by three first, both extreme steps come to 1, so b moves on to c.
  const Case cases[] = {
      {"NextFromLast", "c", 1, "a"},
      {"PreviousFromFirst", "a", -1, "c"},
      {"NoActiveStepsFromFirst", std::nullopt, 1, "b"},
      {"ActiveNotAmongTabs", "zz", 2, "c"},
      {"LongBackwardStep", "a", -5, "b"},
      {"LongForwardStep", "a", 7, "b"},
      {"HugeBackward", "b", INT64_MIN, "c"},
      {"HugeForward", "b", INT64_MAX, "c"},
  };
  for (const auto& c : cases) {
    Workspace w = laidOut(PaneNode(TabGroup::stored("g", {"a", "b", "c"}, c.active, {})), "g");
    auto before = w.groupMRU;
    w.cycleTab(c.step);
    EXPECT_EQ(w.group("g")->active(), c.expected) << c.name;
    EXPECT_EQ(w.group("g")->mru.front(), c.expected) << c.name;
    // Cycling changes the recent order inside the group, not the order of the groups.
    EXPECT_EQ(w.groupMRU, before) << c.name;
  }
  // With no tabs there is no count to wrap by, so the call must leave the workspace as it was.
  Workspace empty("w", "Home", {});
  Workspace before = empty;
  empty.cycleTab(1);
  EXPECT_EQ(empty, before);
}

// A workspace keeps at least one group. The emptied group is replaced by a fresh one with another
// id, so an id held from before the close no longer finds a group.
TEST(Close, TheOnlyTabLeavesOneNewEmptyGroup) {
  Workspace w = laidOut(PaneNode(group("g-1", {"a"})), "g-1");
  auto closed = w.close("a", true);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->id, "a");
  EXPECT_TRUE(w.items.empty());
  auto groups = w.groups();
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_NE(groups[0]->id, "g-1");
  EXPECT_TRUE(groups[0]->tabs.empty());
  EXPECT_EQ(w.focusedGroup(), groups[0]->id);
  EXPECT_EQ(w.groupMRU.front(), groups[0]->id);
  EXPECT_EQ(itemIDs(w.closed), Strings({"a"}));
}

TEST(Close, NextActiveTabAndFocus) {
  // The recent order is a, c, b, so closing a activates c, although b is its neighbour.
  Workspace w = laidOut(PaneNode(group("g", {"a", "b", "c"}, "a", Strings{"a", "c", "b"})), "g");
  w.items[0].isPreview = true;
  auto closed = w.close("a", false);
  EXPECT_TRUE(closed->isPreview);
  EXPECT_EQ(w.group("g")->active(), "c");
  // Passing false closes the tab without adding it to the closed list.
  EXPECT_TRUE(w.closed.empty());

  // The focused group empties: the first group of groupMRU still there.
  Workspace three = laidOut(split("s", H,
                                  {PaneNode(group("X", {"x"})), PaneNode(group("Y", {"y"})), PaneNode(group("Z", {"z"}))},
                                  {0.2, 0.3, 0.5}),
                            "Z");
  // Z empties and is pruned, and gone names no group, so the search stops at Y.
  three.groupMRU = {"Z", "gone", "Y", "X"};
  three.close("z", true);
  EXPECT_EQ(three.focusedGroup(), "Y");
  // Y moves to the front, and the ids of groups that no longer exist stay in the list.
  EXPECT_EQ(three.groupMRU, Strings({"Y", "Z", "gone", "X"}));
  ASSERT_TRUE(three.layout.split());
  // The remaining shares are scaled to fill the space again: 0.2 / 0.5 is 0.4 and 0.3 / 0.5 is
  // 0.6.
  EXPECT_DOUBLE_EQ(three.layout.split()->ratios[0], 0.4);
  EXPECT_DOUBLE_EQ(three.layout.split()->ratios[1], 0.6);

  // groupMRU names only the group that empties, so the focus falls to the first group of the
  // layout. The split is left with one child and collapses into that group.
  Workspace noRecent = laidOut(split("s", H, {PaneNode(group("X", {"x"})), PaneNode(group("Z", {"z"}))}, {0.5, 0.5}), "Z");
  noRecent.groupMRU = {"Z"};
  noRecent.close("z", true);
  EXPECT_EQ(noRecent.focusedGroup(), "X");
  EXPECT_TRUE(noRecent.layout.group());

  // Closing in another group leaves the focus where it was.
  Workspace other = twoGroups();
  other.close("b1", true);
  EXPECT_EQ(other.focusedGroup(), "A");
  EXPECT_EQ(other.groupMRU, Strings({"A"}));
}

// Only a tab that sits in a group can be closed here. An item outside the groups, the peek and an
// unknown id give no result and change nothing.
TEST(Close, NothingToClose) {
  Workspace w = twoGroups();
  w.items.push_back(fileTab("loose", "/loose"));  // in no group
  w.peek = fileTab("p", "/p");
  Workspace before = w;
  EXPECT_EQ(w.close("loose", true), std::nullopt);
  EXPECT_EQ(w.close("p", true), std::nullopt);
  EXPECT_EQ(w.close("nobody", true), std::nullopt);
  EXPECT_EQ(w, before);
}

TEST(Close, KeepsOnlyTheNewestThirty) {
  Workspace w("w", "Home", {});
  for (int n = 1; n <= 31; ++n) w.addItem(fileTab("i" + std::to_string(n), "/f"));
  // Closing 31 tabs pushes the oldest, i1, out of a list that holds 30.
  for (int n = 1; n <= 31; ++n) w.close("i" + std::to_string(n), true);
  ASSERT_EQ(w.closed.size(), 30u);
  EXPECT_EQ(w.closed.front().id, "i2");
  // The newest entry is taken from the back. Popping only hands the item over and does not put it
  // back among the items.
  EXPECT_EQ(w.popClosed()->id, "i31");
  EXPECT_EQ(w.popClosed()->id, "i30");
  EXPECT_EQ(w.closed.size(), 28u);
  EXPECT_TRUE(w.items.empty());

  // A longer list read from a file is cut back to the newest 30 at the next close.
  Workspace read = laidOut(PaneNode(group("g", {"a", "b"})), "g");
  for (int n = 0; n < 40; ++n) read.closed.push_back(fileTab("old" + std::to_string(n), "/o"));
  read.close("a", true);
  ASSERT_EQ(read.closed.size(), 30u);
  // The 40 old entries and a make 41, so the first eleven, old0 to old10, are cut.
  EXPECT_EQ(read.closed.front().id, "old11");
  EXPECT_EQ(read.closed.back().id, "a");
  read.close("b", false);
  EXPECT_EQ(read.closed.back().id, "a");

  Workspace none("w", "Home", {});
  EXPECT_EQ(none.popClosed(), std::nullopt);
}

// The index counts positions before the tab is taken out. Moving a to 3 in a, b, c, d puts it in
// front of d, giving b, c, a, d. Values outside the range are clamped to the nearest end, and no
// index means the end.
TEST(MoveTab, WithinOneGroup) {
  struct Case {
    const char* moved;
    std::optional<std::int64_t> index;
    Strings expected;
  };
  const Case cases[] = {
      {"a", 3, {"b", "c", "a", "d"}}, {"a", 4, {"b", "c", "d", "a"}},  {"a", std::nullopt, {"b", "c", "d", "a"}},
      {"d", 0, {"d", "a", "b", "c"}}, {"b", -3, {"b", "a", "c", "d"}}, {"c", INT64_MAX, {"a", "b", "d", "c"}},
      {"c", INT64_MIN, {"c", "a", "b", "d"}},
  };
  for (const auto& c : cases) {
    Workspace w = laidOut(split("s", H, {PaneNode(group("g", {"a", "b", "c", "d"})), PaneNode(group("o", {"x"}))},
                                {0.5, 0.5}),
                          "o");
    // The preview flag is set first to show that moving a tab pins it.
    w.updateItem(c.moved, [](Item& i) { i.isPreview = true; });
    w.moveTab(c.moved, "g", c.index);
    // The -99 only stands for a missing index in the failure text.
    EXPECT_EQ(tabsOf(w, "g"), c.expected) << c.moved << " to " << c.index.value_or(-99);
    EXPECT_EQ(w.group("g")->active(), c.moved);
    EXPECT_FALSE(w.item(c.moved)->isPreview);
    EXPECT_EQ(w.focusedGroup(), "g");
  }
}

TEST(MoveTab, IntoAnotherGroup) {
  Workspace w = laidOut(split("s", H, {PaneNode(group("A", {"a"})), PaneNode(group("B", {"b1", "b2"}))}, {0.5, 0.5}), "A");
  w.moveTab("a", "B", 0);
  EXPECT_EQ(tabsOf(w, "B"), Strings({"a", "b1", "b2"}));
  EXPECT_EQ(w.focusedGroup(), "B");
  // A lost its only tab and is pruned, which leaves B as the whole layout.
  EXPECT_EQ(w.group("A"), nullptr);
  EXPECT_TRUE(w.layout.group());
  EXPECT_EQ(w.group("B")->active(), "a");

  Workspace far = twoGroups();
  far.moveTab("a1", "B", 99);
  EXPECT_EQ(tabsOf(far, "B"), Strings({"b1", "b2", "a1"}));
  EXPECT_EQ(tabsOf(far, "A"), Strings({"a2"}));
  far.moveTab("a2", "B", -1);
  EXPECT_EQ(tabsOf(far, "B"), Strings({"a2", "b1", "b2", "a1"}));

  Workspace missing = twoGroups();
  Workspace before = missing;
  // An unknown target group and an unknown tab are both refused before anything changes.
  missing.moveTab("a1", "Q");
  missing.moveTab("zz", "B");
  EXPECT_EQ(missing, before);
}

TEST(MoveTab, IntoANewSplit) {
  Workspace lone = laidOut(PaneNode(group("A", {"x"})), "A");
  Workspace before = lone;
  // The only tab cannot be split off from its own group: the emptied group would be pruned,
  // leaving a single group as before.
  lone.moveTab("x", "A", SplitDirection::down);
  EXPECT_EQ(lone, before);

  Workspace w = laidOut(PaneNode(group("A", {"x", "y"}, "x")), "A");
  w.moveTab("x", "A", SplitDirection::down);
  const PaneSplit* s = w.layout.split();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->axis, V);
  ASSERT_EQ(s->children.size(), 2u);
  EXPECT_EQ(s->children[0].group()->id, "A");
  EXPECT_EQ(s->children[0].group()->tabs, Strings({"y"}));
  // x was the active tab and has left, so y takes over in A.
  EXPECT_EQ(s->children[0].group()->active(), "y");
  EXPECT_EQ(s->children[1].group()->tabs, Strings({"x"}));
  EXPECT_EQ(w.focusedGroup(), s->children[1].group()->id);

  // From one group into a split beside another; the emptied source is pruned.
  Workspace across = laidOut(split("s", H, {PaneNode(group("A", {"a"})), PaneNode(group("B", {"b"}))}, {0.5, 0.5}), "A");
  // B is split vertically inside the horizontal split. Once A is pruned, the outer split has one
  // child and collapses, so the vertical split becomes the top of the layout.
  across.moveTab("a", "B", SplitDirection::up);
  const PaneSplit* top = across.layout.split();
  ASSERT_TRUE(top);
  EXPECT_EQ(top->axis, V);
  EXPECT_EQ(top->children[0].group()->tabs, Strings({"a"}));
  EXPECT_EQ(top->children[1].group()->id, "B");
  EXPECT_EQ(top->ratios, std::vector<double>({0.5, 0.5}));
  EXPECT_EQ(across.group("A"), nullptr);
}

// The values are weights that get divided by their sum, so 1 and 3 become 0.25 and 0.75.
TEST(SetRatios, ScaledToOne) {
  Workspace w = twoGroups();
  w.setRatios("s", {1, 3});
  EXPECT_EQ(w.layout.split()->ratios, std::vector<double>({0.25, 0.75}));
  // Refused are lists whose length differs from the two children, sums of zero, and a sum that
  // overflows to infinity, as 1e308 twice does. The earlier ratios stay in place.
  for (const auto& refused : std::vector<std::vector<double>>{{1}, {}, {0, 0}, {1, -1}, {1, 2, 3}, {1e308, 1e308}}) {
    w.setRatios("s", refused);
    EXPECT_EQ(w.layout.split()->ratios, std::vector<double>({0.25, 0.75}));
  }
  w.setRatios("s", {-1, 3});  // only the sum is looked at
  EXPECT_EQ(w.layout.split()->ratios, std::vector<double>({-0.5, 1.5}));
  w.setRatios("nosuch", {1, 1});
  EXPECT_EQ(w.layout.split()->ratios, std::vector<double>({-0.5, 1.5}));
}

TEST(Normalize, PrefersThenKeepsThenRecent) {
  Workspace w = laidOut(split("s", H, {PaneNode(group("A", {"a"})), PaneNode(group("E", {})), PaneNode(group("B", {"b"}))},
                              {0.25, 0.25, 0.5}),
                        "A");
  w.groupMRU = {"A"};
  // The empty group E is pruned and the focus goes to B, the group asked for.
  w.normalize("B");
  EXPECT_EQ(w.focusedGroup(), "B");
  EXPECT_EQ(w.groupMRU, Strings({"B", "A"}));
  EXPECT_EQ(w.groups().size(), 2u);
  w.normalize("E");  // pruned: the focus stays without an assignment
  EXPECT_EQ(w.groupMRU, Strings({"B", "A"}));

  // A layout without any group gets one.
  Workspace none = laidOut(split("s", V, {}, {}), "gone");
  // The focused id named no group, so the focus moves to the newly made one.
  none.normalize();
  ASSERT_TRUE(none.layout.group());
  EXPECT_EQ(none.focusedGroup(), none.layout.group()->id);
  // Adding to such a layout repairs it first.
  Workspace adding = laidOut(split("s", V, {}, {}), "gone");
  std::string holder = adding.addItem(fileTab("n", "/n"));
  EXPECT_EQ(tabsOf(adding, holder), Strings({"n"}));
}

TEST(Folders, AddAdoptRemove) {
  Workspace w("w", "Home", {});
  // The first folder renames a workspace called exactly Home; afterwards the name is no longer
  // Home and stays. "Home 2" is not renamed either.
  w.adoptFolder("/p/app", "app");
  EXPECT_EQ(w.name, "app");
  w.adoptFolder("/p/lib", "lib");
  EXPECT_EQ(w.name, "app");
  // Adding a folder that is already listed has no effect.
  w.addFolder("/p/lib");
  EXPECT_EQ(w.folders, Strings({"/p/app", "/p/lib"}));
  w.folders.push_back("/p/app");
  // The argument lives in the list that is being shrunk, so the removal must not rely on that text
  // staying in place. Both copies of /p/app have to go.
  w.removeFolder(w.folders.front());
  EXPECT_EQ(w.folders, Strings({"/p/lib"}));

  Workspace numbered("w", "Home 2", {});
  numbered.adoptFolder("/p", "p");
  EXPECT_EQ(numbered.name, "Home 2");
  EXPECT_EQ(numbered.folders, Strings({"/p"}));
}

// The terminal starts in the first folder of the workspace, and in the given directory only if
// there are no folders. A second call finds an item and does nothing.
TEST(InitialTerminal, OnlyInAnEmptyWorkspace) {
  Workspace w("w", "Home", {});
  w.addInitialTerminal("/home/me");
  ASSERT_EQ(w.items.size(), 1u);
  EXPECT_EQ(*w.items[0].content.terminal(), TerminalSpec{.cwd = "/home/me"});
  EXPECT_EQ(w.focused()->tabs, Strings({w.items[0].id}));
  Workspace before = w;
  w.addInitialTerminal("/elsewhere");
  EXPECT_EQ(w, before);

  Workspace withFolder("w", "Home", {"/p", "/q"});
  withFolder.addInitialTerminal("/home/me");
  EXPECT_EQ(withFolder.items[0].content.terminal()->cwd, "/p");
}

TEST(Edited, TheSameOperationsAsFunctions) {
  Workspace w = twoGroups();
  // The change is made on a copy, so w keeps its tabs. A callback with a result yields the new
  // workspace and that result together; one without yields the workspace alone.
  auto next = edited(w, [](Workspace& x) { return x.close("a1", true); });
  EXPECT_EQ(next.result->id, "a1");
  EXPECT_EQ(itemIDs(next.workspace.closed), Strings({"a1"}));
  EXPECT_TRUE(w.closed.empty());
  Workspace moved = edited(w, [](Workspace& x) { x.moveTab("a1", "B"); });
  EXPECT_EQ(tabsOf(moved, "B"), Strings({"b1", "b2", "a1"}));
  EXPECT_EQ(tabsOf(w, "B"), Strings({"b1", "b2"}));
}

}  // namespace
}  // namespace workspace_arranging_test
}  // namespace vesk
