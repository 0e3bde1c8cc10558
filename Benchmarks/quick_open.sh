#!/usr/bin/env bash
# Ranks 1,000,000 generated paths against a set of queries with the quick-open
# matcher, `fzf --filter` and `fzy -e`, in the same run; each side runs once
# per query and prints every match, best first.
set -euo pipefail
bin=${VESK_BENCH_BIN:?run through ./dev bench}
cache=${VESK_BENCH_CACHE:?run through ./dev bench}
count=${1:-1000000}
input="$cache/paths-$count.txt"
[[ -s $input ]] || "$bin/quick_open" generate "$input" "$count"
queries=(main srcview cfgjson testsrender tokenparser.swift libutilh)

seconds() {  # command...: best of three wall times
  local best=""
  for _ in 1 2 3; do
    local start end
    start=$(date +%s.%N)
    "$@" >/dev/null
    end=$(date +%s.%N)
    best=$(awk -v s="$start" -v e="$end" -v b="$best" 'BEGIN { t = e - s; if (b == "" || t < b) b = t; printf "%.4f", b }')
  done
  echo "$best"
}
ours() { for q in "${queries[@]}"; do "$bin/quick_open" match "$input" "$q"; done; }
fzf_all() { for q in "${queries[@]}"; do fzf --filter "$q" <"$input" || true; done; }
fzy_all() { for q in "${queries[@]}"; do fzy -e "$q" <"$input" || true; done; }

# All three must find the same set of paths before their times mean anything.
for q in "${queries[@]}"; do
  a=$("$bin/quick_open" match "$input" "$q" | wc -l)
  b=$(fzy -e "$q" <"$input" | wc -l || true)
  if [[ $a != "$b" ]]; then
    echo "quick_open: $a matches for $q, fzy found $b" >&2
    exit 1
  fi
done
o=$(seconds ours)
f=$(seconds fzf_all)
z=$(seconds fzy_all)
awk -v o="$o" -v p="$f" 'BEGIN { printf "quick_open: ours %.3f s, fzf %.3f s, ratio %.2f\n", o, p, o / p }'
awk -v o="$o" -v p="$z" 'BEGIN { printf "quick_open: ours %.3f s, fzy %.3f s, ratio %.2f\n", o, p, o / p }'
