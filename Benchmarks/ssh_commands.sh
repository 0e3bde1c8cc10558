#!/usr/bin/env bash
# 1,000 sequential `true` commands over one master connection to a local sshd:
# ours through RemoteConnection::run, the peer as `ssh -S socket host true`
# from a shell loop over its own master, in the same run against the same server.
# The sides take turns, three rounds; ours prints the time of its commands, the
# peer's loop is timed around it.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/tools/loopback_sshd.sh"
count=${1:-1000}

work=$(mktemp -d /tmp/vesk-bench-ssh.XXXXXX)
peer_master=""
cleanup() {
  [[ -n $peer_master ]] && ssh -F "$work/ssh_config" -S "$work/s-peer" -O exit bench >/dev/null 2>&1 || true
  stop_loopback_sshd
  rm -rf "$work"
}
trap cleanup EXIT
start_loopback_sshd
mkdir -p "$work/tmp"
ssh -F "$work/ssh_config" -M -N -S "$work/s-peer" -o ControlPersist=no -o BatchMode=yes bench </dev/null &
peer_master=$!
for _ in $(seq 200); do ssh -F "$work/ssh_config" -S "$work/s-peer" -O check bench 2>/dev/null && break; sleep 0.05; done
loop='i=0; while [ "$i" -lt "$1" ]; do ssh -F "$2" -S "$3" bench true || exit 1; i=$((i + 1)); done'
peer_loop() { sh -c "$loop" sh "$count" "$work/ssh_config" "$work/s-peer"; }
# The two take turns; ours prints the time of its commands, the peer's loop is
# timed around it.
ours="" peer=""
for _ in 1 2 3; do
  t=$("$bin/ssh_commands" "$count" bench "$work/s-ours" "$work/mirror" "$work/tmp")
  ours=$(awk -v t="$t" -v b="$ours" 'BEGIN { if (b == "" || t < b) b = t; printf "%.4f", b }')
  t=$(wall_seconds peer_loop)
  peer=$(awk -v t="$t" -v b="$peer" 'BEGIN { if (b == "" || t < b) b = t; printf "%.4f", b }')
done
report ssh_commands "$ours" "ssh -S" "$peer"
