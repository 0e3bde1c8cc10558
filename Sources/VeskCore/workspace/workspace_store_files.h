// The workspace store's two file forms: the index ("workspaces.json": the
// workspaces in order, the active one and the saved windows) and one layout
// file per workspace (its tabs, closed tabs, layout tree, focus and lists).
// Together they hold every field of a workspace but the peek. Plain values;
// any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "VeskCore/core/json_value.h"
#include "VeskCore/git/review_comment.h"
#include "VeskCore/workspace/pane_node.h"
#include "VeskCore/workspace/saved_item.h"
#include "VeskCore/workspace/start_entry.h"
#include "VeskCore/workspace/window_plan.h"
#include "VeskCore/workspace/workspace.h"

namespace vesk::WorkspaceStoreFiles {

// The version this build writes into every store file.
inline constexpr std::int64_t kFormatVersion = 1;

// How every store file is written: pretty, keys sorted, slashes as they are.
inline constexpr JSONWriteOptions kWriting{.pretty = true, .escapeSlashes = false};

struct IndexEntry {
  std::string id{};
  std::string name{};
  std::vector<std::string> folders{};
  std::optional<std::string> remote{};

  bool operator==(const IndexEntry&) const = default;
  // {"id", "name", "folders", "remote" when present}.
  JSONValue jsonValue() const;
  static tl::expected<IndexEntry, JSONError> fromJSON(const JSONValue& value);
};

struct Index {
  std::int64_t version = kFormatVersion;
  std::optional<std::string> activeID{};
  std::vector<IndexEntry> workspaces{};
  std::optional<std::vector<SavedWindow>> windows{};  // left out when absent

  bool operator==(const Index&) const = default;
  JSONValue jsonValue() const;
  // Needs an integer "version" (beyond 64 bits: as versionOf reads it) and a
  // "workspaces" array whose entries all read.
  static tl::expected<Index, JSONError> fromJSON(const JSONValue& value);
};

// The integer "version" of an index text; nothing when the text is no JSON
// object with one. A whole number beyond 64 bits reads as INT64_MAX (or
// INT64_MIN below), so a store from far ahead still counts as newer. Every
// other member is ignored.
std::optional<std::int64_t> versionOf(std::string_view indexText);

struct LayoutFile {
  std::vector<SavedItem> items{};
  PaneNode layout{};
  std::string focusedGroup{};
  std::vector<SavedItem> closed{};
  std::optional<std::vector<std::string>> expandedFolders{};
  std::optional<std::vector<std::string>> recentFiles{};
  std::optional<std::vector<std::string>> groupMRU{};
  std::optional<std::vector<ReviewComment>> review{};
  std::optional<std::vector<StartEntry>> starts{};
  std::optional<std::vector<std::string>> hiddenStartSuggestions{};
  std::optional<std::int64_t> version{};  // written as 1, never read

  // What the store writes for a workspace: its saved form (kept records back
  // in place), the three lists always, "review" only when not empty, starts
  // and hidden suggestions when present.
  static LayoutFile of(const Workspace& workspace);

  bool operator==(const LayoutFile&) const = default;
  JSONValue jsonValue() const;
  // Needs "items" and "closed" arrays (any element reads, as a kept record at
  // worst), "layout" and "focusedGroup"; optional members that are present
  // must read whole.
  static tl::expected<LayoutFile, JSONError> fromJSON(const JSONValue& value);
};

// A workspace as an index entry names it: one new empty group, focused.
Workspace fresh(const IndexEntry& entry);

// The file's layout, focus, items (readable ones; the rest kept with their
// places), lists, starts and hidden suggestions put into the workspace. The
// recent group order ends exactly as stored. A layout left without tabs
// keeps the id of the stored layout's first group.
void apply(Workspace& workspace, const LayoutFile& file);

}  // namespace vesk::WorkspaceStoreFiles
