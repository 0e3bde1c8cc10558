#!/usr/bin/env bash
# Our listing of other work (the base branch, the worktrees, the branches
# newest first and the counts of the twenty lines shown) in a generated
# repository of 500 branches and 20 worktrees with uncommitted files, beside
# two peers:
# - the floor, git's own listing of the same branches and worktrees:
#   for-each-ref sorted by date plus the porcelain worktree list;
# - a shell script asking git the same questions the listing needs: the
#   branches, the worktrees, the unmerged branches, then through `xargs -P 8`
#   one status per worktree and, for each listed branch, its commit count and
#   the files changed since its merge base.
# Where the time goes (strace -f -c, perf): 70 git runs, 8 at once, beside
# the shell's 63, and no fsync. Each of the 20 worktrees costs two: the
# check that it is this repository's (`rev-parse --git-common-dir`) and
# `git status --porcelain`, most of the time. The guard's looks at each
# worktree (where it is, its settings, its index's paths) are kept on disk
# while every file they rest on is unchanged, so a new process reads them
# back instead of listing again (the first run after a change lists them:
# five runs a worktree). The repository's own look serves the 20
# `git diff --name-only`; our own work (parsing, the one `rev-list
# --parents` walk that gives every commit count and merge base) is a few
# milliseconds.
# Ratios to the xargs shell at load 1-4, taking turns with the commit before
# in the same minutes: 0.77 and 0.81 (before 1.40 and 1.35).
set -euo pipefail
source "$(dirname "$0")/lib.sh"
branches=${1:-500}
worktrees=${2:-20}
root="$cache/branch_base-$branches-$worktrees"
[[ -f $root/now ]] || { rm -rf "$root"; "$bin/branch_base" generate "$root" "$branches" "$worktrees"; }

ours() { "$bin/branch_base" list "$root"; }
peer() {
  GIT_OPTIONAL_LOCKS=0 LC_ALL=C git -C "$root/repo" for-each-ref --sort=-committerdate \
    '--format=%(refname:short)%00%(objectname)%00%(committerdate:unix)%00%(subject)' refs/heads
  GIT_OPTIONAL_LOCKS=0 LC_ALL=C git -C "$root/repo" worktree list --porcelain
}

# Our listing must show twenty lines, the worktrees' edits counted, before its time means anything.
listed=$(ours)
if [[ $(wc -l <<<"$listed") -ne 20 ]] || { ((worktrees > 0)) && ! grep -q ' 3$' <<<"$listed"; }; then
  echo "branch_base: unexpected listing" >&2
  echo "$listed" >&2
  exit 1
fi
echo "branch_base: $(git -C "$root/repo" for-each-ref refs/heads | wc -l) branches, $(git -C "$root/repo" worktree list | wc -l) worktrees, 20 lines listed"

# The shell peer runs git as our runner does: no optional locks, C locale.
export GIT_OPTIONAL_LOCKS=0 LC_ALL=C
[[ $root != *[[:space:]]* ]] || { echo "branch_base: the cache path holds white space" >&2; exit 1; }
shown=$(cut -d' ' -f1 <<<"$listed")
xargs_peer() {
  local repo="$root/repo" trees
  git -C "$repo" for-each-ref --sort=-committerdate \
    '--format=%(refname:short)%00%(objectname)%00%(committerdate:unix)%00%(subject)' refs/heads
  trees=$(git -C "$repo" worktree list --porcelain)
  printf '%s\n' "$trees"
  git -C "$repo" for-each-ref --no-merged=main '--format=%(refname:short)' refs/heads
  {
    sed -n 's/^worktree //p' <<<"$trees" | tail -n +2 | sed 's/.*/-C & status --porcelain/'
    sed "s|.*|-C $repo rev-list --count main..&\n-C $repo diff --name-only main...&|" <<<"$shown"
  } | xargs -P 8 -L 1 git
}

# The shell must see the same worktrees' edits and branch counts before its time means anything.
peer_out=$(xargs_peer | tr "\0" " ")
[[ $(grep -c '^ M \|^?? ' <<<"$peer_out") -eq $((3 * worktrees)) ]] || {
  echo "branch_base: the shell peer saw other edits" >&2
  exit 1
}

# Both sides take turns, best of five each: load on a shared machine comes and goes.
read -r best_ours best_peer < <(best_of_both ours peer)
report branch_base "$best_ours" "git for-each-ref + worktree list" "$best_peer"
read -r best_ours best_xargs < <(best_of_both ours xargs_peer)
report branch_base "$best_ours" "the same queries by xargs -P" "$best_xargs"
