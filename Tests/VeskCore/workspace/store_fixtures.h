// Builders for workspace store tests: workspaces whose every file path
// carries a tag (so a loaded workspace shows which save it came from), the
// store's files by name, and a record of a folder's files that shows whether
// anything was written.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "VeskCore/workspace/workspace_store.h"
#include "support/temp_dir.h"
#include "workspace_fixtures.h"

namespace vesk::testing {

namespace fs = std::filesystem;

// A workspace of two groups side by side, six tabs, two closed tabs, lists,
// a review note and a start; every path holds `tag`.
inline Workspace tagged(const std::string& id, const std::string& tag) {
  Workspace w(id, "project " + tag, {"/work/" + id});
  std::string p = "/work/" + id + "/" + tag + "/";
  w.items = {fileTab("i-a", p + "a.ts"), fileTab("i-b", p + "b.md"), terminalTab("i-c", p),
             fileTab("i-d", p + "d.ts"), fileTab("i-e", p + "e.ts"), terminalTab("i-f", p)};
  w.layout = split(
      "s-1", SplitAxis::horizontal,
      {group("g-1", {"i-a", "i-b", "i-c"}, "i-b", Strings{"i-b", "i-a"}), group("g-2", {"i-d", "i-e", "i-f"}, "i-f")},
      {0.25, 0.75});
  w.groupMRU.clear();
  w.setFocusedGroup("g-2");
  w.setFocusedGroup("g-1");
  w.closed = {fileTab("i-x", p + "x.ts"), fileTab("i-y", p + "y.ts")};
  w.expandedFolders = {p + "src"};
  w.recentFiles = {p + "a.ts", p + "d.ts"};
  w.review.push_back(ReviewComment::made(
      {.id = "c-1", .path = p + "a.ts", .firstLine = 3, .text = "why " + tag, .created = SecondsSince2001{7.25e8}}));
  w.starts = std::vector<StartEntry>{{"s-9", "web", "npm run dev", p}};
  return w;
}

// The tag of every file path in the workspace; one tag when the layout file was whole.
inline std::set<std::string> tagsOf(const Workspace& w) {
  std::set<std::string> tags;
  auto add = [&](const Item& i) {
    if (auto path = i.filePath()) tags.insert(fs::path(*path).parent_path().filename().string());
  };
  for (const auto& i : w.items) add(i);
  for (const auto& i : w.closed) add(i);
  return tags;
}

inline WorkspaceStore::Snapshot snapshotOf(std::vector<Workspace> workspaces,
                                           std::optional<std::string> active = std::nullopt,
                                           std::vector<SavedWindow> windows = {}) {
  return {std::move(workspaces), std::move(active), std::move(windows)};
}

// The workspaces as JSON text, for readable failures.
inline std::string shown(const std::optional<WorkspaceStore::Snapshot>& snapshot) {
  if (!snapshot) return "<no snapshot>";
  JSONValue::Array all;
  for (const auto& w : snapshot->workspaces) all.push_back(w.jsonValue());
  return *JSONValue(std::move(all)).encode();
}

// Every entry under a folder: a file's bytes, and the identity and date a rewrite changes.
struct FileRecord {
  std::string bytes;
  ino_t inode = 0;
  std::int64_t modified = 0;
  bool operator==(const FileRecord&) const = default;
};
using Tree = std::map<std::string, FileRecord>;

inline Tree treeOf(const fs::path& folder) {
  Tree tree;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    // A folder's date changes with its entries, which are recorded themselves.
    FileRecord r{{}, st.st_ino, 0};
    if (S_ISREG(st.st_mode)) {
      r.bytes = test::readFile(it->path());
      r.modified = st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
    }
    tree[fs::relative(it->path(), folder).string()] = r;
  }
  return tree;
}

// The names of the entries that differ between two records of a folder.
inline Strings changed(const Tree& before, const Tree& after) {
  Strings names;
  for (const auto& [name, record] : after) {
    auto old = before.find(name);
    if (old == before.end() || !(old->second == record)) names.push_back(name);
  }
  for (const auto& [name, record] : before) {
    if (!after.contains(name)) names.push_back(name + " (removed)");
  }
  return names;
}

}  // namespace vesk::testing
