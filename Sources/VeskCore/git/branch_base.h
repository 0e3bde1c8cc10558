// What a branch's changes are compared with: the repository's base branch
// (origin's default branch, else main or master) and the commit where the
// current branch left it (BranchBase); every file changed since then,
// committed or not; and the texts that tell the person about it. Calls block
// their caller for their git runs (20 s each); any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "VeskCore/git/change_model.h"
#include "VeskCore/git/git_queries.h"

namespace vesk {

struct BranchBase {
  // The base branch's short name, the merge base of HEAD and it (full id) and its abbreviated id.
  struct Found {
    std::string name;
    std::string commit;
    std::string shortCommit;
    bool operator==(const Found&) const = default;
  };
  // The checked-out branch is the base branch itself.
  struct IsBase {
    std::string name;
    bool operator==(const IsBase&) const = default;
  };
  // HEAD and the base branch share no commit.
  struct Unrelated {
    std::string name;
    bool operator==(const Unrelated&) const = default;
  };
  // No base branch candidate exists.
  struct None {
    bool operator==(const None&) const = default;
  };
  // HEAD names no commit: an empty repository.
  struct NoCommits {
    bool operator==(const NoCommits&) const = default;
  };
  using State = std::variant<Found, IsBase, Unrelated, None, NoCommits>;

  std::string root;  // the repository root it was computed for
  State state = None{};

  // The merge base of a found base; nothing in every other state.
  std::optional<std::string> commit() const;

  // What the branch's changes are compared with, in English ("Since main (1a2b3c4)").
  std::string description() const;
  // The same in the interface language.
  std::string displayDescription() const;
  // What to show when the branch changed no file, in the interface language.
  std::string emptyDescription() const;

  // The full name of the base among references given as (name, symref):
  // origin's HEAD when it is symbolic, else the first of origin/main,
  // origin/master, main and master that is present; nothing else.
  static std::optional<std::string> chooseBase(const std::vector<std::pair<std::string, std::string>>& refs);
  // A full reference name without "refs/remotes/" or "refs/heads/".
  static std::string shortName(std::string_view name);

  bool operator==(const BranchBase&) const = default;
};

namespace Git {

// The base of the repository at `root`. Never fails: a repository without
// commits, without a base candidate or unrelated to it says so in its state.
BranchBase branchBase(const std::string& root, const QueryOptions& options = {});

struct BranchChanges {
  std::vector<BranchBase> bases;   // one per repository, in the order first met
  std::vector<ChangedFile> files;  // each path once
  // Git couldn't answer for some folder: why (its files are left out).
  std::optional<Unanswered> unanswered{};
  bool operator==(const BranchChanges&) const = default;
};

// What the current branch of each folder's repository changed: everything
// that differs from the found base under the folder, committed or not, and
// its untracked files; without a found base only the uncommitted work. Each
// folder's files in natural order of their relative paths; folders outside a
// repository are left out.
BranchChanges branchChanges(const std::vector<std::string>& folders, const QueryOptions& options = {});

}  // namespace Git

}  // namespace vesk
