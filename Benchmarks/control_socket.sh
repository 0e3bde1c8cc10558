#!/usr/bin/env bash
# Request/answer round trips on one connection through ControlClient and
# ControlServer, and through a minimal C echo pair over a unix socket (the
# floor), one at a time and pipelined, in the same run.
set -euo pipefail
bin=${VESK_BENCH_BIN:?run through ./dev bench}
count=${1:-100000}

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

for kind in sequential pipelined; do
  ours=$(seconds "$bin/control_socket" "ours-$kind" "$count")
  echo=$(seconds "$bin/control_socket" "echo-$kind" "$count")
  awk -v n="control_socket_$kind" -v o="$ours" -v p="$echo" \
    'BEGIN { printf "%s: ours %.2f s, echo %.2f s, ratio %.2f\n", n, o, p, o / p }'
done
