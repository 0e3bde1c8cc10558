// The git operations that change a repository on the person's word: pushing
// and pulling a branch, with git's error output turned into one plain sentence,
// and adding a worktree for a branch in a fixed place beside the repository;
// and the list of every file of a project that git tracks or would add. Calls
// block their caller up to their time limits; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "VeskCore/git/git_queries.h"

namespace vesk {

class RemoteServers;

namespace Git {

// Why a push, pull or new worktree did not happen: the sentence shown.
struct TransferFailure {
  std::string message;

  const std::string& description() const { return message; }
  bool operator==(const TransferFailure&) const = default;
};

// "pull", "--ff-only": a pull only ever fast-forwards.
const std::vector<std::string>& pullArguments();

struct TransferOptions {
  double timeout = 60;                     // seconds; the caller's limit
  std::optional<std::string> path{};       // PATH for the programs git starts (not on a server)
  const RemoteServers* servers = nullptr;  // where mirrored folders run
};

// Runs git with `arguments` (a push or pull, as given: nothing is added) in
// `folder`, never waiting for a password. Fails with "Couldn't run git." when
// git did not run, and with failureMessage() of its output when it exited with
// another status than 0 (a time-out ends with 128).
tl::expected<void, TransferFailure> transfer(const std::vector<std::string>& arguments, const std::string& folder,
                                             const TransferOptions& options);

// git's error output as one sentence: fixed ones for a branch that cannot
// fast-forward, uncommitted changes in the way and a rejected push; else its
// first two "fatal:", "error:" or "remote: error" lines, or its last two
// lines, without hints; "Git stopped without saying why." for nothing.
std::string failureMessage(std::string_view output);

// A quick check that git may take `name` as a branch: not empty, no leading
// "-", no trailing "/" or ".lock", no "..", no white space, none of ~^:?*[\.
bool isPlausibleBranch(std::string_view name);

// Where the worktree of `branch` goes for the main worktree at `root`: beside
// it in "<name>.worktrees", each "/" of the branch turned into "-".
std::string worktreePath(const std::string& root, const std::string& branch);

struct WorktreeOptions {
  double timeout = 300;                    // seconds, for adding the worktree
  double queryTimeout = 20;                // seconds, for each question before
  const RemoteServers* servers = nullptr;  // where mirrored folders run
};

// Adds the worktree of `branch` at worktreePath() of the repository holding
// `folder`: the branch checked out there, or made there from the current
// commit when it does not exist. Answers the worktree's path; fails with the
// sentence for a name that can't be a branch, a folder outside a repository,
// a git that did not run or git's own complaint.
tl::expected<std::string, TransferFailure> addWorktree(const std::string& branch, const std::string& folder,
                                                       const WorktreeOptions& options = {});

// Every file under `folder` that git tracks or would add (untracked and not
// ignored), each once, as folder + "/" + its path below it, in git's order.
// Nothing (not an empty list) outside a repository, when git fails or when it
// lists a path git itself refuses, so that a caller can walk the folder itself.
std::optional<std::vector<std::string>> projectFiles(const std::string& folder, const QueryOptions& options = {});

}  // namespace Git

}  // namespace vesk
