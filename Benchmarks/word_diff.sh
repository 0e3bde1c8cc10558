#!/usr/bin/env bash
# Changed-word ranges beside `git diff --word-diff=porcelain --no-index` on the
# same generated files: two fully different 2,000-unit lines; two 2,000-unit
# lines of one-character pieces in random orders, where the whole table is
# needed (git sees one word per line there); and a 50,000-line rewrite with
# one word changed in every line (our line differences, side-by-side rows and
# the word ranges of every pair). Whole processes, 50 runs a side for the
# single lines, whose time is nearly all process start, so the time of the
# same work inside one process is shown beside them.
# The ranges are checked first; then the sides take turns (best_of_both).
# The tool is linked as `vesk` is (C++, ICU and libuuid from their static
# archives, --as-needed: it loads libc and libm alone), so a run's start is
# that of a program of ours and not the binding of shared C++ and ICU (the
# hunk headers of the line differences are written without fmt, whose shared
# library would bring the shared C++ library back). The
# word ranges themselves run in the desktop app, which starts once; what it
# gains here is the smaller table and token slots below.
# Where the time goes (perf stat -r 30, perf record -e page-faults, strace,
# LD_DEBUG=statistics, on an 8-core VM at load 5 to 12): linked against the
# shared libraries, a run mapped libicuuc, libicudata (31 MB), libstdc++,
# libgcc_s and libfmt, and the loader took 5 to 16 million cycles, 80% of it
# binding 1,900 symbols; 348 page faults a run (git 191), 160 of them the
# worst pair's own: the table of common subsequences, 2,001 rows of 32 words
# (512 KB), a fresh mapping filled page by page, and 32-byte tokens grown by
# doubling. Now the table keeps the first row of every band of 64 rows and
# the rows of the band the walk is in, computed again up to the walk's column
# when the walk enters it (about half the table is computed twice; 25 KB at
# most, kept by the thread from call to call), tokens are 16 bytes and
# reserved once; the loader binds 120 symbols in about 1 million cycles; 147
# page faults a run, of which about 40 the loader's relocations and 35 the
# pair's work. No initialiser of VeskCore runs at start (the binary's eight
# are libstdc++'s, no iostream), and no ASCII line touches ICU (its data is
# mapped in the binary, read only where used). Inside one process the worst
# pair takes about a fifth longer, the price of the small table (500 pairs
# 0.11 to 0.15 s, main 0.09 to 0.14 s, same minutes); a line of fewer than
# 64 pieces computes no row twice.
# One run at load 5 to 7: word_diff_worst_lines ours 0.600 s, git 0.804 s,
# ratio 0.75 (main's build in the same minutes: 0.894 s, git 0.833 s, 1.07).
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
