# Shared by the peer benchmarks: where things are, wall times and the closing line.

bin=${VESK_BENCH_BIN:?run through ./dev bench}      # our benchmark programs
cache=${VESK_BENCH_CACHE:?run through ./dev bench}  # generated inputs, outside the checkout

# wall_seconds command...: one wall time of the command, its output dropped.
# Fails, saying so, when the command fails: a failed run's time means nothing.
wall_seconds() {
  local start end
  start=$(date +%s.%N)
  if ! "$@" >/dev/null; then
    echo "benchmark: $* failed; no time taken" >&2
    return 1
  fi
  end=$(date +%s.%N)
  awk -v s="$start" -v e="$end" 'BEGIN { printf "%.4f", e - s }'
}

# best_seconds command...: the best of three wall times of the command, its
# output dropped; fails when any run fails.
best_seconds() {
  local best="" t
  for _ in 1 2 3; do
    t=$(wall_seconds "$@") || return 1
    best=$(awk -v t="$t" -v b="$best" 'BEGIN { if (b == "" || t < b) b = t; printf "%.4f", b }')
  done
  echo "$best"
}

# best_of_both OURS PEER: the best of five wall times of each of two commands
# (functions of the caller), run in turn so that a change in the machine's load
# falls on both sides alike; prints "OURS PEER" in seconds. When a run of
# either side fails it says which and stops the benchmark: called as
# `read -r ours peer < <(best_of_both ...)`, the read finds nothing and fails.
best_of_both() {
  local ours="" peer="" t
  for _ in 1 2 3 4 5; do
    t=$(wall_seconds "$1") || { echo "benchmark: our side ($1) failed" >&2; return 1; }
    ours=$(awk -v t="$t" -v b="$ours" 'BEGIN { if (b == "" || t < b) b = t; printf "%.4f", b }')
    t=$(wall_seconds "$2") || { echo "benchmark: the peer ($2) failed" >&2; return 1; }
    peer=$(awk -v t="$t" -v b="$peer" 'BEGIN { if (b == "" || t < b) b = t; printf "%.4f", b }')
  done
  echo "$ours $peer"
}

# report NAME OURS PEER_NAME PEER: "NAME: ours 1.23 s, PEER 2.46 s, ratio 0.50".
report() {
  awk -v n="$1" -v o="$2" -v pn="$3" -v p="$4" 'function f(t) { return sprintf(t < 1 ? "%.3f" : "%.2f", t) }
    BEGIN { printf "%s: ours %s s, %s %s s, ratio %.2f\n", n, f(o), pn, f(p), o / p }'
}

# stage_remote_helpers PROGRAMS WORK: the built remote program from PROGRAMS
# laid out in WORK/helpers as the remote install looks for it, and an empty
# WORK/tmp for the server's temporary files.
stage_remote_helpers() {
  mkdir -p "$2/helpers" "$2/tmp"
  cp "$1/vesk-remote.version" "$2/helpers/VERSION"
  cp "$1/vesk-remote" "$2/helpers/vesk-remote-linux-x86_64"
}
