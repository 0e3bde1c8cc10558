#!/usr/bin/env bash
# Starts and reaps 1,000 `true` children through the process layer, and the
# same 1,000 from a shell loop, in the same run.
set -euo pipefail
bin=${VESK_BENCH_BIN:?run through ./dev bench}
count=${1:-1000}
program=/bin/true

seconds() {  # command...: best of three wall times
  local best=""
  for _ in 1 2 3; do
    local start end
    start=$(date +%s.%N)
    "$@" >/dev/null
    end=$(date +%s.%N)
    best=$(awk -v s="$start" -v e="$end" -v b="$best" 'BEGIN { t = e - s; if (b == "" || t < b) b = t; printf "%.3f", b }')
  done
  echo "$best"
}

loop='i=0; while [ "$i" -lt "$1" ]; do "$2" || exit 1; i=$((i + 1)); done'
ours=$(seconds "$bin/process_runs" "$count" "$program")
peer=$(seconds sh -c "$loop" sh "$count" "$program")
awk -v o="$ours" -v p="$peer" 'BEGIN { printf "process_runs: ours %.2f s, sh %.2f s, ratio %.2f\n", o, p, o / p }'
