#!/usr/bin/env bash
# Times whole `vesk ping` processes against a stand-in app, and socat sending
# the same request line to the same app, in one run (each side: the best of
# three rounds of 500 processes).
# Both must get the app's answer first; then the rounds take turns
# (best_of_both).
set -euo pipefail
source "$(dirname "$0")/lib.sh"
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

rounds() { for ((i = 0; i < runs; i++)); do "$1"; done; }  # one round: $runs runs

ours() { rounds ours_once; }
peer() { rounds peer_once; }
read -r ours peer < <(best_of_both ours peer)
report vesk_ping "$ours" socat "$peer"
