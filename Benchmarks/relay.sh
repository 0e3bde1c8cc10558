#!/usr/bin/env bash
# 1,000 server-side `vesk notify` round trips, one after another, on a local
# sshd: ours through the relay (the remote program installed and run by a
# RemoteConnection, answered by its request handler), the peer through
# OpenSSH's own socket forward (`ssh -R`, on the same master) to a listener
# that answers the same bytes. Median and 99th percentile of each.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/tools/loopback_sshd.sh"
count=${1:-1000}
programs=$(dirname "$(dirname "$bin")")/bin

work=$(mktemp -d /tmp/vesk-bench-relay.XXXXXX)
cleanup() {
  stop_loopback_sshd
  rm -rf "$work"
}
trap cleanup EXIT
start_loopback_sshd

stage_remote_helpers "$programs" "$work"

result=$("$bin/relay" "$count" bench "$work/s-ours" "$work/mirror" "$work/helpers" "$work/tmp")
value() { awk -v k="$1" -v c="$2" '$1 == k { print $c }' <<<"$result"; }
for measure in p50:2 p99:3; do
  name=${measure%%:*}
  column=${measure##*:}
  awk -v n="relay_$name" -v o="$(value ours "$column")" -v p="$(value peer "$column")" \
    'BEGIN { printf "%s: ours %.4f s, ssh -R %.4f s, ratio %.2f\n", n, o, p, o / p }'
done
