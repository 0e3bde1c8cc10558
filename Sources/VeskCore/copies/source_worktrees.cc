/*
 * Reads git's worktree listing field by field and refuses at the first worktree, other than the
 * repository's own folder, that has the branch checked out.
 */
#include "VeskCore/copies/source_worktrees.h"

#include <filesystem>
#include <optional>
#include <string_view>

#include "VeskCore/copies/source_git.h"
#include "VeskCore/core/shell_quote.h"

namespace vesk::SourceWorktrees {

namespace fs = std::filesystem;

tl::expected<void, ChangeFailure> requireCheckedOutHereOnly(const SourceRepo& repo, const std::string& branch) {
  auto listed = repo.asked({"worktree", "list", "--porcelain", "-z"}, true);
  if (!listed) return tl::unexpected(listed.error());
  // Compared with the whole field, so asking about "main" doesn't match a worktree on "main-2".
  const std::string on = "branch refs/heads/" + branch;
  std::optional<fs::path> folder;
  bool checkedOut = false;
  // Each worktree: its attributes, then an empty one.
  for (std::string_view field : SourceGit::pieces(listed->output, '\0')) {
    if (field.starts_with("worktree ")) {
      folder = fs::path(std::string(field.substr(9)));
      checkedOut = false;
    } else if (field == on) {
      checkedOut = true;
    }
    // The branch field comes after its folder's, so a worktree is judged only at the empty field
    // that closes its record.
    if (!field.empty() || !folder || !checkedOut) continue;
    std::error_code error;
    // Compares the folders themselves, not their spelling, so a path through a symlink still
    // counts as ours. A folder that has gone isn't equivalent and goes on to the refusal.
    if (fs::equivalent(*folder, repo.folder(), error)) continue;
    const std::string named = ShellQuote::quote(folder->string());
    const std::string refused =
        "The branch " + branch + " is also checked out in " + named + ", where its files wouldn't follow it. ";
    if (!fs::exists(*folder, error)) {
      return tl::unexpected(ChangeFailure(refused + "The worktree's folder has gone: git -C " +
                                          ShellQuote::quote(repo.folder().string()) +
                                          " worktree prune forgets it; then try again."));
    }
    return tl::unexpected(ChangeFailure(refused + "Check out something else there (git -C " + named +
                                        " switch -q --detach), then try again."));
  }
  return {};
}

}  // namespace vesk::SourceWorktrees
