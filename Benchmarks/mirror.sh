#!/usr/bin/env bash
# The mirror of a server on a local sshd. The first listing of a 100,000-file
# tree applied to an empty mirror (placeholders with the server's times),
# beside `rsync -a --list-only` of the same tree; then fetching a 1 GiB file
# into the mirror and saving it back, beside `scp` down and up. Both sides
# ride the same master connection. Peak memory of each side is printed too.
#
# The two sides take turns, run by run (ours, then the peer, over the same
# master), and after the first round every copy (our mirror's, the server's
# file after our save, scp's download and upload) must hold the file's bytes.
# Where the time goes: the bytes cross the shared master's encryption alike
# for both sides, which is most of the wall time here. Around it, a fetch
# asks the server for the file's fresh record first (one more command over
# the master, a round trip and a `vesk-remote scan`) and renames the finished
# download into place; a save writes the pending-saves file (flushed) before
# and after, and the server's `vesk-remote write` flushes the file to disk
# before its rename, which scp does not: the save stays safe against a crash,
# and costs that flush. Our process also copied every 64 KiB of a download
# twice (read into a buffer, then into a string past the output marker)
# before writing it; past the marker the bytes now go from the pipe into the
# file inside the kernel (splice). Before the turns, measured on the loaded
# machine: fetch 1.19, save 1.28 (each side timed in a block of its own).
# With the turns, at a load of 23-25 on 8 cores: fetch 0.89 and save 1.00
# before the splice, fetch 1.03 and save 1.17 after it (the save path is
# unchanged: runs differ by some 15% here). The listing row, 1.15 and then
# 2.43, moves as much with the load.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/tools/loopback_sshd.sh"
files=${1:-100000}
megabytes=${2:-1024}
runs=${3:-3}
programs=$(dirname "$(dirname "$bin")")/bin

tree="$cache/mirror-$files"
if [[ ! -f $tree.done ]]; then
  rm -rf "$tree"
  "$bin/remote_watch" tree "$tree" 1000 "$files"
  touch "$tree.done"
fi

work=$(mktemp -d /tmp/vesk-bench-mirror.XXXXXX)
cleanup() {
  stop_loopback_sshd
  rm -rf "$work"
}
trap cleanup EXIT
start_loopback_sshd
stage_remote_helpers "$programs" "$work"
ssh_command="ssh -F $VESK_SSH_CONFIG -o ControlPath=\$VESK_BENCH_CONTROL -o ControlMaster=no"
common=(bench "$work/s-ours" "$work/mirror" "$work/helpers" "$work/tmp")

listing=$("$bin/mirror" list "${common[@]}" "$tree" "$runs" -- \
  "rsync -a --list-only -e '$ssh_command' bench:'$tree/' > /dev/null")
value() { awk -v k="$1" -v c="$2" '$1 == k { print $c }' <<<"$3"; }
report mirror_listing "$(value ours 2 "$listing")" "rsync --list-only" "$(value peer 2 "$listing")"

# Random bytes: nothing along the way can make them smaller.
big="$work/home/big.bin"
head -c "$((megabytes * 1024 * 1024))" /dev/urandom > "$big"
cp "$big" "$work/original.bin"
moved=$("$bin/mirror" transfer "${common[@]}" "$big" "$runs" -- \
  "scp -q -O -F $VESK_SSH_CONFIG -o ControlPath=\$VESK_BENCH_CONTROL -o ControlMaster=no bench:'$big' '$work/scp-down.bin'" -- \
  "scp -q -O -F $VESK_SSH_CONFIG -o ControlPath=\$VESK_BENCH_CONTROL -o ControlMaster=no '$big' bench:'$work/home/scp-up.bin'" \
  "$work/original.bin" "$work/scp-down.bin" "$work/home/scp-up.bin")
report mirror_fetch "$(value fetch 2 "$moved")" scp "$(value fetch 3 "$moved")"
report mirror_save "$(value save 2 "$moved")" scp "$(value save 3 "$moved")"
awk '$1 == "memory" { printf "mirror peak memory: ours %.0f MiB (%.0f MiB before the transfers), scp %.0f MiB down, %.0f MiB up\n", $4 / 1024, $2 / 1024, $5 / 1024, $6 / 1024 }' <<<"$moved"
