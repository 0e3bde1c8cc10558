#!/usr/bin/env bash
# Streams 256 MB of coloured text from a program through vesk-session to a
# pty drained to nothing, beside dtach doing the same and the program on the
# pty with no keeper (the floor); then times the echo of one typed byte
# through each keeper, 10,000 times.
# Both keepers must pass every byte through; then the three take turns, and a
# failed run stops the benchmark.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
mb=${1:-256}
presses=${2:-10000}
keeper=$(dirname "$(dirname "$bin")")/bin/vesk-session
tool="$bin/session_keeper"
input="$cache/session_keeper-$mb.txt"
[[ -s $input ]] || "$tool" generate "$input" "$mb"
command -v dtach >/dev/null || { echo "session_keeper: dtach is missing (scripts/bootstrap --bench)" >&2; exit 1; }

place=$(mktemp -d)  # private (0700): the keeper refuses open folders
trap 'rm -rf "$place"' EXIT

through_ours() { "$tool" drain -- "$keeper" attach "$place/o$RANDOM$RANDOM" -- /bin/cat "$input"; }
through_dtach() { "$tool" drain -- dtach -c "$place/d$RANDOM$RANDOM" -E -z -r none /bin/cat "$input"; }
no_keeper() { "$tool" drain -- /bin/cat "$input"; }
lower() { awk -v t="$1" -v b="$2" 'BEGIN { if (b == "" || t < b) b = t; printf "%.3f", b }'; }

# The keeper must deliver every byte before its time means anything.
size=$(stat -c %s "$input")
delivered=$(through_ours | cut -d' ' -f2)
if ((delivered < size)); then
  echo "session_keeper: only $delivered of $size bytes came through the keeper" >&2
  exit 1
fi
delivered=$(through_dtach | cut -d' ' -f2)
if ((delivered < size)); then
  echo "session_keeper: only $delivered of $size bytes came through dtach" >&2
  exit 1
fi

# Best of five, taken in turns so that a change in the machine's load hits all three alike.
ours="" peer="" floor=""
for _ in 1 2 3 4 5; do
  t=$(through_ours | cut -d' ' -f1)
  ours=$(lower "$t" "$ours")
  t=$(through_dtach | cut -d' ' -f1)
  peer=$(lower "$t" "$peer")
  t=$(no_keeper | cut -d' ' -f1)
  floor=$(lower "$t" "$floor")
done

echo_program=(/bin/sh -c "stty raw -echo; echo READY; exec dd bs=1 count=$((presses + 1)) 2>/dev/null")
read -r ours_median ours_p99 < <("$tool" echo "$presses" -- "$keeper" attach "$place/echo-ours" -- "${echo_program[@]}")
read -r peer_median peer_p99 < <("$tool" echo "$presses" -- dtach -c "$place/echo-dtach" -E -z -r none "${echo_program[@]}")

echo "session_keeper echo of one byte ($presses presses): ours median $ours_median us, p99 $ours_p99 us; dtach median $peer_median us, p99 $peer_p99 us"
echo "session_keeper floor (no keeper): $floor s for $mb MB"
report session_keeper "$ours" dtach "$peer"
