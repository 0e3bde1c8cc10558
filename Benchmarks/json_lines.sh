#!/usr/bin/env bash
# Decodes and re-encodes 100 MB of JSON lines through JSONValue, and through
# `jq -c -S .` on the same file in the same run.
set -euo pipefail
bin=${VESK_BENCH_BIN:?run through ./dev bench}
cache=${VESK_BENCH_CACHE:?run through ./dev bench}
mb=${1:-100}
input="$cache/json_lines-$mb.jsonl"
[[ -s $input ]] || "$bin/json_lines" generate "$input" "$mb"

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

# Both sides must agree before their times mean anything.
if ! cmp -s <("$bin/json_lines" roundtrip "$input" | head -n 1000) <(jq -c -S . "$input" | head -n 1000); then
  echo "json_lines: our output differs from jq's" >&2
  exit 1
fi
ours=$(seconds "$bin/json_lines" roundtrip "$input")
peer=$(seconds jq -c -S . "$input")
awk -v o="$ours" -v p="$peer" 'BEGIN { printf "json_lines: ours %.2f s, jq %.2f s, ratio %.2f\n", o, p, o / p }'
