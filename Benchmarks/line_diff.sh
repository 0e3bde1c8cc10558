#!/usr/bin/env bash
# The line difference of two generated 50,000-line texts with 1% of the lines
# changed, whole process, beside `git diff --no-index` on the same files; then
# 10,000 one-character edits on a 10 MB text kept in step by the line table's
# update and by rebuilding it.
set -euo pipefail
bin=${VESK_BENCH_BIN:?run through ./dev bench}
cache=${VESK_BENCH_CACHE:?run through ./dev bench}
lines=${1:-50000}
edits=${2:-10000}
dir="$cache/line_diff-$lines"
mkdir -p "$dir"
[[ -s $dir/old.txt ]] || "$bin/line_diff" generate "$dir" "$lines" 1

seconds() {  # command...: best of three wall times; exit status 1 means "differs"
  local best=""
  for _ in 1 2 3; do
    local start end
    start=$(date +%s.%N)
    "$@" >/dev/null || [[ $? -eq 1 ]]
    end=$(date +%s.%N)
    best=$(awk -v s="$start" -v e="$end" -v b="$best" 'BEGIN { t = e - s; if (b == "" || t < b) b = t; printf "%.3f", b }')
  done
  echo "$best"
}

# Our diff must turn the old file into the new one before its time means anything.
"$bin/line_diff" diff "$dir/old.txt" "$dir/new.txt" >"$dir/ours.patch" || true
patch --quiet --force --fuzz=0 -o "$dir/patched.txt" "$dir/old.txt" "$dir/ours.patch"
if ! cmp -s "$dir/patched.txt" "$dir/new.txt"; then
  echo "line_diff: our diff does not give the new text" >&2
  exit 1
fi
ours=$(seconds "$bin/line_diff" diff "$dir/old.txt" "$dir/new.txt")
peer=$(seconds git diff --no-index --no-color --no-ext-diff "$dir/old.txt" "$dir/new.txt")
awk -v o="$ours" -v p="$peer" 'BEGIN { printf "line_diff: ours %.2f s, git %.2f s, ratio %.2f\n", o, p, o / p }'
"$bin/line_diff" table 10 "$edits"
