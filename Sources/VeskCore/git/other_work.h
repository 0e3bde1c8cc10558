// Other work lying around in a workspace's repositories: the local branches
// and worktrees with unmerged or uncommitted work (WorkLine), with the counts
// the Changes view shows, the files one of them changed, and the texts and
// requests to an agent about one. Calls block their caller for their git runs
// (20 s each, several at once); any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VeskCore/git/change_model.h"
#include "VeskCore/git/git_queries.h"

namespace vesk {

struct WorkLine {
  std::string root;                       // repository root
  std::string branch;                     // the branch's short name
  std::optional<std::string> worktree{};  // the folder that has it checked out (a mirror path for a server)
  std::string base;                       // short name of the repository's base branch
  std::string from;                       // merge base of base and tip, or tip when there is none
  std::string tip;                        // full id of the branch's commit
  std::int64_t commits = 0;               // commits in tip that base lacks
  std::int64_t files = 0;                 // files changed between from and tip
  std::int64_t uncommitted = 0;           // short status lines of the worktree
  bool merged = false;                    // tip is already in base
  std::string subject;                    // of the tip commit
  std::chrono::sys_seconds date{};        // committer time of the tip commit

  std::string id() const { return root + "#" + branch; }
  bool isUnfinished() const { return !merged || uncommitted > 0; }

  // The counts in one line, in English: "3 files changed · 2 not committed · 4 commits, not merged".
  std::string summary() const;
  // The same in the interface language.
  std::string displaySummary() const;
  // Asks an agent to merge the branch into its base (and remove its worktree).
  std::string mergeRequest() const;
  // Asks an agent to remove the worktree and branch of a merged line.
  std::string cleanUpRequest() const;
  // The two requests as they are typed into an agent's terminal (AgentInput::pasted).
  std::string typedMergeRequest() const;
  std::string typedCleanUpRequest() const;

  // One entry of git's porcelain worktree list.
  struct Worktree {
    std::string path;
    std::optional<std::string> branch{};  // short name; absent when detached or bare
    bool operator==(const Worktree&) const = default;
  };
  // The entries of `git worktree list --porcelain -z`, in order.
  static std::vector<Worktree> parseWorktrees(std::string_view text);

  bool operator==(const WorkLine&) const = default;
};

namespace Git {

// The most lines otherWork answers, and the most branches it looks at in a repository.
inline constexpr std::size_t otherWorkLimit = 20;
inline constexpr std::size_t branchesLookedAt = 200;

// The other branches and worktrees of the folders' repositories that hold
// work: not the current or base branch, not a worktree that is one of
// `folders`, not a branch without a worktree that is merged or had no commit
// for 30 days before `now`. Repositories in order, newest branches first, at
// most otherWorkLimit lines; a repository without a found base (or on it)
// adds none. Never fails: what git does not answer counts as zero.
std::vector<WorkLine> otherWork(const std::vector<std::string>& folders, std::chrono::system_clock::time_point now,
                                const QueryOptions& options = {});

// The files a line of work changed: with a worktree, its branch changes
// (committed or not, against its base); without one, between from and tip.
std::vector<ChangedFile> changes(const WorkLine& line, const QueryOptions& options = {});

}  // namespace Git

}  // namespace vesk

template <>
struct std::hash<vesk::WorkLine> {
  std::size_t operator()(const vesk::WorkLine& line) const;
};
