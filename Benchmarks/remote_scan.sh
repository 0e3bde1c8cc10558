#!/usr/bin/env bash
# Lists a generated tree of 100,000 files with `vesk-remote scan`, and with
# `find -printf` writing the same fields (kind, time, size, path, NUL), in the
# same run.
# Both must list the same paths; then they take turns (best_of_both).
set -euo pipefail
source "$(dirname "$0")/lib.sh"
remote=${VESK_REMOTE:-$(dirname "$(dirname "$bin")")/bin/vesk-remote}
files=${1:-100000}
root="$cache/remote_scan-$files"
if [[ ! -f $root.done ]]; then
  rm -rf "$root"
  "$bin/remote_watch" tree "$root" 1000 "$files"
  touch "$root.done"
fi


# Both sides must list the same paths before their times mean anything.
paths() { tr '\0' '\n' | cut -f4 | sort; }
if ! cmp -s <("$remote" scan "$root" --max 10000000 | paths) \
            <(find "$root" -printf '%y\t%T@\t%s\t%p\0' | paths); then
  echo "remote_scan: our listing differs from find's" >&2
  exit 1
fi
ours() { "$remote" scan "$root" --max 10000000; }
peer() { find "$root" -printf '%y\t%T@\t%s\t%p\0'; }
read -r ours peer < <(best_of_both ours peer)
report remote_scan "$ours" find "$peer"
