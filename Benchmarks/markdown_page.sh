#!/usr/bin/env bash
# A generated Markdown file to a whole HTML page (wrappers, anchors, formulas,
# diagrams, the page around them), beside cmark-gfm's HTML of the same file
# with the same parse options, in the same run: everyday notes and notes dense
# with formulas, at 1 MB and 5 MB to show the time grows with the input.
#
# Both sides are checked to succeed and to give HTML of the whole file before
# either is timed; then they run in turn (best_of_both), each as one program
# run with its output dropped.
#
# Where the time went (perf record -e cpu-clock, math 1 MB): about half was
# fresh memory, page faults and the zeroing of it, as the parser's tree arena
# never took back what cmark freed (~70 bytes of new memory per byte of text);
# freed small pieces are now reused. The text is measured in one pass
# (UTF-8, nesting, tables, where formulas and fenced code may be) and parsed
# once, formulas and all. Counted by callgrind (math 1 MB, 343 M instructions
# against cmark-gfm's 202 M): the parse 39%, the measure and the formula scan
# 21%, writing the HTML 36% (escapes 6%, formulas put back 12%); the rest of
# the gap is fresh memory, which is why the wall-clock ratio is well under
# the instruction ratio. On a machine at load 30 on 8 cores, runs of the same
# build gave math 1 MB 0.80 and 1.38, 5 MB 1.07 and 1.29: compare ratios only
# from a quiet machine.
# Then the parse moved into a helper program held to a processor-time and
# memory bound, and the page took 1.65 to 2.5 times cmark-gfm's time: the
# helper's tree came back through a pipe into a growing copy, was copied
# again to be checked, and on a virtual machine each fresh page's first touch
# and zeroing were most of the time (26,000 page faults for math 1 MB, where
# cmark-gfm takes 11,700). Now the tree goes to a file in memory that is
# sealed and mapped once the helper has ended; the helper's memory and nodes
# lie on large pages and a node is 52 bytes where it was 76; the page's long
# texts are reserved with their pages mapped in one call, and the page
# skeleton goes around the body in place. Quiet machine, 5 runs: prose
# 0.95-1.24, math 1.00-1.42 (load 1-2). What is left: the helper's parse
# takes about what cmark-gfm's whole run does (most of it zeroing the
# parser's fresh memory, as for cmark-gfm; then our copy of its tree), and
# the page's own work comes after it; for formulas, finding and putting them
# back, which cmark-gfm does not do.
# Three runs on a quiet machine (load 1-2) a day later, the same code: prose
# 1MB 1.22-1.38, 5MB 1.12-1.45; math 1MB 1.62-1.78, 5MB 1.37-1.48. Math 1 MB
# in order (strace -f -ttt): the helper starts about a third of the way in,
# after the page's start, the file's reading, its measure and the formulas
# taken out; the helper's run is about cmark-gfm's; then the tree is read, the
# HTML written and the formulas put back. Of the page process's own samples
# (perf, call stacks), taking the formulas out is a fifth, putting them back
# a sixth, the loader a tenth (this tool links ICU and the C++ library
# shared; linked as vesk is, no change past the noise).
# The page's finishing steps (heading ids, task-list classes, formulas put
# back) each wrote a fresh copy of the page, a first touch for every 4 KiB
# of it (some 12 us each on this machine); they now lengthen the page where
# it lies, from its end backwards. Timed between the steps, prose 1 MB:
# ids and classes 7.5-15.7 ms -> 3.3 ms. The helper is linked static: its
# start 4.8 -> 2.6 ms (129 -> 32 page faults). It maps its sealed input
# rather than copying it. The formula scan finds its marked bytes 64 at a
# time, searches for a closing "\)" directly until the paragraph's searches
# have read it over (then the table as before), and finds backtick runs with
# memchr; callgrind, math 1 MB: the scan 32.9M -> 12.5M instructions, the
# page process 116M -> 92M. Wall time did not follow for formulas: the page
# process's 75 ms of processor time (2,600 page faults; the peer's whole run
# takes 65 ms) is mostly fresh memory: its formulas (13,300 records of three
# strings), the text with tokens, the page; and, validating the helper's
# 7.9 MB tree, the loads of nodes[next] (each a TLB miss over the mapped tree
# on this virtual machine: 3 ms). Five runs after, quiet machine: prose 1MB
# 1.13-1.31, 5MB 1.08-1.20; math 1MB 1.52-1.75, 5MB 1.38-1.41 (before,
# the same day: prose 1.29-1.39, math 1.41-1.57).
# Counted by page faults per function (math 1 MB, the page process alone):
# a fifth of them were the page's head going in front of a body that had
# filled its room, which copied the page into twice its room; a long body
# now has room for the head (and a page without it is copied once at its
# exact size). Page allocations of the page process 4,190 -> 4,093; its
# processor time moves by more than that from run to run. Tried and not
# kept: checking the helper's tree in one pass in order (links kept until
# the node they name is reached), to spare the out-of-order loads of
# nodes[next]: the page process's time did not move, as the first touch of
# each page of the tree is the cost, in whatever order.
# Timed between the steps, math 1 MB: measure 2.5 ms, formulas out 15 ms,
# text handed over and helper started some 4 ms, the helper's run 40-50 ms
# (the page process idle), HTML 7-10 ms, finishing 16-22 ms (of it the page
# copied into fresh room, 1.7 -> 2.5 MB, as the formulas' markup outgrew the
# room reserved), page around it 4 ms. Now, while the helper runs, the page
# process makes the tree's copy of the text and every formula's markup (as
# far as the page's bytes could hold them), and the page's room counts that
# markup, so the formulas go back where the page lies: finishing 9 ms, the
# work alongside 8-11 ms, hidden in the helper's run. Best of 50 in turn
# with the build before (hyperfine, quiet): math 1 MB 107 -> 96 ms, prose
# 1 MB 92 -> 87 ms, cmark-gfm 66 and 82 ms. This tool is now linked as vesk
# is (start 7.3 -> 2.8 ms of processor time, 207 -> 90 page faults). Two
# runs after, load 2-6: prose 1MB 1.13-1.27, 5MB 0.98; math 1MB 1.37-1.38,
# 5MB 1.31-1.36. What is left beside cmark-gfm: the formulas taken out
# before the helper can start (records of three strings each: their
# allocations and fresh pages), and the HTML written and finished after it.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

