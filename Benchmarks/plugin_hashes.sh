#!/usr/bin/env bash
# Hashes a generated plugin tree of 20,000 files and 300 MB (listing, every
# file's content hash and the tree hash, in one process) beside
# `find -type f -exec sha256sum {} +` on the same tree.
# Both must hash the same number of files, ours the right bytes; then they take
# turns (best_of_both).
set -euo pipefail
source "$(dirname "$0")/lib.sh"
files=${1:-20000}
megabytes=${2:-300}
tree="$cache/plugin_hashes-$files-$megabytes"
[[ -f $tree/.done ]] || { rm -rf "$tree"; "$bin/plugin_hashes" generate "$tree/plugin" "$files" "$megabytes"; touch "$tree/.done"; }
plugin="$tree/plugin"

ours() { "$bin/plugin_hashes" hash "$plugin"; }
peer() { find "$plugin" -type f -exec sha256sum {} +; }

# Both sides must see every file, and a file's hash must be its contents and its flag byte.
"$bin/plugin_hashes" hash "$plugin" >"$tree/ours.txt"
if [[ $(($(wc -l <"$tree/ours.txt") - 1)) -ne $(peer | wc -l) ]]; then
  echo "plugin_hashes: we hashed another number of files than find found" >&2
  exit 1
fi
for n in 1 97 5003; do
  line=$(sed -n "${n}p" "$tree/ours.txt")
  expected=$({ cat "$plugin/${line#*  }"; printf -- -; } | sha256sum)
  if [[ ${line%%  *} != "${expected%% *}" ]]; then
    echo "plugin_hashes: our hash of ${line#*  } is not its contents and flag" >&2
    exit 1
  fi
done
read -r o p < <(best_of_both ours peer)
report plugin_hashes "$o" "find+sha256sum" "$p"
