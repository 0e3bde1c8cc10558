#!/usr/bin/env bash
# Our listing of other work (the base branch, the worktrees, the branches
# newest first and the counts of the twenty lines shown) in a generated
# repository of 500 branches and 20 worktrees with uncommitted files, beside
# git's own listing of the same branches and worktrees: for-each-ref sorted
# by date plus the porcelain worktree list.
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

# seconds command...: one wall time of the command, its output dropped.
seconds() {
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null
  end=$(date +%s.%N)
  awk -v s="$start" -v e="$end" 'BEGIN { printf "%.4f", e - s }'
}

# Both sides take turns, best of eleven each: load on a shared machine comes and goes.
best_ours="" best_peer=""
for _ in $(seq 11); do
  best_ours=$(awk -v b="$best_ours" -v t="$(seconds ours)" 'BEGIN { print (b == "" || t < b) ? t : b }')
  best_peer=$(awk -v b="$best_peer" -v t="$(seconds peer)" 'BEGIN { print (b == "" || t < b) ? t : b }')
done
report branch_base "$best_ours" "git for-each-ref + worktree list" "$best_peer"
