/*
 * Checks the pane tree of a workspace, where a node is either a group of tabs or a split that
 * shares its space among child nodes by ratio. The tests build small trees with leaf, empty and
 * the shared split helper, then compare results with whole expected trees, so that ids, order,
 * ratios and tab state are checked together. Operations on a tree hand back a new value and leave
 * the input alone. Pruning and group replacement also merge nested splits of the same axis, as
 * flattening does.
 */
#include <gtest/gtest.h>

#include "VeskCore/workspace/pane_node.h"
#include "workspace_fixtures.h"
#include "support/expected_error.h"

namespace vesk {
namespace pane_node_test {
namespace {

using testing::group;
using testing::json;
using testing::split;
using testing::Strings;
using testing::text;

constexpr auto H = SplitAxis::horizontal;
constexpr auto V = SplitAxis::vertical;

// The default tab matters: pruning drops a group without tabs, so a leaf needs one to survive.
PaneNode leaf(std::string id, Strings tabs = {"t"}) { return PaneNode(group(std::move(id), std::move(tabs))); }
PaneNode empty(std::string id) { return PaneNode(group(std::move(id), {})); }

// With no active tab given, the first tab is taken, and mru starts with just the active tab, or
// empty when there is none.
TEST(TabGroup, InitialiserAndActiveRule) {
  TabGroup ab("g", {"a", "b"});
  EXPECT_EQ(ab.active(), "a");
  EXPECT_EQ(ab.mru, Strings({"a"}));
  TabGroup none("g", {});
  EXPECT_EQ(none.active(), std::nullopt);
  EXPECT_TRUE(none.mru.empty());
  TabGroup given("g", {"a"}, "zz");  // not checked against the tabs
  EXPECT_EQ(given.active(), "zz");
  EXPECT_EQ(given.mru, Strings({"zz"}));

  TabGroup g = group("g", {"a", "b", "c"}, "a", Strings{"a", "b", "c", "b"});
  // The new active tab moves to the front of mru and its older entries go, both of them here: a,
  // b, c, b becomes b, a, c.
  g.setActive("b");
  EXPECT_EQ(g.mru, Strings({"b", "a", "c"}));
  // Clearing the active tab leaves the order of recent use untouched.
  g.setActive(std::nullopt);
  EXPECT_EQ(g.active(), std::nullopt);
  EXPECT_EQ(g.mru, Strings({"b", "a", "c"}));
}

TEST(TabGroup, RemovingTabs) {
  TabGroup g = group("g", {"a", "b", "c"}, "a", Strings{"a", "c", "b"});
  // Removing the active tab hands over to the most recent one left: mru without a is c, b, so c
  // wins although b comes first in tabs.
  g.remove("a");
  EXPECT_EQ(g.tabs, Strings({"b", "c"}));
  EXPECT_EQ(g.active(), "c");
  EXPECT_EQ(g.mru, Strings({"c", "b"}));

  TabGroup inactive = group("g", {"a", "b", "a"}, "b", Strings{"b", "a"});
  // Both copies of a leave tabs and its entry leaves mru, while b stays active because it was not
  // the one removed.
  inactive.remove("a");
  EXPECT_EQ(inactive.tabs, Strings({"b"}));
  EXPECT_EQ(inactive.active(), "b");
  EXPECT_EQ(inactive.mru, Strings({"b"}));

  // Nothing recent left among the tabs: the first tab.
  TabGroup stale = group("g", {"a", "b", "c"}, "c", Strings{"c", "x"});
  // Once c is gone mru holds just x, which is not a tab, so the choice falls to a. It goes to the
  // front and the stale x is kept.
  stale.remove("c");
  EXPECT_EQ(stale.active(), "a");
  EXPECT_EQ(stale.mru, Strings({"a", "x"}));

  TabGroup only("g", {"a"});
  only.remove("a");
  EXPECT_TRUE(only.tabs.empty());
  EXPECT_EQ(only.active(), std::nullopt);
  EXPECT_TRUE(only.mru.empty());
}

TEST(SplitDirection, RawValuesAxesAndOrder) {
  // Parsing wants the exact lower-case word and gives nullopt for other text, with no default
  // direction.
  EXPECT_EQ(splitDirection("Right"), std::nullopt);
  EXPECT_EQ(splitDirection(""), std::nullopt);
  ASSERT_EQ(splitDirection("up"), SplitDirection::up);
  EXPECT_EQ(axis(SplitDirection::up), V);
  EXPECT_FALSE(isAfter(SplitDirection::up));
  EXPECT_EQ(axis(SplitDirection::down), V);
  EXPECT_TRUE(isAfter(SplitDirection::down));
  EXPECT_EQ(axis(SplitDirection::right), H);
  EXPECT_TRUE(isAfter(SplitDirection::right));
  EXPECT_EQ(axis(SplitDirection::left), H);
  EXPECT_FALSE(isAfter(SplitDirection::left));
  EXPECT_EQ(splitAxis("vertical"), V);
  EXPECT_EQ(splitAxis("Vertical"), std::nullopt);
}

TEST(PaneNode, GroupsInReadingOrderAndEqualShares) {
  PaneNode tree = split("s1", H, {leaf("A"), split("s2", V, {leaf("B"), leaf("C")}, {0.5, 0.5}), leaf("D")},
                        {0.2, 0.5, 0.3});
  Strings ids;
  for (const TabGroup* g : tree.groups()) ids.push_back(g->id);
  // The walk is depth first in child order, so the groups of s2 come where s2 itself stands,
  // between A and D.
  EXPECT_EQ(ids, Strings({"A", "B", "C", "D"}));
  EXPECT_EQ(leaf("A").groups().size(), 1u);

  PaneSplit thirds("s", H, {leaf("A"), leaf("B"), leaf("C")});
  // Omitted ratios become 1/n each. The comparison is exact, so each share must be the plain
  // quotient.
  EXPECT_EQ(thirds.ratios, std::vector<double>({1.0 / 3, 1.0 / 3, 1.0 / 3}));
  EXPECT_TRUE(PaneSplit("s", H, {}).ratios.empty());
}

TEST(PaneNode, FlattenMergesOneLevelOfTheSameAxis) {
  PaneNode nested = split("outer", H, {leaf("A"), split("inner", H, {leaf("B"), leaf("C")}, {0.5, 0.5})}, {0.5, 0.5});
  // The inner shares are scaled by the share of the split they came from, 0.5 * 0.5 = 0.25 each,
  // so the total stays 1. The outer id is the one that survives.
  EXPECT_EQ(nested.flattened(), split("outer", H, {leaf("A"), leaf("B"), leaf("C")}, {0.5, 0.25, 0.25}));

  PaneNode crossed = split("outer", H, {leaf("A"), split("inner", V, {leaf("B"), leaf("C")}, {0.5, 0.5})}, {0.5, 0.5});
  EXPECT_EQ(crossed.flattened(), crossed);

  PaneNode shortRatios = split("s", H, {leaf("A"), leaf("B"), leaf("C")}, {0.5, 0.5});
  // Children and ratios are paired up to the shorter list, so C, which has no ratio, is left out.
  EXPECT_EQ(shortRatios.flattened(), split("s", H, {leaf("A"), leaf("B")}, {0.5, 0.5}));
  EXPECT_EQ(leaf("A").flattened(), leaf("A"));
}

TEST(PaneNode, PruneDropsEmptyPanes) {
  EXPECT_EQ(empty("E").pruned(), std::nullopt);
  // A split whose children have all been pruned away vanishes too, from the inside out.
  EXPECT_EQ(split("s", H, {empty("E1"), split("t", V, {empty("E2"), empty("E3")}, {0.5, 0.5})}, {0.5, 0.5}).pruned(),
            std::nullopt);
  // A split with a single survivor is replaced by that child.
  EXPECT_EQ(split("s", H, {leaf("G1"), empty("E")}, {0.5, 0.5}).pruned(), leaf("G1"));

  auto thirds = split("s", V, {leaf("G1"), empty("E"), leaf("G3")}, {0.25, 0.25, 0.5}).pruned();
  ASSERT_TRUE(thirds);
  ASSERT_TRUE(thirds->split());
  EXPECT_EQ(thirds->split()->id, "s");
  ASSERT_EQ(thirds->split()->ratios.size(), 2u);
  // The survivors' shares sum to 0.25 + 0.5 = 0.75 and are divided by that: 0.25 / 0.75 is a third
  // and 0.5 / 0.75 two thirds.
  EXPECT_DOUBLE_EQ(thirds->split()->ratios[0], 1.0 / 3);
  EXPECT_DOUBLE_EQ(thirds->split()->ratios[1], 2.0 / 3);

  // The vertical split collapses into B, which keeps its place's ratio; then the
  // horizontal split is rescaled.
  auto collapsed = split("h", H, {leaf("A"), split("v", V, {leaf("B"), empty("E")}, {0.5, 0.5})}, {0.4, 0.6}).pruned();
  EXPECT_EQ(collapsed, split("h", H, {leaf("A"), leaf("B")}, {0.4, 0.6}));

  // A collapse that brings a split of the outer axis up is merged into it.
  auto merged = split("h", H,
                      {leaf("A"), split("v", V, {empty("E"), split("h2", H, {leaf("B"), leaf("C")}, {0.5, 0.5})},
                                        {0.5, 0.5})},
                      {0.5, 0.5})
                    .pruned();
  // With E gone, v collapses into h2 and passes on its share of 0.5. h2 now sits directly in h on
  // the same axis, so B and C get 0.5 * 0.5 each.
  EXPECT_EQ(merged, split("h", H, {leaf("A"), leaf("B"), leaf("C")}, {0.5, 0.25, 0.25}));
}

TEST(PaneNode, PruneWithSharesSummingToZeroGivesEqualShares) {
  // The remaining shares sum to 0, and dividing by that would give no usable ratios, so equal
  // shares take their place.
  auto pruned = split("s", H, {leaf("A"), leaf("B"), empty("E")}, {0, 0, 1}).pruned();
  EXPECT_EQ(pruned, split("s", H, {leaf("A"), leaf("B")}, {0.5, 0.5}));
  // Nothing is dropped here, yet 1 + -1 is 0 as well: the sum is looked at even when every child
  // survives.
  auto negative = split("s", H, {leaf("A"), leaf("B")}, {1, -1}).pruned();
  EXPECT_EQ(negative, split("s", H, {leaf("A"), leaf("B")}, {0.5, 0.5}));
}

TEST(PaneNode, ReplacingAGroupFlattensEverySplit) {
  PaneNode xy = split("s", H, {leaf("X"), leaf("Y")}, {0.5, 0.5});
  auto replaced = xy.replacingGroup("X", [](const TabGroup& x) {
    return PaneNode(PaneSplit("new", H, {PaneNode(x), leaf("N")}, std::vector<double>{0.5, 0.5}));
  });
  // X's share of 0.5 is divided between X and N when the new split, on the same axis as s, is
  // merged into it.
  EXPECT_EQ(replaced, split("s", H, {leaf("X"), leaf("N"), leaf("Y")}, {0.25, 0.25, 0.5}));

  PaneNode unflat = split("o", V, {leaf("A"), split("i", V, {leaf("B"), leaf("C")}, {0.5, 0.5})}, {0.5, 0.5});
  // An id that matches no group still gives the flattened tree, not the input as it was.
  EXPECT_EQ(unflat.replacingGroup("nobody", [](const TabGroup&) { return leaf("Z"); }), unflat.flattened());
  // The input stays as it was.
  EXPECT_EQ(xy, split("s", H, {leaf("X"), leaf("Y")}, {0.5, 0.5}));
}

TEST(PaneNode, MappingGroupsAndSplits) {
  PaneNode tree = split("s1", H, {leaf("A"), split("s2", V, {leaf("B"), leaf("A")}, {0.5, 0.5})}, {0.5, 0.5});
  auto edited = tree.mapGroup("A", [](TabGroup& g) { g.tabs.push_back("new"); });
  Strings changed;
  for (const TabGroup* g : edited.groups()) changed.push_back(g->id + ":" + std::to_string(g->tabs.size()));
  // Ids need not be unique within a tree: both groups named A are edited, at different depths.
  EXPECT_EQ(changed, Strings({"A:2", "B:1", "A:2"}));
  EXPECT_EQ(tree.mapGroup("zz", [](TabGroup& g) { g.tabs.clear(); }), tree);
  // An emptied group stays until pruned.
  EXPECT_EQ(tree.mapGroup("B", [](TabGroup& g) { g.tabs.clear(); }).groups().size(), 3u);

  auto resized = tree.mapSplit("s2", [](PaneSplit& s) { s.ratios = {0.1, 0.9}; });
  EXPECT_EQ(resized.split()->children[1].split()->ratios, std::vector<double>({0.1, 0.9}));
  // Changing an inner split leaves the shares of the split around it alone.
  EXPECT_EQ(resized.split()->ratios, std::vector<double>({0.5, 0.5}));
  EXPECT_EQ(tree.mapSplit("zz", [](PaneSplit& s) { s.ratios.clear(); }), tree);
  EXPECT_EQ(leaf("A").mapSplit("s1", [](PaneSplit& s) { s.ratios.clear(); }), leaf("A"));
}

TEST(PaneNode, HashFollowsEquality) {
  PaneNode a = split("s", H, {leaf("A"), leaf("B")}, {0.5, 0.5});
  PaneNode b = split("s", H, {leaf("A"), leaf("B")}, {0.5, 0.5});
  EXPECT_EQ(a.hash(), b.hash());
  // Unequal values may share a hash in general; these two checks pin down that the axis and the
  // active tab take part in it.
  EXPECT_NE(a.hash(), split("s", V, {leaf("A"), leaf("B")}, {0.5, 0.5}).hash());
  EXPECT_NE(PaneNode(group("g", {"a"}, "a")).hash(), PaneNode(TabGroup::stored("g", {"a"}, std::nullopt, {"a"})).hash());
}

TEST(PaneNode, JSONForm) {
  PaneNode tree = split("s-1", V, {PaneNode(group("g-1", {"a", "b"}, "b", Strings{"b", "a"})), empty("g-2")}, {0.25, 0.75});
  // Keys are written in alphabetical order, and a group without an active tab has no active key at
  // all.
  EXPECT_EQ(text(tree.jsonValue()),
            R"({"split":{"_0":{"axis":"vertical","children":[{"group":{"_0":{"active":"b","id":"g-1","mru":["b","a"],)"
            R"("tabs":["a","b"]}}},{"group":{"_0":{"id":"g-2","mru":[],"tabs":[]}}}],"id":"s-1","ratios":[0.25,0.75]}}})");
  auto back = PaneNode::fromJSON(tree.jsonValue());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, tree);

