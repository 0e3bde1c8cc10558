// The small git questions the change model's operations share: a query's text
// or one line, which repository holds a file, files shown under the folder as
// the person named it, the files changed between revisions, a rename's old
// path and the parent a commit is diffed against. Each query runs git for at
// most its time limit (20 s by default) and blocks its caller; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "VeskCore/git/change_model.h"
#include "VeskCore/git/unanswered.h"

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

// A repository question's answer: something found, nothing (no repository
// there), or git couldn't answer, which is never taken for nothing.
template <typename T>
using Answer = tl::expected<std::optional<T>, Unanswered>;

// The top folder of the repository holding `folder`; nothing outside one.
std::optional<std::string> topFolder(const std::string& folder, const QueryOptions& options = {});
// The same, telling a folder outside any repository from a git that couldn't
// answer (one that found a repository it could not open, or failed).
Answer<std::string> rootOf(const std::string& folder, const QueryOptions& options = {});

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
// a repository. A folder of the path that is a link below the top of the
// repository the path names leads elsewhere: the file is then that
// repository's entry beside the link (as git sees it), never what the link
// reaches.
struct Location {
  std::string root;
  std::string relative;
  bool operator==(const Location&) const = default;
};
Answer<Location> locate(const std::string& path, const QueryOptions& options = {});
std::optional<std::string> repositoryRootOfFile(const std::string& path, const QueryOptions& options = {});

// The files with paths under the resolved `folder` rewritten under `folder` as
// given; the rest unchanged, the order kept.
std::vector<ChangedFile> seen(std::vector<ChangedFile> files, const std::string& folder);

// Whether a path in git's own output is one git takes inside a work tree:
// in git's forms, where a folder it lists whole ends in "/".
bool isListedPath(std::string_view path);

// The first path of the files (or of their old paths) that git itself
// refuses; nothing when every one passes isListedPath.
std::optional<std::string> refusedPathIn(const std::vector<ChangedFile>& files);

// The files changed between `revisions` under `folder` (paths from the top of
// the repository at `root`); empty when git fails; why, when git couldn't
// answer or listed a path git refuses.
tl::expected<std::vector<ChangedFile>, Unanswered> namesChanged(const std::vector<std::string>& revisions,
                                                                const std::string& folder, const std::string& root,
                                                                const QueryOptions& options = {});

// The path `relative` had before a rename between `revisions`; nothing when it was not renamed.
std::optional<std::string> renameSource(const std::string& relative, const std::vector<std::string>& revisions,
                                        const std::string& root, const QueryOptions& options = {});

// The first parent of a commit, or the empty tree for a root commit; nothing when git fails.
std::optional<std::string> parentForDiff(const std::string& oid, const std::string& root,
                                         const QueryOptions& options = {});

}  // namespace Git

}  // namespace vesk
