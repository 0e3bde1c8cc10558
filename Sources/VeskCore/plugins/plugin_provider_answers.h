// What a plugin's providers answer for its sidebar sections and status bar
// items, read into the values the app shows. The readers never fail: what
// isn't of the expected shape is left out, and a sidebar answer is bounded in
// depth and in rows, so a misbehaving program can't flood the window. Pure
// functions; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "VeskCore/core/json_value.h"
#include "VeskCore/plugins/plugin_manifest.h"

namespace vesk {

// One row of a sidebar section.
struct PluginTreeItem {
  std::string id;  // the parent's id, "/" and the row's own id (or position); unique in the answer
  std::string title;
  std::optional<std::string> detail;
  std::optional<std::string> symbol;
  std::optional<std::string> tooltip;
  std::optional<std::string> path;     // a file a click opens
  std::optional<std::string> command;  // a command of the plugin a click runs
  JSONValue::Object args;              // for the command and the menu entries
  std::vector<PluginTreeItem> children;
  std::optional<std::string> color;        // title and symbol: a colour name or "#rrggbb"
  std::optional<std::string> symbolColor;  // the symbol alone
  std::vector<PluginManifest::MenuItem> menu;
  bool operator==(const PluginTreeItem&) const = default;

  // Rows at this depth and below are dropped (the top level is depth 0).
  static constexpr std::size_t kDepthLimit = 12;
  // Entries of a row's "menu" list looked at.
  static constexpr std::size_t kMenuLimit = 20;

  // The rows of an answer: its "items" array, else the answer itself when it
  // is an array. At most `limit` rows in all, given depth first (a row before
  // its children, children before later siblings). Elements that aren't
  // objects with a string "title" are skipped and cost nothing.
  static std::vector<PluginTreeItem> list(const JSONValue& answer, std::size_t limit);
};

// What a status bar item shows.
struct PluginStatusContent {
  std::string text;
  std::optional<std::string> symbol;
  std::optional<std::string> tooltip;
  std::optional<std::string> command;
  JSONValue::Object args;
  bool operator==(const PluginStatusContent&) const = default;

  // An object answer with a string "text"; nothing for any other answer (a
  // missing text hides the item). Members of the wrong kind are ignored.
  static std::optional<PluginStatusContent> from(const JSONValue& answer);
};

}  // namespace vesk
