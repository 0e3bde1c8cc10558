// Workspace editing that brings items into view: adding tabs, opening files
// and diffs, preview tabs, the peek, moved files and changed items.
#include <algorithm>

#include "VeskCore/workspace/vesk_id.h"
#include "VeskCore/workspace/workspace.h"

namespace vesk {

namespace {

// Puts the id right after the group's active tab (at the end when there is
// none among the tabs) and makes it active.
void insertAfterActive(TabGroup& g, const std::string& itemID) {
  // With tabs [a, b, c] and a active, x gives [a, x, b, c]. An active id missing from the tabs
  // yields end(), which must not be stepped past.
  auto at = g.active() ? std::find(g.tabs.begin(), g.tabs.end(), *g.active()) : g.tabs.end();
  g.tabs.insert(at == g.tabs.end() ? at : at + 1, itemID);
  g.setActive(itemID);
}

}  // namespace

// Puts a split in the place of the group `beside`, holding that group and the new one at half the
// space each. `beside` must not point into the layout, which is moved from during the call, and
// the caller has to note the new group's id before handing the group over.
void Workspace::insertSplit(TabGroup newGroup, std::string_view beside, SplitDirection direction) {
  layout = std::move(layout)
               .replacingGroup(beside,
                               [&](const TabGroup& existing) {
                                 std::vector<PaneNode> children;
                                 // isAfter decides the order of the children: the existing group
                                 // comes first when the new one goes after it, and second
                                 // otherwise.
                                 children.emplace_back(isAfter(direction) ? existing : newGroup);
                                 children.emplace_back(isAfter(direction) ? newGroup : existing);
                                 return PaneNode(PaneSplit(VeskID::make("s"), axis(direction), std::move(children),
                                                           std::vector<double>{0.5, 0.5}));
                               })
               .flattened();
}

std::string Workspace::addItem(Item newItem, const ItemPlacement& placement) {
  // A layout without any group (only from a damaged file) gets one first.
  if (!focused()) normalize();
  // A copy of the id, because a split below rebuilds the layout and the group it came from.
  std::string target = placement.group && group(*placement.group) ? *placement.group : focused()->id;
  // The id and the preview flag are read before the item is moved into the list.
  std::string itemID = newItem.id;
  bool preview = newItem.isPreview;
  items.push_back(std::move(newItem));

  // An empty target takes the tab itself even when a split was asked for, since splitting would
  // leave an empty half. In a split the new tab stands alone, so no preview is replaced.
  if (placement.split && !group(target)->tabs.empty()) {
    TabGroup beside(VeskID::make("g"), {itemID});
    std::string besideID = beside.id;
    insertSplit(std::move(beside), target, *placement.split);
    setFocusedGroup(besideID);
    return besideID;
  }

  TabGroup& g = *mutableGroup(target);
  if (preview) {
    // The group's first other preview tab gives its place to the new one.
    std::optional<std::string> replaced;
    // The new item is already in `items` but not yet in the tabs. Only this group is searched, so
    // a preview in another group stays.
    for (const auto& tab : g.tabs) {
      const Item* shown = item(tab);
      if (shown && shown->isPreview && tab != itemID) {
        replaced = tab;
        break;
      }
    }
    if (replaced) {
      // An active preview hands over its position: [a, P, b] becomes [a, x, b]. This bypasses
      // g.remove, so further copies of the old id and its mru entry are cleared by hand.
      if (g.active() == *replaced) {
        auto at = std::find(g.tabs.begin(), g.tabs.end(), *replaced);
        *at = itemID;
        g.tabs.erase(std::remove(at + 1, g.tabs.end(), *replaced), g.tabs.end());
        std::erase(g.mru, *replaced);
        g.setActive(itemID);
      } else {
        // A preview in the background is taken out and the new tab goes next to the active one:
        // [P, a, b] with b active becomes [a, b, x].
        g.remove(*replaced);
        insertAfterActive(g, itemID);
      }
      // Without this the replaced item would stay in `items` with no tab showing it. It is not
      // added to the closed list.
      std::erase_if(items, [&](const Item& i) { return i.id == *replaced; });
      setFocusedGroup(target);
      return target;
    }
  }
  insertAfterActive(g, itemID);
  setFocusedGroup(target);
  return target;
}

Workspace::OpenResult Workspace::openFile(std::string_view path, const FileOpening& opening) {
  if (!opening.split) {
    // Only `items` is searched, so a peek at the same file does not count as an open tab.
    if (const Item* existing = fileItem(path)) {
      std::string existingID = existing->id;
      // The location is overwritten even when the opening names none, which clears the earlier
      // line and column.
      setFileLocation(existingID, opening.line, opening.col);
      // Works one way only: opening as a preview never turns a pinned tab back into one.
      if (!opening.preview) pin(existingID);
      activate(existingID);
      return OpenResult::revealedExisting(existingID);
    }
  }
  Item opened{VeskID::make("i"), FileSpec{.path = std::string(path), .line = opening.line, .col = opening.col},
              opening.split ? false : opening.preview};
  std::string openedID = opened.id;
  addItem(std::move(opened), {.group = std::nullopt, .split = opening.split});
  return OpenResult::opened(openedID);
}

std::string Workspace::openDiff(const DiffSpec& spec, bool preview) {
  if (const Item* existing = diffItem(spec)) {
    std::string existingID = existing->id;
    if (!preview) pin(existingID);
    activate(existingID);
    return existingID;
  }
  Item opened{VeskID::make("i"), spec, preview};
  std::string openedID = opened.id;
  addItem(std::move(opened));
  return openedID;
}

void Workspace::setFileLocation(std::string_view itemID, std::optional<std::int64_t> line,
                                std::optional<std::int64_t> col) {
  Item* i = mutableItem(itemID);
  if (!i) return;
  if (FileSpec* f = i->content.file()) {
    f->line = line;
    f->col = col;
  }
}

void Workspace::pin(std::string_view itemID) {
  if (Item* i = mutableItem(itemID)) i->isPreview = false;
}

void Workspace::activate(std::string_view itemID) {
  auto* g = const_cast<TabGroup*>(groupContaining(itemID));
  // An item that no group holds changes nothing, not even the focus.
  if (!g) return;
  g->setActive(std::string(itemID));
  setFocusedGroup(g->id);
}

// The peek.

bool Workspace::isPeekHeld() const { return peek && heldPeek && *heldPeek == peek->id; }

void Workspace::keepHeldPeek() {
  // heldPeek may still carry the id of an earlier peek; it counts only while it equals the current
  // peek's id.
  if (!isPeekHeld()) return;
  Item held = std::move(*peek);
  // Both are cleared before the item is added, so that it is never a tab and the peek at once.
  // With the preview flag off it also replaces no preview tab.
  peek.reset();
  heldPeek.reset();
  held.isPreview = false;
  addItem(std::move(held));
}

Workspace::PeekResult Workspace::setPeek(Item shown) {
  // Must come first: a held peek becomes a tab here, so whatever is still in `peek` afterwards was
  // unheld and is reported as replaced.
  keepHeldPeek();
  std::optional<std::string> replaced;
  if (peek) replaced = peek->id;
  std::string shownID = shown.id;
  peek = std::move(shown);
  return PeekResult::peeking(std::move(shownID), std::move(replaced));
}

Workspace::PeekResult Workspace::peekFile(std::string_view path, const FilePeek& peeking) {
  if (isPeekHeld()) {
    // A held peek already on this file is answered as it stands; going on would turn it into a tab
    // and peek at the same file again.
    if (const FileSpec* f = peek->content.file(); f && f->path == path) return PeekResult::peeking(peek->id);
  }
  if (peeking.revealExisting) {
    if (const Item* existing = fileItem(path)) {
      std::string existingID = existing->id;
      setFileLocation(existingID, peeking.line, peeking.col);
      activate(existingID);
      // After the reveal, so that a held peek lands right after the revealed tab.
      keepHeldPeek();
      // After keepHeldPeek only an unheld peek can remain, and it is dropped without being
      // reported.
      peek.reset();
      return PeekResult::revealedExisting(existingID);
    }
  }
  return setPeek(Item{VeskID::make("i"), FileSpec{.path = std::string(path), .line = peeking.line, .col = peeking.col},
                      false});
}

Workspace::PeekResult Workspace::peekWeb(std::string_view url) {
  return setPeek(Item{VeskID::make("i"), WebSpec{.url = std::string(url)}, false});
}

Workspace::PeekResult Workspace::peekPanel(Item panel) { return setPeek(std::move(panel)); }

std::string Workspace::peekDiff(const DiffSpec& spec) {
  // Without this the assignment below would overwrite a held peek and lose it.
  keepHeldPeek();
  Item shown{VeskID::make("i"), spec, false};
  std::string shownID = shown.id;
  peek = std::move(shown);
  return shownID;
}

std::optional<std::string> Workspace::promotePeek(std::optional<SplitDirection> split) {
  if (!peek) return std::nullopt;
  Item promoted = std::move(*peek);
  // Unlike keepHeldPeek this works whether or not the peek is held, and both fields are emptied
  // before addItem runs.
  peek.reset();
  heldPeek.reset();
  promoted.isPreview = false;
  std::string promotedID = promoted.id;
  addItem(std::move(promoted), {.group = std::nullopt, .split = split});
  return promotedID;
}

std::optional<std::string> Workspace::dismissPeek() {
  keepHeldPeek();
  // A held peek has just become a tab, so `peek` is empty and nothing is answered.
  if (!peek) return std::nullopt;
  std::string dropped = peek->id;
  peek.reset();
  return dropped;
}

std::optional<std::string> Workspace::closePeek() {
  // Clearing the hold, with no call to keepHeldPeek, is what lets a held peek be dropped instead
  // of becoming a tab.
  heldPeek.reset();
  if (!peek) return std::nullopt;
  std::string dropped = peek->id;
  peek.reset();
  return dropped;
}

// Moved files and changed items.

namespace {

// Whether the file path is `from` or lies below it; then it becomes the new path.
bool retarget(std::string& path, std::string_view from, std::string_view to) {
  if (path == from) {
    path = to;
    return true;
  }
  // Moving "/a/b" to "/x" turns "/a/b/c" into "/x/c", while "/a/bc" stays because a slash must
  // follow the prefix. The size test keeps that index in range.
  if (path.size() > from.size() && path.starts_with(from) && path[from.size()] == '/') {
    path = std::string(to) + path.substr(from.size());
    return true;
  }
  return false;
}

}  // namespace

std::vector<std::string> Workspace::retargetFiles(std::string_view oldPath, std::string_view newPath) {
  // Either may point into a path changed below.
  const std::string from(oldPath), to(newPath);
  std::vector<std::string> changed;
  for (auto& i : items) {
    // retarget both tests and rewrites the path, so an id is recorded exactly when its item
    // changed.
    if (FileSpec* f = i.content.file(); f && retarget(f->path, from, to)) changed.push_back(i.id);
  }
  if (peek) {
    if (FileSpec* f = peek->content.file(); f && retarget(f->path, from, to)) changed.push_back(peek->id);
  }
  return changed;
}

void Workspace::updateItem(std::string_view itemID, const std::function<void(Item&)>& change) {
  // `change` gets a reference into `items`, so it must not add or remove items, and it should keep
  // the id, by which the groups find the item. The peek is not reached.
  if (Item* i = mutableItem(itemID)) change(*i);
}

}  // namespace vesk
