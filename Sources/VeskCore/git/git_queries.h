// The small git questions the change model's operations share: a query's text
// or one line, which repository holds a file, files shown under the folder as
// the person named it, the files changed between revisions, a rename's old
// path and the parent a commit is diffed against. Each query runs git for at
// most its time limit (20 s by default) and blocks its caller; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VeskCore/git/change_model.h"

namespace vesk {

class RemoteServers;

namespace Git {

// What every query of the change model is given: git's time limit for each
// run, and where folders of a server mirror run (none: all here).
struct QueryOptions {
  double timeout = 20;  // seconds
  const RemoteServers* servers = nullptr;
};

// A folder as the caller named it, without trailing "/" ("/" itself stays),
// so that paths made from it have one "/" before each name.
std::string namedFolder(std::string_view folder);

// The top folder of the repository holding `folder`; nothing outside one.
std::optional<std::string> topFolder(const std::string& folder, const QueryOptions& options = {});

// git's output bytes; nothing when git did not run or exited with another status than 0.
std::optional<std::string> text(const std::vector<std::string>& arguments, const std::string& folder,
                                const QueryOptions& options = {});
// The same, trimmed of white space and line ends; nothing when that leaves nothing.
std::optional<std::string> line(const std::vector<std::string>& arguments, const std::string& folder,
                                const QueryOptions& options = {});

// `path` itself when an entry exists there, else its nearest existing parent; "/" at the top.
std::string nearestExistingFolder(const std::string& path);

// A file's repository root and its path inside it (the links of its folders
// resolved; a link itself stays the link, as git tracks it); nothing outside
// a repository.
struct Location {
  std::string root;
  std::string relative;
  bool operator==(const Location&) const = default;
};
std::optional<Location> locate(const std::string& path, const QueryOptions& options = {});
std::optional<std::string> repositoryRootOfFile(const std::string& path, const QueryOptions& options = {});

// The files with paths under the resolved `folder` rewritten under `folder` as
// given; the rest unchanged, the order kept.
std::vector<ChangedFile> seen(std::vector<ChangedFile> files, const std::string& folder);

// The files changed between `revisions` under `folder` (paths from the top of
// the repository at `root`); empty when git fails.
std::vector<ChangedFile> namesChanged(const std::vector<std::string>& revisions, const std::string& folder,
                                      const std::string& root, const QueryOptions& options = {});

// The path `relative` had before a rename between `revisions`; nothing when it was not renamed.
std::optional<std::string> renameSource(const std::string& relative, const std::vector<std::string>& revisions,
                                        const std::string& root, const QueryOptions& options = {});

// The first parent of a commit, or the empty tree for a root commit; nothing when git fails.
std::optional<std::string> parentForDiff(const std::string& oid, const std::string& root,
                                         const QueryOptions& options = {});

}  // namespace Git

}  // namespace vesk
