// Workspace editing that arranges what is open: focus, closing and the
// closed list, moving tabs, split proportions, repairing the layout, folders
// and the first terminal.
#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "VeskCore/workspace/vesk_id.h"
#include "VeskCore/workspace/workspace.h"

namespace vesk {

void Workspace::focusGroup(std::int64_t index) {
  auto all = groups();
  if (index < 0 || index >= static_cast<std::int64_t>(all.size())) return;
  setFocusedGroup(all[static_cast<std::size_t>(index)]->id);
}

void Workspace::focusGroup(std::string_view groupID) {
  if (group(groupID)) setFocusedGroup(std::string(groupID));
}

void Workspace::cycleTab(std::int64_t step) {
  auto* g = const_cast<TabGroup*>(focused());
  if (!g || g->tabs.empty()) return;
  auto count = static_cast<std::int64_t>(g->tabs.size());
  std::int64_t current = 0;
  if (g->active()) {
    auto at = std::find(g->tabs.begin(), g->tabs.end(), *g->active());
    if (at != g->tabs.end()) current = at - g->tabs.begin();
  }
  // A true modulo, for steps of any size and sign.
  std::int64_t next = (current + step % count) % count;
  if (next < 0) next += count;
  g->setActive(g->tabs[static_cast<std::size_t>(next)]);
}

std::optional<Item> Workspace::close(std::string_view closingID, bool remember) {
  // The id may point into this workspace, which changes below.
  const std::string itemID(closingID);
  const Item* found = item(itemID);
  if (!found) return std::nullopt;
  auto* g = const_cast<TabGroup*>(groupContaining(itemID));
  if (!g) return std::nullopt;
  Item closing = *found;
  bool wasFocused = g == focused();
  g->remove(itemID);
  std::erase_if(items, [&](const Item& i) { return i.id == itemID; });
  if (remember) {
    closed.push_back(closing);
    // Only the newest are kept, also when a file brought a longer list.
    if (closed.size() > kClosedLimit) closed.erase(closed.begin(), closed.end() - kClosedLimit);
  }
  normalize(wasFocused ? std::nullopt : std::optional<std::string>(focusedGroup_));
  return closing;
}

std::optional<Item> Workspace::popClosed() {
  if (closed.empty()) return std::nullopt;
  Item last = std::move(closed.back());
  closed.pop_back();
  return last;
}

void Workspace::moveTab(std::string_view itemID, std::string_view toGroup, std::optional<std::int64_t> index) {
  auto* source = const_cast<TabGroup*>(groupContaining(itemID));
  auto* target = mutableGroup(toGroup);
  if (!source || !target) return;
  std::string moved(itemID);
  pin(moved);

  if (source == target) {
    auto& tabs = target->tabs;
    auto at = std::find(tabs.begin(), tabs.end(), moved);
    auto from = static_cast<std::int64_t>(at - tabs.begin());
    tabs.erase(at);
    // The index counts the tabs as they were before the removal.
    std::int64_t to = index ? (from < *index ? *index - 1 : *index) : static_cast<std::int64_t>(tabs.size());
    to = std::clamp<std::int64_t>(to, 0, static_cast<std::int64_t>(tabs.size()));
    tabs.insert(tabs.begin() + to, moved);
    target->setActive(moved);
    setFocusedGroup(target->id);
    return;
  }

  source->remove(moved);
  auto& tabs = target->tabs;
  std::int64_t to = index ? std::clamp<std::int64_t>(*index, 0, static_cast<std::int64_t>(tabs.size()))
                          : static_cast<std::int64_t>(tabs.size());
  tabs.insert(tabs.begin() + to, moved);
  target->setActive(moved);
  std::string targetID = target->id;
  setFocusedGroup(targetID);
  normalize(targetID);
}

void Workspace::moveTab(std::string_view itemID, std::string_view splitGroup, SplitDirection direction) {
  // The id may point into the layout, which changes below.
  const std::string splitting(splitGroup);
  const TabGroup* source = groupContaining(itemID);
  const TabGroup* split = group(splitting);
  if (!source || !split) return;
  // A lone tab cannot be split off its own group.
  if (source == split && source->tabs.size() == 1) return;
  std::string moved(itemID);
  std::string sourceID = source->id;
  pin(moved);
  TabGroup beside(VeskID::make("g"), {moved});
  std::string besideID = beside.id;
  insertSplit(std::move(beside), splitting, direction);
  layout = std::move(layout).mapGroup(sourceID, [&](TabGroup& g) { g.remove(moved); });
  setFocusedGroup(besideID);
  normalize(besideID);
}

void Workspace::setRatios(std::string_view splitID, const std::vector<double>& ratios) {
  layout = std::move(layout).mapSplit(splitID, [&](PaneSplit& s) {
    if (ratios.empty() || ratios.size() != s.children.size()) return;
    double sum = 0;
    for (double r : ratios) sum += r;
    if (!(sum > 0) || !std::isfinite(sum)) return;
    s.ratios.clear();
    for (double r : ratios) s.ratios.push_back(r / sum);
  });
}

void Workspace::normalize(const std::optional<std::string>& preferring) {
  // The preference may name a field of this workspace; keep a copy.
  std::optional<std::string> preferred = preferring;
  if (auto pruned = std::move(layout).pruned()) {
    layout = std::move(*pruned);
  } else {
    layout = PaneNode(TabGroup(VeskID::make("g"), {}));
  }
  if (preferred && group(*preferred)) {
    setFocusedGroup(std::move(*preferred));
    return;
  }
  if (group(focusedGroup_)) return;
  // groupMRU keeps the ids of groups long gone, so look the live ones up once.
  auto live = groups();
  std::unordered_set<std::string_view> liveIDs;
  for (const TabGroup* g : live) liveIDs.insert(g->id);
  for (const auto& recent : groupMRU) {
    if (liveIDs.contains(recent)) {
      setFocusedGroup(recent);
      return;
    }
  }
  setFocusedGroup(live.front()->id);
}

// Folders and the first terminal.

void Workspace::addFolder(std::string_view path) {
  if (std::find(folders.begin(), folders.end(), path) == folders.end()) folders.emplace_back(path);
}

void Workspace::adoptFolder(std::string_view path, std::string_view named) {
  if (folders.empty() && name == placeholderName) name = named;
  addFolder(path);
}

void Workspace::removeFolder(std::string_view removed) {
  const std::string path(removed);  // may point into `folders`
  std::erase(folders, path);
}

void Workspace::addInitialTerminal(std::string_view fallbackCwd) {
  if (!items.empty()) return;
  TerminalSpec terminal;
  terminal.cwd = folders.empty() ? std::string(fallbackCwd) : folders.front();
  addItem(Item{VeskID::make("i"), std::move(terminal), false});
}

}  // namespace vesk
