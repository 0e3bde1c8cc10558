/*
 * Edits, measures and serializes a layout tree by recursion from a node down to its tab groups.
 * The const& operations work on a copy and leave the original alone, while the && ones change the
 * node in place and move it out. Children and ratios are parallel lists matched by index; their
 * lengths may differ, and flattening and pruning cut both to the shorter. Replacing a group and
 * pruning also flatten, whereas the map operations keep whatever shape the edit leaves. Reading
 * and writing JSON alternate between nodes and splits, level by level.
 */
#include "VeskCore/workspace/pane_node.h"

#include <algorithm>
#include <cmath>

#include "VeskCore/core/json_object_reader.h"
#include "VeskCore/core/value_hasher.h"
#include "VeskCore/workspace/finite_numbers.h"
#include "VeskCore/workspace/json_members.h"

namespace vesk {

// These spellings must stay the ones splitAxis accepts, because PaneSplit writes its axis with
// this and reads it back with that.
std::string_view rawValue(SplitAxis axis) { return axis == SplitAxis::horizontal ? "horizontal" : "vertical"; }

std::optional<SplitAxis> splitAxis(std::string_view raw) {
  if (raw == "horizontal") return SplitAxis::horizontal;
  if (raw == "vertical") return SplitAxis::vertical;
  return std::nullopt;
}

SplitAxis axis(SplitDirection direction) {
  return direction == SplitDirection::right || direction == SplitDirection::left ? SplitAxis::horizontal
                                                                                 : SplitAxis::vertical;
}

bool isAfter(SplitDirection direction) {
  return direction == SplitDirection::right || direction == SplitDirection::down;
}

// Tab groups.

TabGroup::TabGroup(std::string groupID, std::vector<std::string> groupTabs, std::optional<std::string> active)
    : id(std::move(groupID)), tabs(std::move(groupTabs)) {
  // Tabs {a, b} without an active id give active a and mru {a}; b enters mru only once it is
  // activated.
  if (!active && !tabs.empty()) active = tabs.front();
  // Copied into mru before the next line moves the id away.
  if (active) mru.push_back(*active);
  active_ = std::move(active);
}

TabGroup TabGroup::stored(std::string id, std::vector<std::string> tabs, std::optional<std::string> active,
                          std::vector<std::string> mru) {
  // Starts from an empty group because the other constructor would fill in an active tab and mru
  // of its own.
  TabGroup g;
  g.id = std::move(id);
  g.tabs = std::move(tabs);
  g.active_ = std::move(active);
  g.mru = std::move(mru);
  return g;
}

void TabGroup::setActive(std::optional<std::string> active) {
  if (active) {
    // Erasing first keeps the id from appearing twice: activating c in {a, b, c} gives {c, a, b}.
    // The parameter is a copy, so it stays valid even if the id came from mru itself.
    std::erase(mru, *active);
    mru.insert(mru.begin(), *active);
  }
  active_ = std::move(active);
}

bool TabGroup::holds(std::string_view itemID) const {
  return std::find(tabs.begin(), tabs.end(), itemID) != tabs.end();
}

// The id must not view a string inside tabs or mru, since erasing moves and destroys those strings
// while it is still needed.
void TabGroup::remove(std::string_view itemID) {
  std::erase(tabs, itemID);
  std::erase(mru, itemID);
  if (active_ != itemID) return;
  std::optional<std::string> next;
  // mru may name ids that are no longer tabs, so each is checked. With tabs {a, b, c}, mru {c, x,
  // a} and c active, removing c skips x and activates a.
  for (const auto& recent : mru) {
    if (holds(recent)) {
      next = recent;
      break;
    }
  }
  if (!next && !tabs.empty()) next = tabs.front();
  // Also moves the chosen id to the front of mru, so {x, a} becomes {a, x} in that case.
  setActive(std::move(next));
}

std::size_t TabGroup::hash() const {
  ValueHasher h;
  h.add(id);
  h.add(tabs);
  h.add(active_);
  h.add(mru);
  return h.value();
}

JSONValue TabGroup::jsonValue() const {
  JSONValue::Object o = json_members::object({
      {"id", JSONValue(id)},
      {"tabs", json_members::strings(tabs)},
      {"mru", json_members::strings(mru)},
  });
  json_members::put(o, "active", active_);
  return JSONValue(std::move(o));
}

tl::expected<TabGroup, JSONError> TabGroup::fromJSON(const JSONValue& value) {
  JSONObjectReader r(value);
  TabGroup g;
  // Fields are filled directly, so a missing active id stays absent and is not replaced by the
  // first tab.
  g.id = r.string("id");
  g.tabs = r.strings("tabs");
  g.active_ = r.optionalString("active");
  g.mru = r.strings("mru");
  return r.finish(std::move(g));
}

// Splits.

PaneSplit::PaneSplit(std::string splitID, SplitAxis splitAxis, std::vector<PaneNode> splitChildren,
                     std::optional<std::vector<double>> splitRatios)
    : id(std::move(splitID)), axis(splitAxis), children(std::move(splitChildren)) {
  if (splitRatios) {
    ratios = std::move(*splitRatios);
  } else {
    // Counts the member, as the parameter has already been moved from. Four children get 0.25
    // each; with no children nothing is stored, so the division does not matter.
    ratios.assign(children.size(), 1.0 / static_cast<double>(children.size()));
  }
}

// Ratios are compared exactly, so a tiny rounding difference makes two splits unequal, and a NaN
// ratio makes a split unequal even to itself.
bool PaneSplit::operator==(const PaneSplit& other) const {
  return id == other.id && axis == other.axis && children == other.children && ratios == other.ratios;
}

std::size_t PaneSplit::hash() const {
  ValueHasher h;
  h.add(id);
  h.add(rawValue(axis));
  h.add(children);
  h.add(ratios);
  return h.value();
}

JSONValue PaneSplit::jsonValue() const {
  JSONValue::Array nodes;
  nodes.reserve(children.size());
  for (const auto& child : children) nodes.push_back(child.jsonValue());
  JSONValue::Array shares;
  shares.reserve(ratios.size());
  for (double r : finite_numbers::shares(ratios)) shares.push_back(JSONValue::fromDouble(r));
  return JSONValue(json_members::object({
      {"id", JSONValue(id)},
      {"axis", JSONValue(rawValue(axis))},
      {"children", JSONValue(std::move(nodes))},
      {"ratios", JSONValue(std::move(shares))},
  }));
}

tl::expected<PaneSplit, JSONError> PaneSplit::fromJSON(const JSONValue& value) {
  JSONObjectReader r(value);
  PaneSplit s;
  s.id = r.string("id");
  std::string axisText = r.string("axis");
  if (auto a = splitAxis(axisText)) {
    s.axis = *a;
  } else if (r.ok()) {
    r.fail(JSONError{JSONError::Kind::dataCorrupted, "Cannot initialize SplitAxis from invalid String value " + axisText});
  }
  // Children are read in order and the loop stops at the first one that fails.
  if (const auto* nodes = r.array("children")) {
    s.children.reserve(nodes->size());
    for (const auto& node : *nodes) {
      auto child = r.take(PaneNode::fromJSON(node));
      if (!child) break;
      s.children.push_back(std::move(*child));
    }
  }
  // The number of ratios is not compared with the number of children here.
  s.ratios = r.numbers("ratios");
  return r.finish(std::move(s));
}

// Tree operations, done in place on a tree the caller owns.

namespace {

// Collects addresses inside the tree, so it must be given the caller's own node and not a
// temporary copy.
void collectGroups(const PaneNode& node, std::vector<const TabGroup*>& out) {
  if (const auto* g = node.group()) {
    out.push_back(g);
    return;
  }
  for (const auto& child : node.split()->children) collectGroups(child, out);
}

void mapGroupIn(PaneNode& node, std::string_view groupID, const PaneNode::GroupEdit& edit) {
  if (auto* g = node.group()) {
    // The walk goes on through the siblings after a match, so every group sharing the id is
    // edited.
    if (g->id == groupID) edit(*g);
    return;
  }
  for (auto& child : node.split()->children) mapGroupIn(child, groupID, edit);
}

void mapSplitIn(PaneNode& node, std::string_view splitID, const PaneNode::SplitEdit& edit) {
  auto* s = node.split();
  if (!s) return;
  // A match ends the descent, so a split of the same id nested below it is not edited; splits
  // elsewhere in the tree still are.
  if (s->id == splitID) {
    edit(*s);
    return;
  }
  for (auto& child : s->children) mapSplitIn(child, splitID, edit);
}

// Ratios {0.5, 0.5} whose second child is a split on the same axis with {0.25, 0.75} become {0.5,
// 0.125, 0.375}. The inner split's id disappears and the outer one stays.
void flattenIn(PaneNode& node) {
  auto* s = node.split();
  if (!s) return;
  std::size_t count = std::min(s->children.size(), s->ratios.size());
  std::vector<PaneNode> children;
  std::vector<double> ratios;
  children.reserve(count);
  ratios.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    PaneNode& child = s->children[i];
    double ratio = s->ratios[i];
    auto* inner = child.split();
    if (inner && inner->axis == s->axis) {
      std::size_t innerCount = std::min(inner->children.size(), inner->ratios.size());
      for (std::size_t j = 0; j < innerCount; ++j) {
        // Moved into a separate list, because inner still lives inside the old children until the
        // loop is done.
        children.push_back(std::move(inner->children[j]));
        ratios.push_back(ratio * inner->ratios[j]);
      }
    } else {
      children.push_back(std::move(child));
      ratios.push_back(ratio);
    }
  }
  s->children = std::move(children);
  s->ratios = std::move(ratios);
}

void replaceGroupIn(PaneNode& node, std::string_view groupID, const PaneNode::GroupReplacement& make) {
  if (const auto* g = node.group()) {
    if (g->id == groupID) {
      // make receives a reference to the group held in node, so its result must be complete before
      // the assignment destroys that group.
      PaneNode replacement = make(*g);
      node = std::move(replacement);
    }
    // The replacement is not searched, so it may contain the old group under the same id without
    // being replaced again.
    return;
  }
  for (auto& child : node.split()->children) replaceGroupIn(child, groupID, make);
  // Runs after the children are done, so a split just put in a leaf's place merges into this one
  // when the axes agree. It happens on the way up at every split, even if no group matched.
  flattenIn(node);
}

// Works from the leaves up, consuming the node it is given; a split is judged only by the children
// that survived their own pruning.
std::optional<PaneNode> prune(PaneNode&& node) {
  if (const auto* g = node.group()) {
    if (g->tabs.empty()) return std::nullopt;
    return std::move(node);
  }
  auto& s = *node.split();
  std::size_t count = std::min(s.children.size(), s.ratios.size());
  std::vector<PaneNode> kept;
  std::vector<double> ratios;
  for (std::size_t i = 0; i < count; ++i) {
    if (auto child = prune(std::move(s.children[i]))) {
      kept.push_back(std::move(*child));
      ratios.push_back(s.ratios[i]);
    }
  }
  if (kept.empty()) return std::nullopt;
  // The survivor takes the split's place and, in the parent, the split's ratio; its own ratio and
  // the split's id are dropped.
  if (kept.size() == 1) return std::move(kept.front());
  double sum = 0;
  for (double r : ratios) sum += r;
  // Shares that do not add up to a positive total give no proportion to keep.
  if (sum > 0 && std::isfinite(sum)) {
    for (double& r : ratios) r /= sum;
  } else {
    std::fill(ratios.begin(), ratios.end(), 1.0 / static_cast<double>(ratios.size()));
  }
  PaneNode rebuilt(PaneSplit(std::move(s.id), s.axis, std::move(kept), std::move(ratios)));
  // Pruning can bring equal axes together: when a vertical split between two horizontal ones loses
  // all but its horizontal child, that child lands directly under the outer split.
  flattenIn(rebuilt);
  return rebuilt;
}

}  // namespace

