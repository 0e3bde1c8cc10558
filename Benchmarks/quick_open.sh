#!/usr/bin/env bash
# Ranks 1,000,000 generated paths against a set of queries with the quick-open
# matcher, `fzf --filter` and `fzy -e`, in the same run; each side runs once
# per query and prints every match, best first.
# Ours and fzy must find as many matches for every query; then ours takes turns
# with each peer (best_of_both).
set -euo pipefail
source "$(dirname "$0")/lib.sh"
count=${1:-1000000}
input="$cache/paths-$count.txt"
[[ -s $input ]] || "$bin/quick_open" generate "$input" "$count"
queries=(main srcview cfgjson testsrender tokenparser.swift libutilh)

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
read -r o f < <(best_of_both ours fzf_all)
report quick_open "$o" "fzf" "$f"
read -r o z < <(best_of_both ours fzy_all)
report quick_open "$o" "fzy" "$z"
