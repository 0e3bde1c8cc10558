#!/usr/bin/env bash
# Request/answer round trips on one connection through ControlClient and
# ControlServer, and through a minimal C echo pair over a unix socket (the
# floor), one at a time and pipelined, in the same run.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
count=${1:-100000}


for kind in sequential pipelined; do
  ours=$(best_seconds "$bin/control_socket" "ours-$kind" "$count")
  echo=$(best_seconds "$bin/control_socket" "echo-$kind" "$count")
  report "control_socket_$kind" "$ours" echo "$echo"
done