file=""
ours() { "$bin/markdown_page" page "$file"; }
peer() { cmark-gfm --sourcepos --smart -e table -e strikethrough -e tasklist "$file"; }

for kind in prose math; do
  declare -A took=()
  for megabytes in 1 5; do
    file="$cache/markdown_page-$kind-$megabytes.md"
    [[ -s $file ]] || "$bin/markdown_page" generate "$file" "$megabytes" "$kind"
    # The same work: the same headings, tables, code blocks, quotes and list
    # items on both sides.
    if ! ours | grep -q '</main></body></html>$'; then
      echo "markdown_page: no whole page for $file" >&2
      exit 1
    fi
    blocks='<(h[1-6]|table|pre|blockquote|li)[ >]'
    ours_blocks=$(ours | grep -oE "$blocks" | wc -l)
    peer_blocks=$(peer | grep -oE "$blocks" | wc -l)
    if [[ $ours_blocks -eq 0 || $ours_blocks -ne $peer_blocks ]]; then
      echo "markdown_page: $ours_blocks blocks on our page, $peer_blocks from cmark-gfm, for $file" >&2
      exit 1
    fi
    read -r best_ours best_peer < <(best_of_both ours peer)
    took[$megabytes]=$best_ours
    report "markdown_page $kind ${megabytes}MB" "$best_ours" cmark-gfm "$best_peer"
  done
  awk -v a="${took[1]}" -v b="${took[5]}" -v k="$kind" \
    'BEGIN { printf "markdown_page %s: 5MB takes %.2f times as long as 1MB\n", k, b / a }'
done