  // Reading is more lenient than writing: a null active counts as absent and the unknown key x is
  // ignored.
  auto extra = PaneNode::fromJSON(json(R"({"group":{"_0":{"id":"g","tabs":[],"mru":[],"active":null,"x":1}}})"));
  ASSERT_TRUE(extra);
  EXPECT_EQ(extra->group()->active(), std::nullopt);
  // The number of ratios is not checked against the number of children.
  auto whole = PaneNode::fromJSON(json(R"({"split":{"_0":{"id":"s","axis":"horizontal","children":[],"ratios":[1]}}})"));
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->split()->ratios, std::vector<double>({1.0}));

  // Refused are a node with no key or with two, a missing _0 wrapper, a missing mru, an unknown
  // axis, a bad child inside a good split, a ratio that is not a number, and a value that is not
  // an object.
  for (const char* bad : {R"({})", R"({"group":{"_0":{"id":"g","tabs":[],"mru":[]}},"split":{}})",
                          R"({"group":{"id":"g","tabs":[],"mru":[]}})", R"({"group":{"_0":{"id":"g","tabs":[]}}})",
                          R"({"split":{"_0":{"id":"s","axis":"diagonal","children":[],"ratios":[]}}})",
                          R"({"split":{"_0":{"id":"s","axis":"vertical","children":[{}],"ratios":[1]}}})",
                          R"({"split":{"_0":{"id":"s","axis":"vertical","children":[],"ratios":["a"]}}})", R"([])"}) {
    EXPECT_FALSE(PaneNode::fromJSON(json(bad))) << bad;
  }
  auto neither = PaneNode::fromJSON(json("{}"));
  EXPECT_EQ(test::errorOf(neither).description(), "Invalid number of keys found, expected one.");
}

}  // namespace
}  // namespace pane_node_test
}  // namespace vesk
