// The worktrees of the source repository, as git lists them: a branch is
// moved only where every worktree that has it checked out follows it.
// Blocks the calling thread while git runs; any thread.
#pragma once

#include <string>

#include <tl/expected.hpp>

#include "VeskCore/copies/change_failure.h"
#include "VeskCore/copies/source_repo.h"

namespace vesk::SourceWorktrees {

// Nothing when no worktree but the repository's own folder has the branch (a
// name under refs/heads/) checked out, as `git worktree list --porcelain -z`
// tells: a move would leave that worktree's files behind, as edits its next
// commit takes in. Else fails with "The branch <branch> is also checked out
// in <folder>, where its files wouldn't follow it. Check out something else
// there (git -C <folder> switch -q --detach), then try again." or, when its
// folder has gone, "The branch <branch> is also checked out in <folder>,
// where its files wouldn't follow it. The worktree's folder has gone: git -C
// <source> worktree prune forgets it; then try again.", folders shell-quoted.
// Fails with git's failure when git can't list them.
tl::expected<void, ChangeFailure> requireCheckedOutHereOnly(const SourceRepo& repo, const std::string& branch);

}  // namespace vesk::SourceWorktrees
