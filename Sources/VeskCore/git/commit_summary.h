// One commit as the history lists it, and the two contents of one file for a
// side-by-side view. Plain values; any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace vesk {

struct CommitSummary {
  std::string root;                    // the repository root it was read from
  std::string oid;                     // full id (%H)
  std::string shortOID;                // abbreviated id as git prints it (%h)
  std::string subject;                 // first line of the message (%s)
  std::string author;                  // author name (%an)
  std::chrono::sys_seconds date{};     // committer time (%ct)
  std::vector<std::string> parents{};  // full ids, in git's order (%P)

  std::string id() const { return root + "@" + oid; }
  bool isMerge() const { return parents.size() > 1; }
  bool operator==(const CommitSummary&) const = default;
};

// A file's two versions; either may be absent (a file added or deleted).
struct FileVersions {
  std::optional<std::string> old;
  std::optional<std::string> new_;  // "new", a keyword in C++

  bool operator==(const FileVersions&) const = default;
};

}  // namespace vesk
