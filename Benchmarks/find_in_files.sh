#!/usr/bin/env bash
# Searches a generated tree of 100,000 files for a literal, and `rg -F` the
# same files for the same literal, in the same run.
# Both must find the same number of hits first; then they take turns
# (best_of_both).
set -euo pipefail
source "$(dirname "$0")/lib.sh"
files=${1:-100000}
query=${2:-vesk_needle_token}
tree="$cache/tree-$files"
[[ -d $tree/.git ]] || { rm -rf "$tree"; "$bin/file_index" generate "$tree" "$files"; }
list="$cache/tree-$files.list"
[[ -s $list ]] || git -C "$tree" ls-files | sed "s|^|$tree/|" >"$list"

# rg walks the tree itself (in parallel) over exactly the listed files: every
# file but those in .git, none ignored. Handing it the list through xargs
# would split it into several runs one after another, which is slower for rg.
peer() { rg -F --no-ignore --hidden -g '!.git' --no-heading --with-filename --line-number --no-messages -- "$query" "$tree" || true; }

ours_hits=$("$bin/find_in_files" "$list" "$query" | wc -l)
peer_hits=$(peer | wc -l)
if [[ $ours_hits != "$peer_hits" ]]; then
  echo "find_in_files: $ours_hits hits, rg found $peer_hits" >&2
  exit 1
fi
ours() { "$bin/find_in_files" "$list" "$query"; }
read -r ours peer < <(best_of_both ours peer)
report find_in_files "$ours" "rg" "$peer"
