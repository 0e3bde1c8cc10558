/*
 * Checks how items enter a workspace: as tabs, as previews that replace each other, as splits
 * beside a group, and through the single peek slot. The direct tests follow positions, recent
 * order and flags through addItem, openFile, openDiff and the item edits. The peek slot is covered
 * by a table that runs an operation on an empty slot, an unheld peek and a held one, then compares
 * the answer, the slot and the tabs. A held peek is the recurring special case: most operations
 * that would push it out turn it into a tab instead.
 */
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <tuple>

#include "workspace_fixtures.h"

namespace vesk {
namespace workspace_opening_test {
namespace {

using testing::fileTab;
using testing::itemIDs;
using testing::group;
using testing::laidOut;
using testing::split;
using testing::Strings;
using testing::tabsOf;

constexpr auto H = SplitAxis::horizontal;

TEST(AddItem, AfterTheActiveTab) {
  // The active tab b is in the middle, so the result tells "after the active tab" from "at the
  // end". The new tab also goes to the front of the recent order.
  Workspace w = laidOut(PaneNode(group("g-1", {"a", "b", "c"}, "b", Strings{"b", "a"})), "g-1");
  EXPECT_EQ(w.addItem(fileTab("n", "/n")), "g-1");
  EXPECT_EQ(tabsOf(w, "g-1"), Strings({"a", "b", "n", "c"}));
  EXPECT_EQ(w.group("g-1")->active(), "n");
  EXPECT_EQ(w.group("g-1")->mru, Strings({"n", "b", "a"}));
  EXPECT_EQ(w.items.back().id, "n");

  Workspace none = laidOut(PaneNode(group("g-1", {"a", "b"}, std::nullopt, Strings{})), "g-1");
  // The group builder makes the first tab active when none is given, so the layout is replaced
  // with a stored group that really has no active tab. The new tab then goes to the end.
  none.layout = PaneNode(TabGroup::stored("g-1", {"a", "b"}, std::nullopt, {}));
  none.addItem(fileTab("n", "/n"));
  EXPECT_EQ(tabsOf(none, "g-1"), Strings({"a", "b", "n"}));
}

TEST(AddItem, IntoANamedGroupFocusesIt) {
  Workspace w = laidOut(split("s", H, {PaneNode(group("g-1", {"a"})), PaneNode(group("g-2", {"b"}))}, {0.5, 0.5}), "g-1");
  // The group option decides where the item lands and also moves the focus there.
  EXPECT_EQ(w.addItem(fileTab("n", "/n"), {.group = "g-2"}), "g-2");
  EXPECT_EQ(tabsOf(w, "g-2"), Strings({"b", "n"}));
  EXPECT_EQ(w.focusedGroup(), "g-2");
  EXPECT_EQ(w.groupMRU, Strings({"g-2", "g-1"}));
  // A group that does not exist: the focused one.
  EXPECT_EQ(w.addItem(fileTab("m", "/m"), {.group = "g-9"}), "g-2");
}

TEST(AddItem, WithASplit) {
  Workspace empty("w", "Home", {});
  std::string only = empty.focusedGroup();
  // Splitting an empty group would leave an empty half, so the item goes into the existing group
  // and the split is ignored.
  EXPECT_EQ(empty.addItem(fileTab("n", "/n"), {.split = SplitDirection::right}), only);
  EXPECT_EQ(tabsOf(empty, only), Strings({"n"}));
  EXPECT_TRUE(empty.layout.group());

  Workspace lone = laidOut(PaneNode(group("X", {"x"})), "X");
  // Left puts the new group before X and right puts it after. The new split gives both halves an
  // equal share.
  std::string added = lone.addItem(fileTab("n", "/n"), {.split = SplitDirection::left});
  const PaneSplit* s = lone.layout.split();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->axis, H);
  EXPECT_TRUE(s->id.starts_with("s-"));
  ASSERT_EQ(s->children.size(), 2u);
  EXPECT_EQ(s->children[0].group()->id, added);
  EXPECT_EQ(s->children[1].group()->id, "X");
  EXPECT_EQ(s->ratios, std::vector<double>({0.5, 0.5}));
  EXPECT_EQ(lone.focusedGroup(), added);
  EXPECT_EQ(s->children[0].group()->active(), "n");
  EXPECT_EQ(s->children[0].group()->mru, Strings({"n"}));

