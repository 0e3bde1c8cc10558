// Small builders for workspace tests: items and groups with readable ids,
// JSON from text, and a workspace laid out exactly as a test needs.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "VeskCore/core/json_value.h"
#include "VeskCore/workspace/workspace.h"
#include "support/json_print.h"

namespace vesk::testing {

using Strings = std::vector<std::string>;

inline JSONValue json(std::string_view text) {
  auto value = JSONValue::decode(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : JSONValue();
}

inline std::string text(const JSONValue& value) { return *value.encode(); }

inline Item fileTab(std::string id, std::string path, bool preview = false) {
  return Item{std::move(id), FileSpec{.path = std::move(path)}, preview};
}

inline Item terminalTab(std::string id, std::string cwd = "/p") {
  return Item{std::move(id), TerminalSpec{.cwd = std::move(cwd)}, false};
}

// A group whose active tab and recent order are given as they stand.
inline TabGroup group(std::string id, Strings tabs, std::optional<std::string> active = std::nullopt,
                      std::optional<Strings> mru = std::nullopt) {
  if (!active && !tabs.empty()) active = tabs.front();
  Strings recent = mru ? *mru : (active ? Strings{*active} : Strings{});
  return TabGroup::stored(std::move(id), std::move(tabs), std::move(active), std::move(recent));
}

inline PaneNode split(std::string id, SplitAxis axis, std::vector<PaneNode> children, std::vector<double> ratios) {
  return PaneNode(PaneSplit(std::move(id), axis, std::move(children), std::move(ratios)));
}

// A workspace with this layout, one file item per tab id (path "/<id>"),
// the named group focused.
inline Workspace laidOut(PaneNode layout, std::string focused) {
  Workspace w("w-1", "Home", {});
  w.layout = std::move(layout);
  for (const TabGroup* g : w.layout.groups()) {
    for (const auto& tab : g->tabs) w.items.push_back(fileTab(tab, "/" + tab));
  }
  w.groupMRU.clear();
  w.setFocusedGroup(std::move(focused));
  return w;
}

inline Strings tabsOf(const Workspace& w, std::string_view groupID) {
  const TabGroup* g = w.group(groupID);
  return g ? g->tabs : Strings{};
}

inline Strings itemIDs(const std::vector<Item>& items) {
  Strings ids;
  for (const auto& i : items) ids.push_back(i.id);
  return ids;
}

}  // namespace vesk::testing
