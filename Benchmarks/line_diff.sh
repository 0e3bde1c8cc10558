#!/usr/bin/env bash
# The line difference of two generated 50,000-line texts with 1% of the lines
# changed, whole process, beside `git diff --no-index` on the same files; then
# 1,000 one-character edits on a 10 MB text kept in step by the line table's
# update and by rebuilding it.
# Both diffs must turn the old text into the new one (through patch); then they
# take turns (best_of_both).
# Where the time goes (perf record, page faults and timings between the steps;
# ours about 0.05 s beside git's 0.07 s): mostly in first writes to fresh
# memory, at some 10 us a page on the test machine. Reading the two 1.8 MB
# files takes about 14 ms (900 page faults), widening them to UTF-16 about
# 11 ms (1,800, the pages of each text mapped in one call), the diff 18 ms
# (800: it keeps each line's end and id only, looks the ids up a few lines
# after fetching their table slots, and its search touches only the diagonals
# it reaches), starting the process 6 ms (ICU and libstdc++ loaded; git 5)
# and printing 1 ms. git touches about as many pages in all.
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