  Workspace pair = laidOut(split("s", H, {PaneNode(group("X", {"x"})), PaneNode(group("Y", {"y"}))}, {0.5, 0.5}), "X");
  std::string right = pair.addItem(fileTab("n", "/n"), {.split = SplitDirection::right});
  const PaneSplit* flat = pair.layout.split();
  ASSERT_TRUE(flat);
  // The new split has the same axis as the existing one, so the group joins that split instead of
  // nesting a second one. X gives up half of its 0.5, which makes 0.25, 0.25 and 0.5, and Y keeps
  // its share.
  EXPECT_EQ(flat->id, "s");
  ASSERT_EQ(flat->children.size(), 3u);
  EXPECT_EQ(flat->children[0].group()->id, "X");
  EXPECT_EQ(flat->children[1].group()->id, right);
  EXPECT_EQ(flat->children[2].group()->id, "Y");
  EXPECT_EQ(flat->ratios, std::vector<double>({0.25, 0.25, 0.5}));
}

TEST(AddItem, PreviewReplacesThePreview) {
  // The active tab p is a preview: the new id takes its place.
  Workspace w = laidOut(PaneNode(group("g-1", {"a", "p", "c"}, "p", Strings{"p", "a"})), "g-1");
  w.items[1].isPreview = true;
  w.addItem(fileTab("n", "/n", true));
  EXPECT_EQ(tabsOf(w, "g-1"), Strings({"a", "n", "c"}));
  // The new id takes the place of p in the recent order as well, so no trace of p remains.
  EXPECT_EQ(w.group("g-1")->mru, Strings({"n", "a"}));
  EXPECT_EQ(w.item("p"), nullptr);
  // A replaced preview is not recorded as closed, unlike a tab closed with recording on.
  EXPECT_TRUE(w.closed.empty());

  // p is not active: it leaves, and the new id follows the active tab.
  Workspace inactive = laidOut(PaneNode(group("g-1", {"p", "a", "c"}, "a", Strings{"a", "p"})), "g-1");
  // With p gone the group is a, c, and n goes in after the active a. The position has to be worked
  // out after the removal, because taking out p shifts the tabs behind it.
  inactive.items[0].isPreview = true;
  inactive.addItem(fileTab("n", "/n", true));
  EXPECT_EQ(tabsOf(inactive, "g-1"), Strings({"a", "n", "c"}));
  EXPECT_EQ(inactive.group("g-1")->active(), "n");
  EXPECT_EQ(inactive.group("g-1")->mru, Strings({"n", "a"}));
  EXPECT_EQ(itemIDs(inactive.items), Strings({"a", "c", "n"}));

  // A pinned item is never replaced; a preview in another group neither.
  Workspace pinned = laidOut(split("s", H, {PaneNode(group("g-1", {"a"})), PaneNode(group("g-2", {"q"}))}, {0.5, 0.5}),
                             "g-1");
  // Items follow the order of the groups in the layout, so index 1 is q in the second group.
  pinned.items[1].isPreview = true;
  pinned.addItem(fileTab("n", "/n", true));
  EXPECT_EQ(tabsOf(pinned, "g-1"), Strings({"a", "n"}));
  EXPECT_EQ(tabsOf(pinned, "g-2"), Strings({"q"}));
}

TEST(OpenFile, BringsAnOpenTabForward) {
  Workspace w = laidOut(PaneNode(group("g-1", {"a", "b"}, "a")), "g-1");
  // The item starts as a preview with a line and a viewer, so the checks can tell what opening it
  // again overwrites from what it keeps.
  w.items[1] = Item{"b", FileSpec{.path = "/b", .line = 1, .viewer = "md"}, true};
  // The line and column given replace the old ones, even when the column is missing, while the
  // viewer stays. Opening without preview also pins the tab.
  auto opened = w.openFile("/b", {.line = 9, .col = std::nullopt, .preview = false});
  EXPECT_EQ(opened, Workspace::OpenResult::revealedExisting("b"));
  const FileSpec* f = w.item("b")->content.file();
  EXPECT_EQ(f->line, 9);
  EXPECT_EQ(f->col, std::nullopt);
  EXPECT_EQ(f->viewer, "md");
  EXPECT_FALSE(w.item("b")->isPreview);
  EXPECT_EQ(w.group("g-1")->active(), "b");

  // As a preview it stays a preview.

  w.updateItem("b", [](Item& i) { i.isPreview = true; });
  w.openFile("/b", {.preview = true});
  EXPECT_TRUE(w.item("b")->isPreview);

  // With a split a second tab opens, never a preview.
  auto second = w.openFile("/b", {.preview = true, .split = SplitDirection::down});
  EXPECT_EQ(second.kind, Workspace::OpenResult::Kind::opened);
  EXPECT_NE(second.id, "b");
  EXPECT_FALSE(w.item(second.id)->isPreview);
  EXPECT_EQ(w.layout.split()->axis, SplitAxis::vertical);

  // A new file: a new tab after the active one; the peek is untouched.
  w.peek = fileTab("p", "/p");
  auto fresh = w.openFile("/new", {.line = 3, .col = 4, .preview = true});
  EXPECT_EQ(fresh.kind, Workspace::OpenResult::Kind::opened);
  // Comparing the whole spec also shows that a new tab takes no viewer from the tab that was
  // active.
  EXPECT_EQ(*w.item(fresh.id)->content.file(), (FileSpec{.path = "/new", .line = 3, .col = 4}));
  EXPECT_TRUE(w.item(fresh.id)->isPreview);
  EXPECT_EQ(w.peek->id, "p");
}

// A diff tab is found again only if its whole spec matches. An unsaved value of false and an unset
// one count as different, so the second spec opens its own tab.
TEST(OpenDiff, MatchesEveryField) {
  Workspace w = laidOut(PaneNode(group("g-1", {"a"})), "g-1");
  DiffSpec spec{.path = "/a", .commit = "c1", .unsaved = false};
  std::string first = w.openDiff(spec, true);
  EXPECT_TRUE(w.item(first)->isPreview);
  // Asking for the same diff without preview returns the existing tab and pins it.
  EXPECT_EQ(w.openDiff(spec, false), first);
  EXPECT_FALSE(w.item(first)->isPreview);
  DiffSpec absent{.path = "/a", .commit = "c1"};
  EXPECT_NE(w.openDiff(absent, false), first);
  EXPECT_EQ(w.diffItem(absent)->content.diff()->unsaved, std::nullopt);
}

TEST(ItemEdits, PinLocationActivateRetargetUpdate) {
  Workspace w = laidOut(split("s", H, {PaneNode(group("g-1", {"a", "b"})), PaneNode(group("g-2", {"c"}))}, {0.5, 0.5}),
                        "g-2");
  w.items[0] = Item{"a", FileSpec{.path = "/p/src/a.txt", .line = 2, .showSource = true}, true};
  w.items[1] = Item{"b", FileSpec{.path = "/p/src"}, false};
  // This path begins with the text /p/src but is not inside that folder, so the retargeting below
  // must leave it alone.
  w.items[2] = Item{"c", FileSpec{.path = "/p/srcx"}, false};
  // Only the line and column change; showSource and the preview flag are kept.
  w.setFileLocation("a", 5, 6);
  EXPECT_EQ(*w.item("a")->content.file(), (FileSpec{.path = "/p/src/a.txt", .line = 5, .col = 6, .showSource = true}));
  EXPECT_TRUE(w.item("a")->isPreview);
  w.pin("a");
  EXPECT_FALSE(w.item("a")->isPreview);

  w.activate("b");
  EXPECT_EQ(w.focusedGroup(), "g-1");
  EXPECT_EQ(w.group("g-1")->active(), "b");
  // An unknown id leaves the focus and the active tab as they are.
  w.activate("nobody");
  EXPECT_EQ(w.focusedGroup(), "g-1");

  w.peek = fileTab("p", "/p/src/b.txt");
  w.closed.push_back(fileTab("old", "/p/src/old"));
  w.recentFiles = {"/p/src/a.txt"};
  // The answer lists the changed tabs and then the peek. The folder's own path and the paths below
  // it are rewritten, while closed items and recentFiles keep the old path.
  EXPECT_EQ(w.retargetFiles("/p/src", "/p/lib"), Strings({"a", "b", "p"}));
  EXPECT_EQ(w.item("a")->content.file()->path, "/p/lib/a.txt");
  EXPECT_EQ(w.item("a")->content.file()->line, 5);
  EXPECT_EQ(w.item("b")->content.file()->path, "/p/lib");
  EXPECT_EQ(w.item("c")->content.file()->path, "/p/srcx");
  EXPECT_EQ(w.peek->content.file()->path, "/p/lib/b.txt");
  EXPECT_EQ(w.closed[0].content.file()->path, "/p/src/old");
  EXPECT_EQ(w.recentFiles, Strings({"/p/src/a.txt"}));
  // A trailing slash is not stripped, so this old path matches nothing.
  EXPECT_EQ(w.retargetFiles("/p/lib/", "/q"), Strings());
  // The old path may be the item's own text.
  EXPECT_EQ(w.retargetFiles(w.item("b")->content.file()->path, "/r"), Strings({"a", "b", "p"}));
  // The old path was passed from b itself, which is rewritten during the call. If that changed the
  // path being searched for, the peek p would no longer match and would be missing from the answer
  // above.
  EXPECT_EQ(w.item("a")->content.file()->path, "/r/a.txt");

  w.updateItem("c", [](Item& i) { i.content = ItemContent::settings(); });
  EXPECT_EQ(w.item("c")->content, ItemContent::settings());
  Workspace before = w;
  // p is the peek and not among the items, so updateItem does not reach it.
  w.updateItem("p", [](Item& i) { i.id = "changed"; });
  EXPECT_EQ(w, before);
}

// The peek slot, cell by cell: every operation on no peek, an unheld peek
// and a held one.

enum class PeekState { none, unheld, held };
// Ids of new peeks are generated while the test runs, so the table names the expected answer by
// its role, and the test body turns the role into an id.
enum class Answer { absent, oldPeek, newPeek, revealedTab };
enum class PeekAfter { none, oldPeek, newPeek };

// What an operation answered, whatever its type.
struct Answered {
  // The operations return different types. The table's lambdas reduce them to this one form, and
  // fields an operation cannot report keep their defaults.
  std::optional<std::string> id;
  std::optional<std::string> replaced;
  bool revealed = false;
};

// One operation in one starting state. A new field must also be filled in where peekCells builds
// the cells by position.
struct PeekCell {
  std::string name;
  PeekState state;
  std::function<Answered(Workspace&)> operation;
  Answer answer;
  Answer replaced;  // absent or oldPeek
  PeekAfter peekAfter;
  // True where the old peek must end up as a pinned, active tab in the focused group; otherwise it
  // must not be among the items at all.
  bool oldPeekBecomesTab;
};

Answered fromPeek(const Workspace::PeekResult& r) {
  return {r.id, r.replaced, r.kind == Workspace::PeekResult::Kind::revealedExisting};
}

class PeekSlot : public ::testing::TestWithParam<PeekCell> {};

TEST_P(PeekSlot, Cell) {
  const PeekCell& cell = GetParam();
  // Tabs a (the file /a) and b (/b) in one group, a active.
  Workspace w = laidOut(PaneNode(group("g-1", {"a", "b"}, "a")), "g-1");
  if (cell.state != PeekState::none) {
    w.peek = Item{"old", FileSpec{.path = "/peeked", .line = 1}, true};
    // heldPeek stores an id, and the peek counts as held only when its own id is the same.
    if (cell.state == PeekState::held) w.heldPeek = "old";
  }
  Answered answered = cell.operation(w);

  std::optional<std::string> expected;
  switch (cell.answer) {
    case Answer::absent: break;
    case Answer::oldPeek: expected = "old"; break;
    // The id is read from the slot after the operation, so this compares what was returned with
    // what is really stored. That the id is not the old one is checked further down.
    case Answer::newPeek: expected = w.peek ? std::optional<std::string>(w.peek->id) : std::nullopt; break;
    case Answer::revealedTab: expected = "b"; break;
  }
  EXPECT_EQ(answered.id, expected);
  EXPECT_EQ(answered.revealed, cell.answer == Answer::revealedTab);
  EXPECT_EQ(answered.replaced, cell.replaced == Answer::oldPeek ? std::optional<std::string>("old") : std::nullopt);

  switch (cell.peekAfter) {
    case PeekAfter::none: EXPECT_EQ(w.peek, std::nullopt); break;
    case PeekAfter::oldPeek:
      ASSERT_TRUE(w.peek);
      EXPECT_EQ(w.peek->id, "old");
      EXPECT_EQ(w.peek->content.file()->line, 1);
      break;
    case PeekAfter::newPeek:
      ASSERT_TRUE(w.peek);
      EXPECT_NE(w.peek->id, "old");
      EXPECT_FALSE(w.peek->isPreview);
      break;
  }
  const Item* old = w.item("old");
  if (cell.oldPeekBecomesTab) {
    ASSERT_TRUE(old);
    EXPECT_FALSE(old->isPreview);
    EXPECT_EQ(w.heldPeek, std::nullopt);
    // Right after the tab that was active, and active itself.
    const TabGroup* g = w.groupContaining("old");
    ASSERT_TRUE(g);
    EXPECT_EQ(g->active(), "old");
    EXPECT_EQ(w.focusedGroup(), g->id);
  } else {
    // A peek that is still in its slot is not an item either, so this holds both when it stayed
    // and when it was dropped.
    EXPECT_EQ(old, nullptr);
  }
  // The tabs and the items stay in step.
  std::size_t tabs = 0;
  // The peek is in neither count. A promoted peek must therefore be added both to a group and to
  // the items, or the sums differ.
  for (const TabGroup* g : w.groups()) tabs += g->tabs.size();
  EXPECT_EQ(tabs, w.items.size());
}

// Builds three cells per operation, so ten rows give thirty tests. Keeping the three states side
// by side shows how holding the peek changes the outcome.
std::vector<PeekCell> peekCells() {
  struct Row {
    std::string name;
    std::function<Answered(Workspace&)> operation;
    // Expected answer, replaced, peek after and whether the old peek is a tab, per state.
    std::array<std::tuple<Answer, Answer, PeekAfter, bool>, 3> cells;
  };
  using A = Answer;
  using P = PeekAfter;
  // The common result of opening something new. An unheld peek is reported as replaced, while a
  // held one becomes a tab and is not reported, since nothing was lost.
  auto newPeek = std::array<std::tuple<A, A, P, bool>, 3>{
      std::tuple{A::newPeek, A::absent, P::newPeek, false}, std::tuple{A::newPeek, A::oldPeek, P::newPeek, false},
      std::tuple{A::newPeek, A::absent, P::newPeek, true}};
  // PeekDiff returns just an id, so it cannot report a replaced peek. Revealing a tab drops an
  // unheld peek without reporting it. DismissPeek and ClosePeek differ only for a held peek:
  // dismissing turns it into a tab and returns nothing, closing drops it and returns its id.
  std::vector<Row> rows = {
      {"PeekFileNew", [](Workspace& w) { return fromPeek(w.peekFile("/n", {.line = 2})); }, newPeek},
      {"PeekWeb", [](Workspace& w) { return fromPeek(w.peekWeb("https://example.org")); }, newPeek},
      {"PeekPanel",
       [](Workspace& w) { return fromPeek(w.peekPanel(Item{"panel", PluginPanelSpec{.plugin = "p", .panel = "x"}, false})); },
       newPeek},
      {"PeekFileOfThePeeksFile",
       [](Workspace& w) { return fromPeek(w.peekFile("/peeked", {.line = 7})); },
       {std::tuple{A::newPeek, A::absent, P::newPeek, false}, std::tuple{A::newPeek, A::oldPeek, P::newPeek, false},
        std::tuple{A::oldPeek, A::absent, P::oldPeek, false}}},
      {"PeekFileRevealingATab",
       [](Workspace& w) { return fromPeek(w.peekFile("/b", {.line = 4, .revealExisting = true})); },
       {std::tuple{A::revealedTab, A::absent, P::none, false}, std::tuple{A::revealedTab, A::absent, P::none, false},
        std::tuple{A::revealedTab, A::absent, P::none, true}}},
      {"PeekDiff",
       [](Workspace& w) { return Answered{w.peekDiff(DiffSpec{.path = "/d"}), std::nullopt, false}; },
       {std::tuple{A::newPeek, A::absent, P::newPeek, false}, std::tuple{A::newPeek, A::absent, P::newPeek, false},
        std::tuple{A::newPeek, A::absent, P::newPeek, true}}},
      {"KeepHeldPeek",
       [](Workspace& w) {
         w.keepHeldPeek();
         return Answered{};
       },
       {std::tuple{A::absent, A::absent, P::none, false}, std::tuple{A::absent, A::absent, P::oldPeek, false},
        std::tuple{A::absent, A::absent, P::none, true}}},
      {"PromotePeek",
       [](Workspace& w) { return Answered{w.promotePeek(), std::nullopt, false}; },
       {std::tuple{A::absent, A::absent, P::none, false}, std::tuple{A::oldPeek, A::absent, P::none, true},
        std::tuple{A::oldPeek, A::absent, P::none, true}}},
      {"DismissPeek",
       [](Workspace& w) { return Answered{w.dismissPeek(), std::nullopt, false}; },
       {std::tuple{A::absent, A::absent, P::none, false}, std::tuple{A::oldPeek, A::absent, P::none, false},
        std::tuple{A::absent, A::absent, P::none, true}}},
      {"ClosePeek",
       [](Workspace& w) { return Answered{w.closePeek(), std::nullopt, false}; },
       {std::tuple{A::absent, A::absent, P::none, false}, std::tuple{A::oldPeek, A::absent, P::none, false},
        std::tuple{A::oldPeek, A::absent, P::none, false}}},
  };
  // The names, the three cells of a row and the PeekState enumerators share one index, so their
  // order must agree: none, unheld, held.
  const char* states[] = {"NoPeek", "Unheld", "Held"};
  std::vector<PeekCell> cells;
  for (const auto& row : rows) {
    for (int s = 0; s < 3; ++s) {
      auto [answer, replaced, after, becomesTab] = row.cells[static_cast<std::size_t>(s)];
      // The test name joins both parts, as in PeekWebHeld, so row names must stay unique.
      cells.push_back({row.name + states[s], static_cast<PeekState>(s), row.operation, answer, replaced, after, becomesTab});
    }
  }
  return cells;
}

INSTANTIATE_TEST_SUITE_P(Table, PeekSlot, ::testing::ValuesIn(peekCells()),
                         [](const auto& row) { return row.param.name; });

// Revealing comes first and makes b active; the held peek then goes in after b. In the other order
// it would land after a. The recent order grows the same way, from a to b, a and then to old, b,
// a.
TEST(PeekSlotDetails, HeldPeekLandsAfterTheRevealedTab) {
  Workspace w = laidOut(PaneNode(group("g-1", {"a", "b", "c"}, "a")), "g-1");
  w.peek = fileTab("old", "/peeked");
  w.heldPeek = "old";
  w.peekFile("/b", {.line = 4, .revealExisting = true});
  EXPECT_EQ(tabsOf(w, "g-1"), Strings({"a", "b", "old", "c"}));
  EXPECT_EQ(w.item("b")->content.file()->line, 4);
  EXPECT_EQ(w.group("g-1")->mru, Strings({"old", "b", "a"}));
}

TEST(PeekSlotDetails, StaleHeldPeekAndSplits) {
  // heldPeek naming something else counts as not held; only closing or
  // promoting clears it.
  Workspace w = laidOut(PaneNode(group("g-1", {"a"})), "g-1");
  w.peek = fileTab("old", "/peeked", true);
  // The id does not match the peek, so dismissing drops the peek as if it were unheld, and the
  // stale id stays behind.
  w.heldPeek = "elsewhere";
  EXPECT_EQ(w.dismissPeek(), "old");
  EXPECT_EQ(w.heldPeek, "elsewhere");
  w.peek = fileTab("old", "/peeked", true);
  // With a split the promoted peek gets a group of its own below the focused one, rather than a
  // place after the active tab. It is pinned either way.
  auto promoted = w.promotePeek(SplitDirection::down);
  EXPECT_EQ(promoted, "old");
  EXPECT_EQ(w.heldPeek, std::nullopt);
  EXPECT_FALSE(w.item("old")->isPreview);
  ASSERT_TRUE(w.layout.split());
  EXPECT_EQ(w.layout.split()->axis, SplitAxis::vertical);
  EXPECT_EQ(w.focused()->tabs, Strings({"old"}));
  // The slot is empty here, so closing returns nothing but still clears the stale id.
  w.heldPeek = "x";
  EXPECT_EQ(w.closePeek(), std::nullopt);
  EXPECT_EQ(w.heldPeek, std::nullopt);
  // A file peek keeps the caller's line; the peek's own preview flag is as given.
  auto peeked = w.peekPanel(Item{"pp", PluginPanelSpec{.plugin = "p", .panel = "x"}, true});
  EXPECT_EQ(peeked, Workspace::PeekResult::peeking("pp"));
  EXPECT_TRUE(w.peek->isPreview);
}

}  // namespace
}  // namespace workspace_opening_test
}  // namespace vesk
