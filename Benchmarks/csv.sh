#!/usr/bin/env bash
# A generated 1 GB CSV: opening it (one pass that indexes every row) beside
# wc -l counting its lines, random rows read back one at a time, and finding
# a word that only the last row holds beside rg -c -i -F, in the same run.
# Finding is timed as rg is, a whole run of the program: opening the file
# (its index) and one search; the search alone is printed too.
# Where opening's time goes (perf record per thread, perf stat; ours about
# 0.20 s beside wc -l's 0.29 s): copying the file out of the page cache is the
# larger part of the work, as for wc -l, and two reading threads share it,
# each classifying the bytes of the blocks it read (of a reading thread's
# time about half is the copy, a fifth the page cache lookups, a quarter the
# classification). The scan thread reads only the masks: each 64-byte block's
# quote parity gives the line breaks outside quotes, delimiters are counted a
# run at a time, and the index's pages are faulted in on a helper a little
# ahead of it (the faults were a fifth of the scan); half of what the scan
# still spends is the first write to each page of the index. The scan thread
# and each reading thread are now about equally busy.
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
ours_open() { "$bin/csv" open "$file"; }
peer_open() { wc -l "$file"; }
read -r ours theirs < <(best_of_both ours_open peer_open)
report "csv open 1GB" "$ours" "wc -l" "$theirs"

read -r mean p99 slowest < <("$bin/csv" rows "$file" 10000)
echo "csv random row: mean $mean ms, 99th percentile $p99 ms, slowest $slowest ms over 10000 rows (limit 1 ms)"

read -r row searched < <("$bin/csv" find "$file" "$word")
if [[ $row -ne $((rows - 1)) ]]; then
  echo "csv: found $word in row $row, not in the last row $((rows - 1))" >&2
  exit 1
fi
echo "csv search alone: best of three $searched s"
ours_find() { "$bin/csv" search "$file" "$word"; }
peer_find() { rg -c -i -F "$word" "$file"; }
[[ $(ours_find) -eq $((rows - 1)) ]] || { echo "csv: the search did not find the last row" >&2; exit 1; }
[[ $(peer_find) -eq 1 ]] || { echo "csv: rg did not find $word once" >&2; exit 1; }
read -r ours theirs < <(best_of_both ours_find peer_find)
report "csv find 1GB" "$ours" "rg -c -i -F" "$theirs"
