#!/usr/bin/env bash
# A generated 1 GB CSV: opening it (one pass that indexes every row) beside
# wc -l counting its lines, random rows read back one at a time, and finding
# a word that only the last row holds beside rg -c -i -F, in the same run.
# Finding is timed as rg is, a whole run of the program: opening the file
# (its index) and one search; the search alone is printed too.
# Where the time goes on a virtual machine whose thread wake-ups and first
# touches of fresh memory are dear (perf record, perf stat, strace -c): no
# thread waits on another block by block (strace -c: 2 futex calls in an open,
# where handing blocks between threads took about 6900). Opening reads 128 KiB
# at a time, a piece that stays in the processor's cache from the copy out of
# the page cache to the classification of its bytes and the scan of their
# masks. A file of more than 16 MiB is read in two halves at once: a helper
# scans the second from the middle as if a record started there, and the
# calling thread, done with the first, reads on until both end a record at the
# same line break (the first one after the middle, unless the middle falls in
# a quoted field), then takes the helper's later rows: one wait, at the end.
# Of each thread's time about half is the copy and the page cache lookups (as
# for wc -l, which reads 16 KiB at a time), a third the scan, a tenth the
# classification (ours about 0.46 s beside wc -l's 0.57 s, the machine's load
# 20 on 8 processors). The index lives on 2 MiB pages faulted in a few MiB
# ahead of the scan: on 4 KiB pages each page's first write took a fault of
# the hypervisor's own, more than the scan's whole time; what remains is the
# zeroing of those pages, 0.03 s to 0.3 s as the machine has them ready or
# not. The search reads the same 128 KiB pieces,
# looking for the text's first and last letters 64 bytes at a time (AVX2):
# four fifths of it is the copy (the find 1.22 s beside rg's 3.00 s, same
# run).
# On a quiet machine (load 1-2) the find was 1.57 of rg: opening 0.16-0.28 s
# on two threads, then the search 0.18 s on one reading the file again, where
# rg reads it once through a mapping in 0.21-0.30 s (its system time a
# quarter of ours: our copies out of the page cache are most of both passes).
# A part of the file of 16 MiB or more is now searched in two halves at once
# (the helper's match counts only when the nearer half has none; one wait,
# at the end): the search alone 0.08-0.11 s, the find 0.92-1.09 of rg in
# the same minutes.
# On another machine (load 1-2), open 1.64-1.71 of wc -l and find 2.21-2.27
# of rg, where the build these figures came from took the same times as
# today's: wc -l read the file in 0.25-0.32 s there (0.57 s above), where
# our opening took about what it took here (the copies out of the page cache
# 47% of it, the scan 36%).
# On that machine again, quiet (load 1-2), five runs: open 0.86-1.06 of wc -l;
# find 0.85-1.14 of rg in four, 3.02 in one where rg took 0.09 s (0.27 s in
# the others) and ours 0.28 s. Two, four and eight readers of the file at
# once (dd, 128 KiB reads) take 0.05 s for the whole file, one alone 0.07 to
# 0.09 s: more than two threads would not read it faster here.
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
