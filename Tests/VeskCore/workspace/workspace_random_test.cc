// Long random runs of editing operations: after every step the record keeps
// its rules, and no item goes missing without an operation that drops it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "VeskCore/workspace/vesk_id.h"
#include "workspace_fixtures.h"
#include "support/expected_error.h"

namespace vesk {
namespace workspace_random_test {
namespace {

using testing::Strings;

struct RandomRun {
  std::mt19937_64 rng;
  Workspace w{"w-1", "Home", {}};
  std::vector<std::string> everSeen;  // item ids ever created, for stale ids

  explicit RandomRun(std::uint64_t seed) : rng(seed) {}

  std::int64_t below(std::int64_t n) { return static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(n)); }
  bool chance(int percent) { return below(100) < percent; }

  std::string path() { return "/p/f" + std::to_string(below(25)) + (chance(20) ? "/x" : ""); }
  std::optional<SplitDirection> direction() {
    if (chance(60)) return std::nullopt;
    return static_cast<SplitDirection>(below(4));
  }
  std::string anyItem() {
    if (!w.items.empty() && chance(85)) return w.items[static_cast<std::size_t>(below(static_cast<std::int64_t>(w.items.size())))].id;
    if (!everSeen.empty() && chance(50)) return everSeen[static_cast<std::size_t>(below(static_cast<std::int64_t>(everSeen.size())))];
    return "i-nobody";
  }
  std::string anyGroup() {
    auto groups = w.groups();
    if (chance(90)) return groups[static_cast<std::size_t>(below(static_cast<std::int64_t>(groups.size())))]->id;
    return "g-nobody";
  }
  std::vector<std::string> splitIDs() const {
    std::vector<std::string> ids;
    std::function<void(const PaneNode&)> walk = [&](const PaneNode& n) {
      if (const PaneSplit* s = n.split()) {
        ids.push_back(s->id);
        for (const auto& c : s->children) walk(c);
      }
    };
    walk(w.layout);
    return ids;
  }
  Item newItem(bool preview) {
    // Ids are random, so one drawn again is drawn afresh: the run's own items never share one.
    std::string id = VeskID::make("i");
    while (std::find(everSeen.begin(), everSeen.end(), id) != everSeen.end()) id = VeskID::make("i");
    everSeen.push_back(id);
    switch (below(4)) {
      case 0: return Item{id, TerminalSpec{.cwd = "/p"}, preview};
      case 1: return Item{id, WebSpec{.url = "https://x.org"}, preview};
      case 2: return Item{id, DiffSpec{.path = path()}, preview};
      default: return Item{id, FileSpec{.path = path()}, preview};
    }
  }

