#!/usr/bin/env bash
# A generated 1 GB CSV: opening it (one pass that indexes every row) beside
# wc -l counting its lines, random rows read back one at a time, and finding
# a word that only the last row holds beside rg -c -i -F, in the same run.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

file="$cache/csv-1g.csv"
word=Zebracorn
[[ -s $file ]] || "$bin/csv" generate "$file" 1000 "$word"
wc -l "$file" >/dev/null  # both read from the page cache

rows=$("$bin/csv" open "$file")
if [[ ! $rows =~ ^[0-9]+$ ]]; then
  echo "csv: the generated file should fit the row limit: $rows" >&2
  exit 1
fi
echo "csv: $rows rows, $(wc -l <"$file") lines, $(du -h "$file" | cut -f1)"
ours=$(best_seconds "$bin/csv" open "$file")
theirs=$(best_seconds wc -l "$file")
report "csv open 1GB" "$ours" "wc -l" "$theirs"

read -r mean p99 slowest < <("$bin/csv" rows "$file" 10000)
echo "csv random row: mean $mean ms, 99th percentile $p99 ms, slowest $slowest ms over 10000 rows (limit 1 ms)"

read -r row searched < <("$bin/csv" find "$file" "$word")
if [[ $row -ne $((rows - 1)) ]]; then
  echo "csv: found $word in row $row, not in the last row $((rows - 1))" >&2
  exit 1
fi
theirs=$(best_seconds rg -c -i -F "$word" "$file")
report "csv find 1GB" "$searched" "rg -c -i -F" "$theirs"