std::vector<const TabGroup*> PaneNode::groups() const {
  std::vector<const TabGroup*> out;
  collectGroups(*this, out);
  return out;
}

PaneNode PaneNode::mapGroup(std::string_view groupID, const GroupEdit& edit) const& {
  // The copy is a temporary, so this call picks the && overload and does not recurse into itself.
  return PaneNode(*this).mapGroup(groupID, edit);
}

PaneNode PaneNode::mapGroup(std::string_view groupID, const GroupEdit& edit) && {
  mapGroupIn(*this, groupID, edit);
  // *this is an lvalue even here, so without the move the whole tree would be copied on return.
  return std::move(*this);
}

PaneNode PaneNode::replacingGroup(std::string_view groupID, const GroupReplacement& make) const& {
  return PaneNode(*this).replacingGroup(groupID, make);
}

PaneNode PaneNode::replacingGroup(std::string_view groupID, const GroupReplacement& make) && {
  replaceGroupIn(*this, groupID, make);
  return std::move(*this);
}

PaneNode PaneNode::flattened() const& { return PaneNode(*this).flattened(); }

PaneNode PaneNode::flattened() && {
  flattenIn(*this);
  return std::move(*this);
}

// The copy is what prune empties out; the original tree keeps its groups.
std::optional<PaneNode> PaneNode::pruned() const& { return prune(PaneNode(*this)); }

