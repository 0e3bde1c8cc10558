// The one-line summary of a repository: branch or commit, upstream with the
// commits ahead and behind, whether anything changed, the remote a push goes
// to and the git folders; read from git's version 2 status headers and three
// small queries. Calls block their caller for their git runs (20 s each); any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VeskCore/git/git_queries.h"

namespace vesk {

struct RepositoryStatus {
  std::string root;                           // top folder of the repository
  std::optional<std::string> branch{};        // absent when HEAD is detached
  std::optional<std::string> shortOID{};      // first 7 characters of HEAD's id; absent before the first commit
  std::optional<std::string> upstream{};      // as git names it ("origin/main")
  std::int64_t ahead = 0;                     // commits the upstream lacks
  std::int64_t behind = 0;                    // commits of the upstream this branch lacks
  bool isDirty = false;                       // any change, untracked files included
  std::optional<std::string> remote{};        // the remote pushing and publishing use
  std::vector<std::string> gitDirectories{};  // the git folder and the common one, absolute, sorted, each once

  RepositoryStatus() = default;
  explicit RepositoryStatus(std::string repositoryRoot) : root(std::move(repositoryRoot)) {}

  const std::string& id() const { return root; }
  // The last path component of root.
  std::string name() const;
  // root, "@" and shortOID.
  std::string head() const;
  // branch, else shortOID, else "No commits".
  std::string title() const;
  // The same, with "No commits" in the interface language.
  std::string displayTitle() const;
  bool canPublish() const { return branch && !upstream && remote && shortOID; }
  bool canPush() const { return branch && upstream && ahead > 0; }
  bool canPull() const { return branch && upstream; }
  // "push" with an upstream; else "push", "-u", the remote (or "origin"), "HEAD".
  std::vector<std::string> pushArguments() const;

  // Updates the fields that the text of `git status --porcelain=v2 --branch`
  // mentions; the others keep their values.
  void read(std::string_view statusOutput);

  // The tracked remote unless it is "." (a local branch); else "origin" when
  // there is one; else the first remote; nothing without remotes.
  static std::optional<std::string> chooseRemote(const std::optional<std::string>& tracked,
                                                 const std::vector<std::string>& all);

  bool operator==(const RepositoryStatus&) const = default;
};

inline constexpr std::string_view noCommits = "No commits";

namespace Git {

// The status of the repository holding `folder`; nothing outside a
// repository or when git's status fails or runs out of time.
std::optional<RepositoryStatus> repositoryStatus(const std::string& folder, const QueryOptions& options = {});

// The statuses of the folders' repositories, each repository once, in the
// order first met; folders outside a repository are left out.
std::vector<RepositoryStatus> repositoriesAcross(const std::vector<std::string>& folders,
                                                 const QueryOptions& options = {});

}  // namespace Git

}  // namespace vesk
