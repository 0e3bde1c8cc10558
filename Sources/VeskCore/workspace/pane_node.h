// The layout tree of a workspace: leaves are tab groups (a pane showing one
// of its tabs), inner nodes are splits that share their extent among their
// children along one axis. Every tree operation returns a new tree and makes
// no identifiers; callers make the ids of new groups and splits. Plain
// values; any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "VeskCore/core/json_value.h"
#include "VeskCore/workspace/split_direction.h"

namespace vesk {

// Stored as its case name. Right and left divide along the horizontal axis,
// down and up along the vertical one.
enum class SplitAxis { horizontal, vertical };

std::string_view rawValue(SplitAxis axis);
// "horizontal" or "vertical" exactly; nothing for any other text.
std::optional<SplitAxis> splitAxis(std::string_view raw);

SplitAxis axis(SplitDirection direction);
// Whether a new pane follows the existing one among a split's children (right, down).
bool isAfter(SplitDirection direction);

// One pane with its tabs. Assigning the active tab moves it to the front of
// `mru`; building a group or reading one does not.
class TabGroup {
 public:
  std::string id;                // "g-" and six symbols when made by the workspace
  std::vector<std::string> tabs;  // item ids, first to last
  std::vector<std::string> mru;   // item ids, most recently active first

  TabGroup() = default;
  // With `active` given: that id, and `mru` [it] (not checked against tabs).
  // Without: the first tab and [it], or nothing and [] when there are no tabs.
  TabGroup(std::string id, std::vector<std::string> tabs, std::optional<std::string> active = std::nullopt);
  // The four fields exactly as given, as read from a file.
  static TabGroup stored(std::string id, std::vector<std::string> tabs, std::optional<std::string> active,
                         std::vector<std::string> mru);

  const std::optional<std::string>& active() const { return active_; }
  // An id leaves every place in `mru` and goes to its front; absent only clears `active`.
  void setActive(std::optional<std::string> active);

  // Takes every occurrence of the id out of `tabs` and `mru`; when it was
  // active, the first of `mru` still among the tabs becomes active, else the
  // first tab, else none.
  void remove(std::string_view itemID);
  bool holds(std::string_view itemID) const;

  bool operator==(const TabGroup&) const = default;
  std::size_t hash() const;
  // {"id", "tabs", "active" (when present), "mru"}.
  JSONValue jsonValue() const;
  static tl::expected<TabGroup, JSONError> fromJSON(const JSONValue& value);

 private:
  std::optional<std::string> active_;
};

struct PaneNode;

struct PaneSplit {
  std::string id;  // "s-" and six symbols when made by the workspace
  SplitAxis axis = SplitAxis::horizontal;
  std::vector<PaneNode> children;  // left to right, or top to bottom
  std::vector<double> ratios;      // each child's share, in order; not checked against children

  PaneSplit() = default;
  // Without ratios every child gets 1/n.
  PaneSplit(std::string id, SplitAxis axis, std::vector<PaneNode> children,
            std::optional<std::vector<double>> ratios = std::nullopt);

  bool operator==(const PaneSplit&) const;
  std::size_t hash() const;
  // {"id", "axis", "children", "ratios"}; the ratios in equal shares when
  // one is not finite (JSON has no NaN or infinity).
  JSONValue jsonValue() const;
  static tl::expected<PaneSplit, JSONError> fromJSON(const JSONValue& value);
};

// A tab group or a split. A node owns its children outright: a copy is a deep copy.
struct PaneNode {
  std::variant<TabGroup, PaneSplit> value;

  PaneNode() = default;
  PaneNode(TabGroup group) : value(std::move(group)) {}
  PaneNode(PaneSplit split) : value(std::move(split)) {}

  const TabGroup* group() const { return std::get_if<TabGroup>(&value); }
  TabGroup* group() { return std::get_if<TabGroup>(&value); }
  const PaneSplit* split() const { return std::get_if<PaneSplit>(&value); }
  PaneSplit* split() { return std::get_if<PaneSplit>(&value); }

  // Every tab group, depth first, children in order (reading order). The
  // pointers hold until the tree changes.
  std::vector<const TabGroup*> groups() const;

  using GroupEdit = std::function<void(TabGroup&)>;
  using SplitEdit = std::function<void(PaneSplit&)>;
  using GroupReplacement = std::function<PaneNode(const TabGroup&)>;

  // Every group of that id edited; nothing flattened or pruned.
  PaneNode mapGroup(std::string_view groupID, const GroupEdit& edit) const&;
  PaneNode mapGroup(std::string_view groupID, const GroupEdit& edit) &&;
  // That group replaced by the node `make` builds from it, and every split
  // flattened, deepest first.
  PaneNode replacingGroup(std::string_view groupID, const GroupReplacement& make) const&;
  PaneNode replacingGroup(std::string_view groupID, const GroupReplacement& make) &&;
  // Splits of this split's own axis directly beneath it merged into it, their
  // ratios multiplied in; one level only, no rescaling. Children without a
  // ratio (and ratios without a child) are dropped.
  PaneNode flattened() const&;
  PaneNode flattened() &&;
  // Without empty groups: a split left with no child is gone, with one child
  // gives way to it, with more keeps them with ratios rescaled to sum 1
  // (equal shares when the kept ratios do not sum above 0) and is flattened.
  // Nothing when nothing is left.
  std::optional<PaneNode> pruned() const&;
  std::optional<PaneNode> pruned() &&;
  // The split of that id edited (its children are not visited); nothing flattened or pruned.
  PaneNode mapSplit(std::string_view splitID, const SplitEdit& edit) const&;
  PaneNode mapSplit(std::string_view splitID, const SplitEdit& edit) &&;

  bool operator==(const PaneNode&) const = default;
  // The case number (0 group, 1 split), then the payload.
  std::size_t hash() const;
  // {"group": {"_0": {...}}} or {"split": {"_0": {...}}}.
  JSONValue jsonValue() const;
  // Fails for an object without exactly one of "group" and "split", and for
  // any group or split that does not read.
  static tl::expected<PaneNode, JSONError> fromJSON(const JSONValue& value);
};

}  // namespace vesk

template <>
struct std::hash<vesk::PaneNode> {
  std::size_t operator()(const vesk::PaneNode& node) const { return node.hash(); }
};
