// Recent places: what the `recent` command offers to open again (a closed
// workspace, a folder or an editor workspace file), with its name, folders
// and last use. Plain values; any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace vesk {

// Moments of recent use. The distant past stands for "no time known".
using RecentTime = std::chrono::system_clock::time_point;
inline constexpr RecentTime kDistantPast = RecentTime::min();

struct RecentPlace {
  struct Kind {
    enum class Case { closed, folder, codeWorkspace };
    Case kind = Case::folder;
    std::string payload{};  // closed: the workspace id; else the absolute path

    static Kind closed(std::string workspaceID) { return {Case::closed, std::move(workspaceID)}; }
    static Kind folder(std::string path) { return {Case::folder, std::move(path)}; }
    static Kind codeWorkspace(std::string path) { return {Case::codeWorkspace, std::move(path)}; }
    bool operator==(const Kind&) const = default;
    std::size_t hash() const;
  };

  Kind kind{};
  std::string name{};
  std::vector<std::string> folders{};  // a closed workspace's, the folder itself, or none for a workspace file
  RecentTime lastUsed = kDistantPast;

  // "closed:" and the workspace id; the path for the other kinds.
  std::string id() const;
  // The path of a folder or workspace file; a closed workspace's first folder, or "".
  std::string path() const;

  bool operator==(const RecentPlace&) const = default;
  std::size_t hash() const;
};

}  // namespace vesk

template <>
struct std::hash<vesk::RecentPlace> {
  std::size_t operator()(const vesk::RecentPlace& place) const { return place.hash(); }
};
