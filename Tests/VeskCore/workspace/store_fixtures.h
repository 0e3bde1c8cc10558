// Builders for workspace store tests: workspaces whose every file path
// carries a tag (so a loaded workspace shows which save it came from), the
// store's files by name, and a record of a folder's files that shows whether
// anything was written.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <limits>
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

// A workspace holding numbers that JSON cannot write (NaN and the
// infinities) in every place a workspace keeps a number: a split's ratios, a
// review note's spot and times, a plugin panel's arguments and a record this
// build cannot read; and the workspace it reads back as once written: the
// split in equal shares, the spot without its bad coordinates, the times at
// the reference date, null in the opaque values.
struct NotFinite {
  Workspace written;
  Workspace read;
};

inline NotFinite notFinite(const std::string& id) {
  const JSONValue nan = JSONValue::fromDouble(std::numeric_limits<double>::quiet_NaN());
  const JSONValue inf = JSONValue::fromDouble(std::numeric_limits<double>::infinity());
  const JSONValue null;
  // An opaque object with two numbers in it.
  auto numbers = [](const JSONValue& a, const JSONValue& b) {
    return JSONValue::Object{{"zoom", a}, {"rect", JSONValue(JSONValue::Array{JSONValue::fromDouble(1.5), b})}};
  };
  auto panel = [&](const JSONValue& a, const JSONValue& b) {
    return Item{"i-p", PluginPanelSpec{.plugin = "p", .panel = "board", .title = std::nullopt, .args = numbers(a, b)},
                false};
  };
  auto kept = [&](const JSONValue& a, const JSONValue& b) {
    JSONValue::Object record{{"id", JSONValue("k")}, {"content", JSONValue(numbers(a, b))}};
    return std::vector<KeptItem>{{JSONValue(std::move(record)), "g-1", 1, false}};
  };
  auto laidOut = [&](Workspace& w, std::vector<double> ratios) {
    w.layout = split("s-1", SplitAxis::horizontal, {group("g-1", {"i-a"}), group("g-2", {"i-p"})}, std::move(ratios));
    w.groupMRU.clear();
    w.setFocusedGroup("g-1");
  };

  NotFinite c{Workspace(id, "numbers", {"/n"}), Workspace(id, "numbers", {"/n"})};
  c.written.items = {fileTab("i-a", "/n/a.ts"), panel(nan, inf)};
  laidOut(c.written, {std::numeric_limits<double>::quiet_NaN(), 0.25});
  const double infinity = std::numeric_limits<double>::infinity();
  c.written.review.push_back(ReviewComment::made(
      {.id = "c-1",
       .path = "/n/a.ts",
       .spot = ReviewSpot{.kind = ReviewSpot::Kind::region, .x = infinity, .y = 3, .width = -infinity},
       .text = "here",
       .created = SecondsSince2001{std::numeric_limits<double>::quiet_NaN()},
       .sent = SecondsSince2001{infinity}}));
  c.written.kept = kept(inf, nan);

  c.read.items = {fileTab("i-a", "/n/a.ts"), panel(null, null)};
  laidOut(c.read, {0.5, 0.5});
  c.read.review = c.written.review;
  c.read.review.front().spot = ReviewSpot{.kind = ReviewSpot::Kind::region, .y = 3};
  c.read.review.front().created = SecondsSince2001{0};
  c.read.review.front().sent = SecondsSince2001{0};
  c.read.kept = kept(null, null);
  return c;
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
