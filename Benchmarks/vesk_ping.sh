#!/usr/bin/env bash
# Times whole `vesk ping` processes against a stand-in app, and socat sending
# the same request line to the same app, in one run (each side: the best of
# three rounds of 500 processes).
set -euo pipefail
bin=${VESK_BENCH_BIN:?run through ./dev bench}
build=$(cd "$bin/../.." && pwd)
vesk=$build/bin/vesk
app=$build/release/demo/stand_in_app
runs=${1:-500}

command -v socat >/dev/null || { echo "vesk_ping: socat is missing (scripts/bootstrap --bench)" >&2; exit 1; }
scratch=$(mktemp -d)
pid=""
cleanup() {
  if [[ -n $pid ]]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$scratch"
}
trap cleanup EXIT
export VESK_SOCKET=$scratch/control.sock VESK_HOME=$scratch/home
unset VESK_SERVER_HELPER VESK_ITEM_ID VESK_PLUGIN_NAME
"$app" "$VESK_SOCKET" --log /dev/null &
pid=$!
for _ in $(seq 200); do [[ -S $VESK_SOCKET ]] && break; sleep 0.01; done

line='{"args":{},"cmd":"ping","id":"0F8FAD5B-D9CB-469F-A165-70867728950E"}'
printf '%s\n' "$line" >"$scratch/request"

ours_once() { "$vesk" ping; }
peer_once() { socat -t 5 - "UNIX-CONNECT:$VESK_SOCKET" <"$scratch/request"; }

# Both must get their answer before their times mean anything.
[[ $(ours_once) == pong ]] || { echo "vesk_ping: vesk ping did not print pong" >&2; exit 1; }
[[ $(peer_once) == *'"ok":true'* ]] || { echo "vesk_ping: socat got no ok answer" >&2; exit 1; }

seconds() {  # function: best of three rounds of $runs runs
  local best=""
  for _ in 1 2 3; do
    local start end
    start=$(date +%s.%N)
    for ((i = 0; i < runs; i++)); do "$1" >/dev/null; done
    end=$(date +%s.%N)
    best=$(awk -v s="$start" -v e="$end" -v b="$best" 'BEGIN { t = e - s; if (b == "" || t < b) b = t; printf "%.3f", b }')
  done
  echo "$best"
}

ours=$(seconds ours_once)
peer=$(seconds peer_once)
awk -v o="$ours" -v p="$peer" 'BEGIN { printf "vesk_ping: ours %.2f s, socat %.2f s, ratio %.2f\n", o, p, o / p }'
