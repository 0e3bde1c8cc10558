# Shared by the peer benchmarks: where things are, wall times and the closing line.

bin=${VESK_BENCH_BIN:?run through ./dev bench}      # our benchmark programs
cache=${VESK_BENCH_CACHE:?run through ./dev bench}  # generated inputs, outside the checkout

# best_seconds command...: the best of three wall times of the command, its output dropped.
best_seconds() {
  local best="" start end
  for _ in 1 2 3; do
    start=$(date +%s.%N)
    "$@" >/dev/null
    end=$(date +%s.%N)
    best=$(awk -v s="$start" -v e="$end" -v b="$best" 'BEGIN { t = e - s; if (b == "" || t < b) b = t; printf "%.4f", b }')
  done
  echo "$best"
}

# report NAME OURS PEER_NAME PEER: "NAME: ours 1.23 s, PEER 2.46 s, ratio 0.50".
report() {
  awk -v n="$1" -v o="$2" -v pn="$3" -v p="$4" 'function f(t) { return sprintf(t < 1 ? "%.3f" : "%.2f", t) }
    BEGIN { printf "%s: ours %s s, %s %s s, ratio %.2f\n", n, f(o), pn, f(p), o / p }'
}
