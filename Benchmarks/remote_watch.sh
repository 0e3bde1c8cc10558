#!/usr/bin/env bash
# Watches a generated tree of 20,000 folders with `vesk-remote watch` and with
# `inotifywait -m -r`: the time until the watches are in place, and the delay
# from a write to its report (median and 99th percentile over 1,000 writes,
# one at a time). Our batches wait for 80 ms of quiet by design.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
remote=${VESK_REMOTE:-$(dirname "$(dirname "$bin")")/bin/vesk-remote}
folders=${1:-20000}
writes=${2:-1000}
root="$cache/remote_watch-$folders"
if [[ ! -f $root.done ]]; then
  rm -rf "$root"
  "$bin/remote_watch" tree "$root" "$folders" 0
  touch "$root.done"
fi
command -v inotifywait >/dev/null || { echo "remote_watch: inotifywait is missing (scripts/bootstrap --bench)" >&2; exit 1; }

ours=$("$bin/remote_watch" ours "$remote" "$root" "$writes")
peer=$("$bin/remote_watch" peer "$root" "$writes")
value() { awk -v k="$1" '$1 == k { print $2 }'; }
for measure in ready median p99; do
  o=$(value "$measure" <<<"$ours")
  p=$(value "$measure" <<<"$peer")
  awk -v n="$measure" -v o="$o" -v p="$p" \
    'BEGIN { printf "remote_watch_%s: ours %.4f s, inotifywait %.4f s, ratio %.2f\n", n, o, p, (p > 0 ? o / p : 0) }'
done
