#!/usr/bin/env bash
# The line difference of two generated 50,000-line texts with 1% of the lines
# changed, whole process, beside `git diff --no-index` on the same files; then
# 1,000 one-character edits on a 10 MB text kept in step by the line table's
# update and by rebuilding it.
# Both diffs must turn the old text into the new one (through patch); then they
# take turns (best_of_both).
set -euo pipefail
source "$(dirname "$0")/lib.sh"
lines=${1:-50000}
edits=${2:-1000}
dir="$cache/line_diff-$lines"
mkdir -p "$dir"
[[ -s $dir/old.txt ]] || "$bin/line_diff" generate "$dir" "$lines" 1

differs_ok() { "$@" || [[ $? -eq 1 ]]; }  # exit status 1 means "differs"

# Our diff must turn the old file into the new one before its time means anything.
"$bin/line_diff" diff "$dir/old.txt" "$dir/new.txt" >"$dir/ours.patch" || true
patch --quiet --force --fuzz=0 -o "$dir/patched.txt" "$dir/old.txt" "$dir/ours.patch"
if ! cmp -s "$dir/patched.txt" "$dir/new.txt"; then
  echo "line_diff: our diff does not give the new text" >&2
  exit 1
fi
git diff --no-index --no-color --no-ext-diff "$dir/old.txt" "$dir/new.txt" >"$dir/git.patch" || [[ $? -eq 1 ]]
patch --quiet --force --fuzz=0 -o "$dir/git-patched.txt" "$dir/old.txt" "$dir/git.patch"
if ! cmp -s "$dir/git-patched.txt" "$dir/new.txt"; then
  echo "line_diff: git's diff does not give the new text" >&2
  exit 1
fi
ours() { differs_ok "$bin/line_diff" diff "$dir/old.txt" "$dir/new.txt"; }
peer() { differs_ok git diff --no-index --no-color --no-ext-diff "$dir/old.txt" "$dir/new.txt"; }
read -r ours peer < <(best_of_both ours peer)
report line_diff "$ours" git "$peer"
"$bin/line_diff" table 10 "$edits"
