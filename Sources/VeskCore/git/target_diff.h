// One file's diff and its two versions for a DiffTarget: the target resolved
// into two revisions (the second absent for the working tree), blobs read at
// a revision and the working file read here or, in a server mirror, on its
// server; all within the size limits of file diffs. Calls block their caller
// for their git runs (20 s each) and a server read (120 s); any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "VeskCore/git/commit_summary.h"
#include "VeskCore/git/diff_target.h"
#include "VeskCore/git/diff_types.h"
#include "VeskCore/git/git_queries.h"

namespace vesk {

namespace Git {

// The most bytes of a version read: a larger blob is left out, a larger
// working file is cut here.
inline constexpr std::int64_t largestVersion = 67'108'864;

struct Revisions {
  std::string from;
  std::optional<std::string> to;  // absent: the working tree
  bool operator==(const Revisions&) const = default;
};

// The revisions `target` compares in the repository at `root`: a commit's
// first parent (the empty tree for a root commit) and the commit as written;
// a range's two revisions; HEAD; the found branch base, else HEAD. Nothing
// for a commit that does not resolve, a repository without commits, or a
// revision that is empty or begins with "-".
std::optional<Revisions> revisions(const DiffTarget& target, const std::string& root, const QueryOptions& options = {});

// The bytes of `relative` at `revision` in the repository at `root`; nothing
// when git has no such blob, it is larger than largestVersion or git fails.
std::optional<std::string> blob(const std::string& revision, const std::string& relative, const std::string& root,
                                const QueryOptions& options = {});

// The first largestVersion bytes of the working file at the absolute `path`,
// read on its server for a file of a server mirror (nothing while the server
// is not ready); nothing when it cannot be opened or read. A local link's
// version is the text of where it points, as git stores a link.
std::optional<std::string> workingCopy(const std::string& path, const QueryOptions& options = {});

// The diff of the file at the absolute `path` for `target`. The working-tree
// diff of diff(path) for `head`, for an untracked file, and for a range or
// branch target that does not resolve or a file outside a repository;
// nothing for such a commit target; FileDiff::tooLarge() past the size
// limits; an empty diff when git fails. A rename carries its old path.
std::optional<FileDiff> diff(const std::string& path, const DiffTarget& target, const QueryOptions& options = {});

// The old and new contents of the file at `path` for `target`; only the
// working copy when the file is outside a repository or the target does not
// resolve. A renamed file's old version is read under its old path.
FileVersions versions(const std::string& path, const DiffTarget& target, const QueryOptions& options = {});

}  // namespace Git

}  // namespace vesk