std::optional<PaneNode> PaneNode::pruned() && { return prune(std::move(*this)); }

PaneNode PaneNode::mapSplit(std::string_view splitID, const SplitEdit& edit) const& {
  return PaneNode(*this).mapSplit(splitID, edit);
}

PaneNode PaneNode::mapSplit(std::string_view splitID, const SplitEdit& edit) && {
  mapSplitIn(*this, splitID, edit);
  return std::move(*this);
}

std::size_t PaneNode::hash() const {
  ValueHasher h;
  h.add(static_cast<std::int64_t>(value.index()));
  // Visits the alternative in use, which for a split hashes its children and so reaches the whole
  // subtree.
  std::visit([&](const auto& payload) { h.add(payload); }, value);
  return h.value();
}

JSONValue PaneNode::jsonValue() const {
  const char* key = group() ? "group" : "split";
  JSONValue payload = group() ? group()->jsonValue() : split()->jsonValue();
  // Built member by member: braces would copy the payload twice over.
  JSONValue::Object inner;
  inner.emplace("_0", std::move(payload));
  JSONValue::Object outer;
  outer.emplace(key, std::move(inner));
  return JSONValue(std::move(outer));
}

tl::expected<PaneNode, JSONError> PaneNode::fromJSON(const JSONValue& value) {
  if (value.kind() != JSONValue::Kind::object) {
    return tl::unexpected(JSONError{JSONError::Kind::dataCorrupted, "Expected to decode a dictionary"});
  }
  const JSONValue* group = value["group"];
  const JSONValue* split = value["split"];
  // Equal results mean both keys are present or both absent, and either is refused. After this, a
  // null group implies a split, which the dereference below relies on.
  if ((group != nullptr) == (split != nullptr)) {
    return tl::unexpected(JSONError{JSONError::Kind::dataCorrupted, "Invalid number of keys found, expected one."});
  }
  const char* key = group ? "group" : "split";
  const JSONValue& body = group ? *group : *split;
  if (body.kind() != JSONValue::Kind::object) return tl::unexpected(jsonWrongKind(key, "a dictionary"));
  const JSONValue* payload = body["_0"];
  if (!payload) return tl::unexpected(jsonKeyNotFound("_0"));
  if (group) {
    auto g = TabGroup::fromJSON(*payload);
    if (!g) return tl::unexpected(std::move(g.error()));
    return PaneNode(std::move(*g));
  }
  // Reads child nodes through this same function, so an error deep in the tree comes back up as
  // the error of the whole read.
  auto s = PaneSplit::fromJSON(*payload);
  if (!s) return tl::unexpected(std::move(s.error()));
  return PaneNode(std::move(*s));
}

}  // namespace vesk
