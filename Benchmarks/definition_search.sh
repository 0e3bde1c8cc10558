#!/usr/bin/env bash
# Finds a symbol's definitions, then its whole-word uses, in every file of
# /usr/include (or of a generated tree of 70,000 files when there is none),
# and `rg -w -n` the same files for the same word, in the same run: on every
# processor, then on two (taskset -c 0,1). Arguments: the symbol, the folder.
# The three runs take turns, and a failed run stops the benchmark.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
symbol=${1:-}
root=${2:-/usr/include}
if [[ ! -d $root ]]; then
  root="$cache/tree-70000"
  [[ -d $root/.git ]] || { rm -rf "$root"; "$bin/file_index" generate "$root" 70000; }
  symbol=${symbol:-vesk_needle_token}
fi
symbol=${symbol:-size_t}
list="$cache/definition-search-$(echo "$root" | tr / _).list"
find "$root" -type f -not -path '*/.git/*' | sort >"$list"

run=()
peer() { "${run[@]}" rg -w -n -F --no-ignore --hidden -g '!.git' --no-heading --with-filename --no-messages -- "$symbol" "$root" || true; }
ours() { "${run[@]}" "$bin/definition_search" "$list" "$symbol" "$1"; }

if [[ $(ours references | wc -l) -eq 0 || $(peer | wc -l) -eq 0 ]]; then
  echo "definition_search: no uses of $symbol in $root" >&2
  exit 1
fi
# seconds command...: one wall time of the command, its output dropped.
least() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.4f", (a == "" || b < a) ? b : a }'; }

# The three take turns, so that a busy moment of the machine falls on all of them.
for cpus in all two; do
  suffix=""
  if [[ $cpus == two ]]; then
    run=(taskset -c 0,1)
    suffix="_2cpus"
  fi
  best_definitions="" best_references="" best_peer=""
  for _ in 1 2 3 4 5; do
    t=$(wall_seconds ours definitions)
    best_definitions=$(least "$best_definitions" "$t")
    t=$(wall_seconds ours references)
    best_references=$(least "$best_references" "$t")
    t=$(wall_seconds peer)
    best_peer=$(least "$best_peer" "$t")
  done
  report "definition_search_definitions$suffix" "$best_definitions" rg "$best_peer"
  report "definition_search_references$suffix" "$best_references" rg "$best_peer"
done
