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
# for both sides (ssh and sshd each near a whole core), about 1.8-2.2 s of a
# 1 GiB transfer. Around it, a command takes 35-55 ms to start on the
# server; a fetch is one command (the remote program's fetch job tells the
# record of the file it opened and sends that same file's bytes). The disk
# was the rest: on this machine's ext4 (no journal, online
# discard, a disk with a write cache) a rename over a 1 GiB copy wrote the new
# file out first and freed the old one's blocks (0.1-0.9 s), the server's
# flush before its rename waited for the whole file (0.6-1.0 s), and the
# pending-saves file's flush paid for earlier writes (up to 0.35 s). Now the
# download goes to the disk as it arrives, the server's write hands its bytes
# to the disk and flushes them in steps (its last flush takes some 20 ms), a
# replaced file is freed after the answer, and the upload starts beside the
# pending-saves write. Fetch went from 1.19-1.65 to 0.74-1.04, save from
# 1.51-2.17 to 0.95-1.42, most near 1.05 (runs at a load of 1-3 differ by
# some 15%; the first round's save also pays for writing out the new input).
# What the save had left was the new file the server writes for its rename
# (scp writes over the old file in place): sshd, the busiest process, waited
# on a full 64 KiB pipe while the writer was in the file system. Over the
# same master, 1 GiB piped into `cat` writing a new file took 2.2-2.9 s, into
# `dd conv=notrunc` over an existing one 1.9-2.4 s, as scp; `vesk-remote
# write` with no flush at all was as slow as `cat`, so the flushes are not
# it. With a 1 MiB input pipe it took 2.12 s on average over 7 runs, scp
# 2.10 s, the 64 KiB pipe 2.40 s. A download then still came through
# `head -c` and its 64 KiB pipe; at a load of 11 the fetch fell behind (1.09-1.24)
# while the save led (0.81-0.87). On a quiet machine afterwards: fetch 0.91,
# save 0.88. The listing, whose code did not change, went 0.90, 1.16 and
# 1.23 in three quiet runs: two thirds of our process's time is the kernel
# making the 100,000 placeholders (creating each file, setting its times,
# closing it; four threads), work `rsync --list-only` does not do, and this
# file system slows down making files right after the last run removed as
# many (it looks for recently freed inodes).
# Bases cost the fetch and the save a second read of each file to digest
# it; the digest is now taken from the bytes as they stream through, once.
# What it still costs: past the marker a fetch's bytes go through this
# process (read, SHA-256 with the processor's instructions, write) instead
# of being spliced into the file inside the kernel, some 0.5 s of one core
# per GiB, hidden only while a core is free for it. Each fetch still writes
# the pending-saves record anew and flushes it for its new base. In one run
# at a load of 31-41 (every time some ten times the quiet machine's):
# fetch 1.01 of scp, save 0.91; the listing, whose placeholders are made
# by four threads that then wait for cores, 4.04 of rsync.
# Since the mirror takes a copy out before it replaces one, the listing's
# code path for an empty mirror is the one it was (the only additions are a
# byte budget on the server and the cut flags); its spread is the load's.
# Side by side in the same minutes at a load of 31-38, the listing before
# this change took 12.9-30.5 s against rsync's 3.4-6.4 s (ratios 2.7-8.5),
# after it 19.0-33.5 s (3.5-5.7). Where the time goes, by perf: in the
# placing threads three quarters is the kernel making inodes (ext4's inode
# table insert alone a quarter, then slab allocation and the directory
# entry), the path walk under 2%; the mirror queue's thread spends its own
# share on the tables of records and claimed names (rehashing some
# 7% of it) and on folding each name. The tables now get their room
# before a large listing fills them, and up to eight threads place the
# files. A listing applied while it streams in (placers beside the reader)
# was tried and gained nothing at this load: every side waits for cores,
# and the command then stays open as long as the placing, near its timeout.
# Whole runs after it, at loads of 33-44: listing 2.95 of rsync (24.5 s
# against 8.3 s), and 8.06 in a single run at a load of 44, where fetch
# was 1.06 of scp and save 1.39 (a GiB took 43-71 s either way).
# On a quiet machine (load 1-2), the commit before beside it in the same
# minutes: fetch 1.09-1.54 (before 1.20-1.52), save 0.79-1.19 (before
# 0.99); with the writeback steps taken out the fetch went 1.04 and 1.16
# against 1.22 and 1.14 with them: the spread of one binary is wider than
# any difference found.
# A fetch is now one command: the remote program's fetch job opens the file
# once, tells its record (size, time, kind) on standard error and sends that
# same file's bytes, where the fetch used to ask a scan for the record and
# then run `head -c` (one more process start on the server and round trip,
# and a record that could be of another file than the bytes). Ten rounds
# with a 2,000-file tree at a load of 1-2.6, main's release build beside
# this one taking turns in the same minutes (best of three runs each):
# before, fetch 2.38-3.00 s (median 2.87), 1.11-1.46 of scp (median 1.27);
# after, in five rounds, 2.10-2.65 s (median 2.47), 0.98-1.25 of scp
# (median 1.18); the save, whose code did not change, 0.79-1.19 both ways.
# Where the time goes: the same 1 GiB sent over the master to /dev/null,
# four runs each, took 2.0-3.0 s by `head -c`, 2.4-3.1 s by the fetch job,
# 2.35-2.7 s with the job splicing the file into its output pipe and
# 2.7-3.0 s splicing through a 1 MiB pipe: ssh and sshd's encryption sets
# the pace and how the server hands the bytes on does not show, so the job
# reads and writes plainly. What the fetch still has beside scp is its
# bytes passing through this process (marker cut, SHA-256, write) and the
# finish (the exchange into place, the pending-saves record's flush).
# That flush was most of the finish: on this disk a flush waits for every
# byte written before it, so the record's small file paid for the whole
# download, 0.18-0.66 s of a 2.1-2.7 s fetch (strace). The download is now
# flushed while it comes, by a thread of its own each 32 MiB; at its end the
# last flush takes some 25 ms and the record's 1 ms, and the copy is on the
# disk before the record names it as the base. At a load of 1-10, seven
# runs just before the change and eight just after: fetch 0.94-1.34 of scp,
# median 1.06 (ours 2.12-2.70 s) before, 0.83-1.18, median 1.00 (ours
# 1.95-2.42 s) after; the save, unchanged, 0.84-1.13 both ways.
# Each round timed alone (two runs of five rounds): ours 2.07-2.29 s where
# scp took 2.01-2.71 s, but the second round 2.98-3.23 s every time, the
# first fetch that replaces a whole copy, right after the first save made
# the server's file anew; its write calls into the page cache took 1.8-2.0 s
# against 0.4 s in the first round (strace, with or without the flushes and
# the writeback steps), where a plain 1 GiB write of a new file takes
# 0.17 s on this machine. The best round is what the ratio shows: over
# fourteen runs after the change, 0.83-1.24 of scp, median 1.04.
# Why the second round is slow (perf of that fetch alone): 60% of the
# process's samples are the kernel copying into new page-cache pages, 1.46 s
# against 0.45 s in the third round, and its reader never waits for ssh
# (167 switches against 6,900). The download is made beside the copy it
# replaces, so that fetch is the first to hold two copies at once, and the
# pages it takes are ones this virtual machine's host had taken back (its
# kernel reports free memory to the host), each first touch a fault there;
# later fetches get the pages the replaced copies gave back. scp writes
# over its own file and needs none. Checking the copies after the last
# round instead of the first left it as it was (3.28 and 3.33 s).
# Thirteen runs the next day, load 1-3: fetch 0.87-1.22, median 1.03 (ours
# 1.87-2.25 s at best, scp 1.85-2.30 s); save 0.80-1.05, median 0.99. After
# the last byte a fetch spends some 25 ms (the last flush, then the record
# and the exchange). Round by round (24 rounds, the second ones left out)
# ours took 2.30 s on average and scp 2.35 s, ours the faster in 12: the
# ratio's spread is the shared master's, and the best of our four counted
# rounds meets scp's best of five.
# What a fetch still has that scp has not, measured on this machine: new
# pages. scp writes over its own file, whose pages are in memory; a fetch
# writes a new file beside the copy it replaces, and this virtual machine
# hands freed memory back to its host at once (page reporting with no
# delay), so each page a new file takes is a fault there. With dd, 1 GiB
# written over a file in the page cache took 0.35 s, into a new file
# 2.2 s (three runs each, a load of 5). The fetch's own thread did that
# writing and the digest too: the digest now runs on a thread of its own,
# handed each 1 MiB buffer once full (four buffers, then the reader waits),
# and the reading thread only reads and writes, as scp does. One flush at
# the end in place of one each 32 MiB was tried and measured: the end's
# flush then took 0.46 and 1.37 s (strace) against some 25 ms, since a
# flush on this disk waits for every byte written before it, so the steps
# stay. At a load of 6-10 (other builds on the machine, every figure some
# 2.5 times a quiet one's) in turns with the commit before, transfer
# rounds only, best of three: before 1.00-1.34 of scp (ours 4.44-9.30 s),
# after 1.06-1.26 (ours 4.97-6.78 s); the spread is the load's. What
# moved is the reading thread's time (sampled per thread): 1.1 s of a core
# per GiB, the digest's thread 0.9 s, where the one thread took 1.75-2.5 s;
# on a machine with a core to spare that is the part a fetch waits for.
# What the reading thread paid for was the new file's pages and the disk.
# A test program writing 1 GiB in 1 MiB writes took 0.4-1.5 s of processor
# time into a new file, 0.16-0.20 s over a file in the page cache; and with
# sync_file_range every 8 MiB its writes over the cached file took 1.0-1.4 s
# of wall time against 0.22-0.27 s without (the call waits while the disk's
# queue is full). So the copy a fetch replaces is now kept as the
# connection's spare (one at most, Vesk's own: spare- and a UUID in the
# downloads folder, locked while kept, swept once its keeper ended; only a
# copy with one name, no extended attributes and no other open description
# anywhere, as a write lease tells), and the next download of 8 MiB or more
# writes over it in place and is cut to size before its last flush; the
# digest, the flushes in steps and the exchange into place are as they
# were. The flusher's thread now also hands each step to the disk, and
# the reading thread only reads and writes. The tool tells each round on
# standard error, with the processor time of our process and of scp's
# command. In turns with the commit before, rounds 3-5 (the ones that find
# a spare; rounds 1-2 write new files either way): at a load of 15-17
# (other builds and tests on the machine), before 8.13-9.55 s with
# 2.77-3.53 s of processor, 1.43-1.46 of scp's round; after 6.24-7.07 s
# with 1.91-1.92 s, 1.26-1.34. At a load of 2-14, before 4.94-8.69 s with
# 3.17-4.03 s, 1.10-1.64; after 4.52-7.79 s with 1.89-2.19 s, 0.85-1.68
# (one round at 1.68, the rest 0.85-1.16). scp's command took 0.83-1.39 s
# of processor throughout: our process's own cost beyond scp's went from
# some 2-3 s per GiB to 1 s. The best rounds over the whole runs (load
# 2-24): before 1.13-1.45 of scp in eight runs, after 0.87-1.36 in nine,
# 0.97 in the one started at a load of 2. What is left beside scp is
# mostly the digest, 0.8 s of a core per GiB (SHA-256 runs at 1.3 GB/s
# here): hidden while a core is free for it, which at such loads there
# seldom is.
# The digest is now AES-128 GMAC under a key of its own (kept beside it in
# the record, never sent): 0.15 s a GiB here against SHA-256's 0.72 s, with
# the processor's AES and carry-less multiply instructions, and no server
# can send bytes made to match another file's digest without the key. At
# that cost it runs on the reading thread, on the bytes just read and still
# in the cache, and the digest's thread and its four buffers are gone: in
# turns with the thread (same binary), 1.04 and 1.05 of scp inline against
# 1.14 and 1.16 on a quiet machine, 1.21 and 1.06 against 1.29 and 1.17 at
# a load of 11 to 12. In turns with the commit before, rounds 3-4: at a
# load of 2-5, before 0.95-1.22 of scp (median 1.16) with 1.74-2.09 s of
# processor, after 1.00-1.13 (median 1.03) with 1.16-1.39 s; beside a full
# test run (load 3-25), before 0.79-1.35 with 1.60-1.92 s, after 0.96-1.17
# with 0.84-1.35 s, scp's command 0.72-1.14 s throughout. Our process's
# processor time beyond scp's went from about 1 s a GiB to 0.1-0.35 s; what
# the ratio still shows from run to run is mostly the shared master's
# spread (scp's own rounds ranged 3.0-4.4 s in one quiet run).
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