  // One random operation; answers whether it may drop a preview item and which item it closed.
  struct Step {
    bool mayReplacePreview = false;
    std::optional<std::string> closed;
    std::optional<std::string> promoted;  // a peek that may become a tab
    std::int64_t kind = 0;
  };
  Step step() {
    Step s;
    std::optional<std::string> peekID = w.peek ? std::optional<std::string>(w.peek->id) : std::nullopt;
    // Closing often enough keeps the workspace near the size people use.
    s.kind = w.items.size() > 150 && chance(50) ? 11 : below(22);
    switch (s.kind) {
      case 0: {
        bool preview = chance(40);
        s.mayReplacePreview = preview;
        w.addItem(newItem(preview), {.group = chance(50) ? std::optional<std::string>(anyGroup()) : std::nullopt,
                                     .split = direction()});
        break;
      }
      case 1: {
        bool preview = chance(50);
        s.mayReplacePreview = preview;
        w.openFile(path(), {.line = below(100), .preview = preview, .split = direction()});
        break;
      }
      case 2: {
        bool preview = chance(50);
        s.mayReplacePreview = preview;
        w.openDiff(DiffSpec{.path = path(), .unsaved = chance(50) ? std::optional<bool>(true) : std::nullopt}, preview);
        break;
      }
      case 3: w.peekFile(path(), {.line = below(9), .revealExisting = chance(50)}); break;
      case 4: w.peekWeb("https://example.org/" + std::to_string(below(5))); break;
      case 5: w.peekDiff(DiffSpec{.path = path()}); break;
      case 6:
        if (w.peek) w.heldPeek = chance(90) ? w.peek->id : "i-stale";
        break;
      case 7: w.keepHeldPeek(); break;
      case 8: w.promotePeek(direction()); break;
      case 9: w.dismissPeek(); break;
      case 10: w.closePeek(); break;
      case 11:
      case 12: {
        auto id = anyItem();
        if (auto closedItem = w.close(id, chance(70))) s.closed = closedItem->id;
        break;
      }
      case 13:
        // Reopening: the app puts a popped item back as a tab.
        if (auto back = w.popClosed()) {
          s.mayReplacePreview = back->isPreview;
          w.addItem(*back);
        }
        break;
      case 14: {
        std::optional<std::int64_t> index;
        if (chance(70)) index = below(14) - 3;
        w.moveTab(anyItem(), anyGroup(), index);
        break;
      }
      case 15: w.moveTab(anyItem(), anyGroup(), static_cast<SplitDirection>(below(4))); break;
      case 16: {
        auto splits = splitIDs();
        std::string id = splits.empty() || chance(10) ? "s-nobody" : splits[static_cast<std::size_t>(below(static_cast<std::int64_t>(splits.size())))];
        std::vector<double> ratios;
        auto count = below(5);
        for (std::int64_t n = 0; n < count; ++n) ratios.push_back(static_cast<double>(below(7) - 1));
        w.setRatios(id, ratios);
        break;
      }
      case 17:
        if (chance(50)) {
          w.focusGroup(below(static_cast<std::int64_t>(w.groups().size()) + 2) - 1);
        } else {
          w.focusGroup(anyGroup());
        }
        break;
      case 18: w.cycleTab(chance(10) ? static_cast<std::int64_t>(rng()) : below(15) - 7); break;
      case 19:
        if (chance(50)) {
          w.activate(anyItem());
        } else {
          w.pin(anyItem());
        }
        break;
      case 20: w.retargetFiles(path(), "/p/moved" + std::to_string(below(3))); break;
      default: w.normalize(chance(50) ? std::optional<std::string>(anyGroup()) : std::nullopt); break;
    }
    if (peekID && (!w.peek || w.peek->id != *peekID)) s.promoted = peekID;
    return s;
  }
};

// The record's rules; a description of the first one broken, or empty.
std::string broken(const Workspace& w) {
  std::string problem;
  std::function<void(const PaneNode&, std::optional<SplitAxis>)> walk = [&](const PaneNode& n,
                                                                             std::optional<SplitAxis> parent) {
    const PaneSplit* s = n.split();
    if (!s) return;
    if (parent == s->axis) problem = "split " + s->id + " directly under a split of its axis";
    if (s->children.size() < 2) problem = "split " + s->id + " with fewer than two children";
    if (s->ratios.size() != s->children.size()) problem = "split " + s->id + " with a ratio count unlike its children";
    double sum = 0;
    for (double r : s->ratios) sum += r;
    if (std::fabs(sum - 1) > 1e-9) problem = "split " + s->id + " ratios sum to " + std::to_string(sum);
    for (const auto& c : s->children) walk(c, s->axis);
  };
  walk(w.layout, std::nullopt);
  if (!problem.empty()) return problem;

  auto groups = w.groups();
  if (groups.empty()) return "no group";
  std::vector<std::string> tabIDs;
  std::vector<std::string_view> groupIDs;
  for (const TabGroup* g : groups) groupIDs.push_back(g->id);
  std::sort(groupIDs.begin(), groupIDs.end());
  if (std::adjacent_find(groupIDs.begin(), groupIDs.end()) != groupIDs.end()) return "a group twice";
  for (const TabGroup* g : groups) {
    if (g->tabs.empty() && groups.size() > 1) return "empty group " + g->id + " beside others";
    if (g->tabs.empty() != !g->active()) return "group " + g->id + " active tab unlike its tabs";
    if (g->active() && !g->holds(*g->active())) return "group " + g->id + " active tab not among its tabs";
    if (g->active() && (g->mru.empty() || g->mru.front() != *g->active())) return "group " + g->id + " mru not led by active";
    // mru holds each of the tabs at most once: as many distinct tabs as entries.
    std::size_t held = 0;
    for (const auto& tab : g->tabs) held += std::count(g->mru.begin(), g->mru.end(), tab) == 1;
    if (held != g->mru.size()) return "group " + g->id + " mru unlike its tabs";
    tabIDs.insert(tabIDs.end(), g->tabs.begin(), g->tabs.end());
  }
  if (!w.group(w.focusedGroup())) return "focus names no group";
  if (!w.groupMRU.empty() && w.groupMRU.front() != w.focusedGroup()) return "groupMRU not led by the focus";
  // groupMRU keeps the ids of groups that are gone, so it only grows: no duplicates.
  std::unordered_set<std::string_view> mru(w.groupMRU.begin(), w.groupMRU.end());
  if (mru.size() != w.groupMRU.size()) return "groupMRU with duplicates";

  std::vector<std::string> itemIDs;
  for (const auto& i : w.items) itemIDs.push_back(i.id);
  std::sort(itemIDs.begin(), itemIDs.end());
  std::sort(tabIDs.begin(), tabIDs.end());
  if (itemIDs != tabIDs) return "items and tabs differ";
  if (std::adjacent_find(itemIDs.begin(), itemIDs.end()) != itemIDs.end()) return "an item twice";
  if (w.peek && std::binary_search(itemIDs.begin(), itemIDs.end(), w.peek->id)) return "the peek among the items";
  if (w.closed.size() > Workspace::kClosedLimit) return "closed list too long";
  return {};
}

class RandomEditing : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(RandomEditing, TenThousandOperationsKeepTheRules) {
  RandomRun run(GetParam());
  run.w.addInitialTerminal("/home/me");
  // Each item ever seen, as last seen.
  std::unordered_map<std::string, ItemContent> seen{{run.w.items[0].id, run.w.items[0].content}};
  for (int n = 0; n < 10000; ++n) {
    std::optional<std::string> closedBefore;
    if (!run.w.closed.empty()) closedBefore = run.w.closed.back().id;
    std::vector<std::string> before;
    std::unordered_map<std::string, bool> previewBefore;
    for (const auto& i : run.w.items) {
      before.push_back(i.id);
      previewBefore[i.id] = i.isPreview;
    }
    std::sort(before.begin(), before.end());
    RandomRun::Step s = run.step();
    std::string problem = broken(run.w);
    ASSERT_EQ(problem, "") << "after operation " << n;

    // Every item gone from the workspace went by a close, or was a preview
    // that a new preview replaced; at most one per operation.
    std::vector<std::string> after;
    for (const auto& i : run.w.items) after.push_back(i.id);
    std::sort(after.begin(), after.end());
    std::vector<std::string> gone;
    std::set_difference(before.begin(), before.end(), after.begin(), after.end(), std::back_inserter(gone));
    ASSERT_LE(gone.size(), 1u) << "after operation " << n;
    for (const auto& id : gone) {
      bool explained = (s.closed == id) || (s.mayReplacePreview && previewBefore[id]);
      ASSERT_TRUE(explained) << id << " lost at operation " << n << " of kind " << s.kind;
    }
    // Every new tab is a new item, the former peek or the newest closed item;
    // nothing dropped comes back. (A new item the workspace made may draw a
    // random id seen before; it is told by what it shows.)
    for (const auto& i : run.w.items) {
      if (std::binary_search(before.begin(), before.end(), i.id)) continue;
      bool fromPeek = s.promoted == i.id;
      bool reopened = closedBefore && *closedBefore == i.id;
      const auto earlier = seen.find(i.id);
      ASSERT_TRUE(fromPeek || reopened || earlier == seen.end() || !(earlier->second == i.content))
          << i.id << " came back at operation " << n;
    }
    // Items and closed items come only from new ids or the peek, so noting
    // the tabs and the peek notes everything.
    for (const auto& i : run.w.items) seen.insert_or_assign(i.id, i.content);
    if (run.w.peek) seen.insert_or_assign(run.w.peek->id, run.w.peek->content);

    if (n % 500 == 0) {
      auto back = Workspace::fromJSON(testing::json(testing::text(run.w.jsonValue())));
      ASSERT_TRUE(back) << test::errorOf(back).description();
      ASSERT_EQ(*back, run.w) << "JSON round trip at operation " << n;
      ASSERT_EQ(back->hash(), run.w.hash());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, RandomEditing, ::testing::Values(1u, 2u, 3u),
                         [](const auto& row) { return "Seed" + std::to_string(row.param); });

}  // namespace
}  // namespace workspace_random_test
}  // namespace vesk
