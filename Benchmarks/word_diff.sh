#!/usr/bin/env bash
# Changed-word ranges beside `git diff --word-diff=porcelain --no-index` on the
# same generated files: two fully different 2,000-unit lines; two 2,000-unit
# lines of one-character pieces in random orders, where the whole table is
# needed (git sees one word per line there); and a 50,000-line rewrite with
# one word changed in every line (our line differences, side-by-side rows and
# the word ranges of every pair). Whole processes, 50 runs a side for the
# single lines, whose time is nearly all process start (ours loads ICU), so
# the time of the same work inside one process is shown beside them.
# The ranges are checked first; then the sides take turns (best_of_both).
# Where the time goes (perf record, perf stat -r 30, on an 8-core VM at load
# 30 to 45): each of the 50 runs is mostly process start (loading ICU and the
# C++ libraries, about 150 page faults before any work, dear on a VM). The
# worst pair's own work was a third library calls for popcount (a plain
# x86-64 build has no instruction for it), then a second table of each row's
# counts before every 64-column word and 1.3 MB of zero-filled tables and
# token slots (448 page faults a run, git 190). Now the walk carries the two
# counts it compares and counts a row afresh only when it steps to it, bits
# are counted inline and token slots are 8 bytes: 50 worst pairs inside one
# process 0.24 to 0.14 s and 0.53 to 0.21 s (same minutes), 346 page faults a run.
# One run at load 45: word_diff_worst_lines ours 19.15 s, git 16.19 s, ratio 1.18.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
dir="$cache/word_diff"
mkdir -p "$dir"
[[ -s $dir/rewrite-new.txt ]] || "$bin/word_diff" generate "$dir"

differs_ok() { "$@" || [[ $? -eq 1 ]]; }  # exit status 1 means "differs"
fifty() { for _ in $(seq 50); do "$@"; done; }
peer() { differs_ok git diff --word-diff=porcelain --no-index --no-color --no-ext-diff "$@"; }

# Our answers must be the expected ones before their times mean anything.
if [[ $("$bin/word_diff" line "$dir/line-old.txt" "$dir/line-new.txt") != $'-\n+' ]]; then
  echo "word_diff: fully different lines got ranges" >&2
  exit 1
fi
if [[ $("$bin/word_diff" line "$dir/worst-old.txt" "$dir/worst-new.txt" | head -c 3) != "- 0" ]]; then
  echo "word_diff: the random lines got no ranges" >&2
  exit 1
fi
summary=$("$bin/word_diff" file "$dir/rewrite-old.txt" "$dir/rewrite-new.txt" | tail -1)
if [[ $summary != "pairs 50000, with ranges 50000" ]]; then
  echo "word_diff: rewrite gave $summary" >&2
  exit 1
fi

ours_fifty() { fifty "$bin/word_diff" line "$dir/$file-old.txt" "$dir/$file-new.txt"; }
peer_fifty() { fifty peer "$dir/$file-old.txt" "$dir/$file-new.txt"; }
for name in lines worst_lines; do
  file=${name%_lines}
  [[ $file == lines ]] && file=line
  work=$("$bin/word_diff" line "$dir/$file-old.txt" "$dir/$file-new.txt" 50 | sed -n 's/^seconds //p')
  echo "word_diff_$name: the same 50 pairs inside one process take $work s (the rest is process start)"
  read -r ours theirs < <(best_of_both ours_fifty peer_fifty)
  report "word_diff_$name" "$ours" git "$theirs"
done

ours_rewrite() { "$bin/word_diff" file "$dir/rewrite-old.txt" "$dir/rewrite-new.txt"; }
peer_rewrite() { peer "$dir/rewrite-old.txt" "$dir/rewrite-new.txt"; }
read -r ours theirs < <(best_of_both ours_rewrite peer_rewrite)
report word_diff_rewrite "$ours" git "$theirs"
