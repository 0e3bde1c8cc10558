#!/usr/bin/env bash
# Starts and reaps 1,000 `true` children through the process layer, and the
# same 1,000 from a shell loop, in the same run.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
count=${1:-1000}
program=/bin/true


loop='i=0; while [ "$i" -lt "$1" ]; do "$2" || exit 1; i=$((i + 1)); done'
ours=$(best_seconds "$bin/process_runs" "$count" "$program")
peer=$(best_seconds sh -c "$loop" sh "$count" "$program")
report process_runs "$ours" sh "$peer"
