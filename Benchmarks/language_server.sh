#!/usr/bin/env bash
# The language-server client in one run:
# - framing and decoding 50 MB of answers recorded from clangd, beside
#   `jq -c .` on the same bodies (one a line);
# - 1,000 request round trips through LSPClient to an echo server, beside a
#   blocking loop on the same server's pipes (the floor);
# - ranking 20,000 completion labels at every keystroke of a few words,
#   beside `fzf --filter` on the same list for the same keystrokes; the
#   slowest keystroke of ours is printed too, keeping every match (as fzf
#   does) and keeping the best 200.
#
# Round trips, what we found: with two event threads shared by every client,
# each request was posted to its client's strand to be written, its answer
# read and called there, and a slow callback of another client held it up
# (8.7 times the raw pipes). Now the sender writes the framed request to the
# pipe itself (one write between two signal-mask calls, the body framed in
# place), and the client's own thread wakes once in epoll_wait, reads the
# answer in one read, re-arms the descriptor (one epoll_ctl) and wakes the
# waiting caller: one hop between that thread and the caller, where the raw
# loop has none. strace -c over 1,000 trips: per trip about 3 futex, 2 read,
# 2 write (both processes), 1 epoll_wait and 1 epoll_ctl. On a machine shared
# with other builds (load average 23 to 25 on 8 cores) the wake-ups of either
# side dominate: ratio 1.0 to 1.24 over several runs. On a virtual machine
# where a futex wake costs tens of microseconds (load 28 to 30) the same
# count per trip (strace -c: 3.1 futex, 2 read, 2 write, 2 rt_sigprocmask,
# 1 epoll_wait, 1 epoll_ctl; the raw loop: 2 read, 2 write and nothing else)
# gives 1.1 to 2.4: the hop from the client's thread to the caller (a futex
# wake and the caller's futex wait) and the epoll wait before it were what the
# raw loop does not pay. Now a caller that waits for its answer (the waiting
# request(), which the round trips use) reads it itself: it takes the
# reader's place before it writes, takes the pipe out of the epoll set the
# client's thread watches it through (so the answer wakes only the caller),
# waits in poll() and reads the answer in one read, then puts the pipe back.
# The client's thread sleeps through the whole run. strace -c over 1,000
# trips, per trip: 2 read, 2 write (both processes), 1 poll, 2 epoll_ctl (the
# pipe out of the set and back in), 2 rt_sigprocmask (SIGPIPE held back
# around the write) and no futex or epoll_wait; the raw loop: 2 read and 2
# write. What is left over the raw loop are those five cheap calls, none of
# which wakes a thread, and the JSON both sides make: on the virtual machine
# at load 13 to 20, ratio 0.99 to 1.15 in five runs of six and 1.46 in one,
# where the floor itself moved by half from run to run.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
mb=${1:-50}
dir="$cache/language_server-$mb"
mkdir -p "$dir"
[[ -s $dir/answers.lsp ]] || "$bin/language_server" record "$dir" "$mb"
[[ -s $dir/labels.txt ]] || "$bin/language_server" labels "$dir/labels.txt" 20000

# Both readers must see the same number of messages.
count=$("$bin/language_server" decode "$dir/answers.lsp")
lines=$(jq -c . "$dir/answers.jsonl" | wc -l)
if [[ $count != "$lines" ]]; then
  echo "language_server: $count messages decoded, jq read $lines" >&2
  exit 1
fi
ours=$(best_seconds "$bin/language_server" decode "$dir/answers.lsp")
peer=$(best_seconds jq -c . "$dir/answers.jsonl")
report language_server_decode "$ours" "jq -c ." "$peer"

ours_trips() { "$bin/language_server" roundtrips 1000; }
raw_trips() { "$bin/language_server" raw-roundtrips 1000; }
read -r ours peer < <(best_of_both ours_trips raw_trips)
report language_server_roundtrips "$ours" "raw pipes" "$peer"

# Every keystroke of each word, as a person types it.
keystrokes=()
for word in getValue parseTok bufsz rendLay updHandler; do
  for ((i = 1; i <= ${#word}; i++)); do keystrokes+=("${word:0:i}"); done
done
ours_all() { "$bin/language_server" rank "$dir/labels.txt" "${keystrokes[@]}" 2>/dev/null; }
fzf_all() { for q in "${keystrokes[@]}"; do fzf --filter "$q" <"$dir/labels.txt" || true; done; }
"$bin/language_server" rank "$dir/labels.txt" "${keystrokes[@]}" 2>&1 >/dev/null | sed 's/^/language_server_ranking: /'
"$bin/language_server" rank-head "$dir/labels.txt" 200 "${keystrokes[@]}" 2>&1 | sed 's/^/language_server_ranking: /'
ours=$(best_seconds ours_all)
peer=$(best_seconds fzf_all)
report language_server_ranking "$ours" "fzf --filter" "$peer"
