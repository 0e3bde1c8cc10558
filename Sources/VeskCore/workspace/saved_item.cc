/*
 * Converts item records between JSON and a live workspace without losing those that cannot be read
 * as items. On reading, take splits the records into usable items and kept raw ones, notes where
 * the kept ones had their tabs and removes those tabs from the live layout. On writing, savedForm
 * joins both kinds again and puts the tabs back into a copy of the layout. The kept list is the
 * state the two share.
 */
#include "VeskCore/workspace/saved_item.h"

#include <algorithm>
#include <unordered_set>

#include "VeskCore/core/json_object_reader.h"
#include "VeskCore/core/value_hasher.h"
#include "VeskCore/workspace/finite_numbers.h"
#include "VeskCore/workspace/json_members.h"
#include "VeskCore/workspace/workspace.h"

namespace vesk {

JSONValue SavedItem::jsonValue() const {
  if (const Item* i = item()) return i->jsonValue();
  return finite_numbers::opaque(*raw());
}

SavedItem SavedItem::fromJSON(const JSONValue& value) {
  auto decoded = Item::fromJSON(value);
  // An item that decodes but has unknown content is also kept raw, so parts this code does not
  // understand are written back as they were read.
  if (!decoded || decoded->content.isUnknown()) return kept(value);
  return known(std::move(*decoded));
}

std::optional<std::string> KeptItem::id() const {
  const JSONValue* found = raw["id"];
  if (!found || !found->stringValue()) return std::nullopt;
  return *found->stringValue();
}

std::size_t KeptItem::hash() const {
  ValueHasher h;
  h.add(raw);
  h.add(group);
  h.add(index);
  h.add(closed);
  return h.value();
}

JSONValue KeptItem::jsonValue() const {
  JSONValue::Object o = json_members::object({{"raw", finite_numbers::opaque(raw)}, {"closed", JSONValue(closed)}});
  if (group) o.emplace("group", JSONValue(*group));
  if (index) o.emplace("index", JSONValue(*index));
  return JSONValue(std::move(o));
}

tl::expected<KeptItem, JSONError> KeptItem::fromJSON(const JSONValue& value) {
  JSONObjectReader r(value);
  KeptItem k;
  if (const JSONValue* raw = r.member("raw")) k.raw = *raw;
  k.group = r.optionalString("group");
  k.index = r.optionalInteger("index");
  k.closed = r.boolean("closed");
  return r.finish(std::move(k));
}

// Builds the form to write without changing the workspace. With tabs a, k, b where k is kept, the
// live layout holds a, b, and recorded index 1 puts k back between them.
Workspace::SavedForm Workspace::savedForm() const {
  SavedForm form;
  form.items.reserve(items.size());
  for (const auto& i : items) form.items.push_back(SavedItem::known(i));
  form.closed.reserve(closed.size());
  for (const auto& i : closed) form.closed.push_back(SavedItem::known(i));
  form.layout = layout;
  if (!kept) return form;

  std::vector<std::string> groupIDs;
  for (const TabGroup* g : layout.groups()) groupIDs.push_back(g->id);
  for (const KeptItem& k : *kept) {
    // Closed records have no tab, so the layout is not touched for them.
    if (k.closed) {
      form.closed.push_back(SavedItem::kept(k.raw));
      continue;
    }
    form.items.push_back(SavedItem::kept(k.raw));
    auto keptID = k.id();
    // A record without a string id cannot be named by a tab, so just the record is written.
    if (!keptID || groupIDs.empty()) continue;
    // The first group takes the tab when no group was recorded or the recorded one has since gone.
    const std::string* target = &groupIDs.front();
    if (k.group) {
      auto named = std::find(groupIDs.begin(), groupIDs.end(), *k.group);
      if (named != groupIDs.end()) target = &*named;
    }
    form.layout = std::move(form.layout).mapGroup(*target, [&](TabGroup& g) {
      // Keeps the id from appearing twice in the group.
      if (g.holds(*keptID)) return;
      auto count = static_cast<std::int64_t>(g.tabs.size());
      // A negative index, only from a damaged file, counts as the first place.
      std::int64_t at = k.index ? std::clamp<std::int64_t>(*k.index, 0, count) : count;
      g.tabs.insert(g.tabs.begin() + at, *keptID);
    });
  }
  return form;
}

// The layout must already be set as read, because the kept records' places are looked up in it
// before their tabs are removed.
void Workspace::take(const std::vector<SavedItem>& savedItems, const std::vector<SavedItem>& savedClosed) {
  items.clear();
  std::vector<KeptItem> keptRecords;
  for (const SavedItem& saved : savedItems) {
    if (const Item* i = saved.item()) {
      items.push_back(*i);
      continue;
    }
    KeptItem k{*saved.raw(), std::nullopt, std::nullopt, false};
    // The place its tab has in the layout as read, before any tab is removed.
    if (auto keptID = k.id()) {
      if (const TabGroup* g = groupContaining(*keptID)) {
        k.group = g->id;
        k.index = std::find(g->tabs.begin(), g->tabs.end(), *keptID) - g->tabs.begin();
      }
    }
    keptRecords.push_back(std::move(k));
  }
  closed.clear();
  for (const SavedItem& saved : savedClosed) {
    if (const Item* i = saved.item()) closed.push_back(*i);
  }
  for (const SavedItem& saved : savedClosed) {
    if (const JSONValue* raw = saved.raw()) keptRecords.push_back(KeptItem{*raw, std::nullopt, std::nullopt, true});
  }

  std::unordered_set<std::string> knownIDs;
  // Holds open items only, so a tab naming a closed item counts as stray and is removed as well.
  for (const auto& i : items) knownIDs.insert(i.id);
  bool anyKeptID = std::any_of(keptRecords.begin(), keptRecords.end(), [](const KeptItem& k) { return k.id(); });
  std::vector<std::string> groupIDs;
  bool strayTab = false;
  for (const TabGroup* g : layout.groups()) {
    // Ids are copied because the group pointers refer to the layout that is moved from below.
    groupIDs.push_back(g->id);
    for (const auto& tab : g->tabs) strayTab = strayTab || !knownIDs.contains(tab);
  }
  if (anyKeptID || strayTab) {
    for (const auto& groupID : groupIDs) {
      layout = std::move(layout).mapGroup(groupID, [&](TabGroup& g) {
        // Iterates over a copy, since remove changes the group's own list.
        std::vector<std::string> tabs = g.tabs;
        for (const auto& tab : tabs) {
          if (!knownIDs.contains(tab)) g.remove(tab);
        }
      });
    }
    normalize(focusedGroup_);
  }
  if (keptRecords.empty()) {
    // An absent list, not an empty one, marks that nothing is kept; savedForm returns early on it.
    kept.reset();
  } else {
    kept = std::move(keptRecords);
  }
}

}  // namespace vesk
