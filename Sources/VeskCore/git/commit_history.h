// A repository's history in the change model: the recent commits across a
// workspace's folders, one commit by id, and the files a commit changed.
// Every call blocks its caller for its git runs (20 s each); any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "VeskCore/git/change_model.h"
#include "VeskCore/git/commit_summary.h"
#include "VeskCore/git/git_queries.h"

namespace vesk {

namespace Git {

// The newest commits touching the folders, newest first: at most `limit` of
// each repository (a folder below a repository's top limits it to that
// folder), and at most `limit` in all, ordered by date, when several
// repositories take part.
std::vector<CommitSummary> recentCommits(const std::vector<std::string>& folders, std::int64_t limit,
                                         const QueryOptions& options = {});

// The commit `id` names, looked for in the repository of each folder in turn;
// nothing when none has it. Ids beginning with "-" name nothing.
std::optional<CommitSummary> findCommit(const std::string& id, const std::vector<std::string>& folders,
                                        const QueryOptions& options = {});

// One commit of the repository at `root`; nothing when there is none.
std::optional<CommitSummary> commitSummary(const std::string& oid, const std::string& root,
                                           const QueryOptions& options = {});

// The full id of a commit-ish; nothing when it names no commit.
std::optional<std::string> resolveCommit(const std::string& id, const std::string& root,
                                         const QueryOptions& options = {});

// The files a commit changed against its first parent (a root commit against
// the empty tree) inside the folders of its repository, each once, in
// natural order of their relative paths.
std::vector<ChangedFile> commitChanges(const std::string& oid, const std::string& root,
                                       const std::vector<std::string>& folders, const QueryOptions& options = {});

}  // namespace Git

}  // namespace vesk
