#!/usr/bin/env bash
# Request/answer round trips on one connection through ControlClient and
# ControlServer, and through a minimal C echo pair over a unix socket (the
# floor), one at a time and pipelined, in the same run, the two in turn.
#
# Where the time goes (callgrind instructions per request of the server
# process, 20,000 pipelined requests; strace -c -f; perf per thread; page
# faults counted per thread with perf record -e page-faults):
# - A server thread runs the handler where the request was read, so a
#   request costs no hop between threads. Several threads wait on the
#   sockets at once; the kernel wakes the one that began to wait last, so
#   one connection's requests keep to one warm thread.
# - Sequential: 5 system calls a round trip (client send and receive; server
#   epoll_wait, one read, one send) against the echo pair's 4; the round trip
#   itself (about 26 us) is mostly the two wake-ups. The answer a quick
#   handler gives leaves as the last step before its thread waits on the
#   sockets again, as the echo server's send is followed at once by its
#   read: the woken client runs on the server's CPU as it sleeps. Before, it
#   left from inside the handler; the client, woken, took the CPU from the
#   server thread still in it, and its next request woke a second thread,
#   which found the handler still running and set a timer to look again a
#   millisecond later (a third wake-up): under load that made the round
#   trip 4 to 6 times the echo pair's, now 0.8 to 1.5 in the same minutes.
#   An answer held so is sent by a look a millisecond later when the handler
#   goes on after giving it (about one timer set per millisecond of a busy
#   connection: 1,590 in 30,000 round trips, and 740 futex calls, against
#   1,455 and 110 before).
# - Pipelined: the one handling thread is busy for the whole exchange, so
#   its time is the server's. What the socket reports while that thread
#   serves the connection, in a handler or between two, is left to it: it
#   looks before it stops and when each handler returns, and a look a
#   millisecond later takes it in only while the same run of the handler
#   still goes on. Before, the other threads woken by the client's writes
#   took the connection's lock whenever its thread was between handlers,
#   and the millisecond looks took the reading over even once the handler
#   had returned: about 80 futex calls in 100,000 requests, two dozen of
#   them sleeps of the handling thread, which ran 35 to 55 ms for the
#   exchange; now none, and 26 to 30 ms. A page fault costs 12 to 16 us on this
#   VM: a connection keeps its last batch's buffer for the next and reads on
#   once less than a read block of requests waits, so a stream costs no fresh
#   pages once started (server faults: 1,400 in 300,000 requests before,
#   under 700 now, most of them the process's own start).
# - Per request, 1.5k instructions (2.2k before a compact request was read
#   without a tree): reading the compact request line in one pass, its id
#   and command copied into the request itself, 0.3k; the handler's own
#   ControlResponse 0.2k; writing the answer straight into room for the most
#   it can take 0.23k; the reply's ticket (kept by the connection, no
#   allocation) 0.13k; two lock pairs 0.11k; the rest the connection's own
#   steps. A line with arguments, a space or an escape is read into a
#   checked tree as before (0.7k more). The client's building of its
#   requests (about 30 ms for 100,000) is the same on both sides.
# - Answers gathered leave in sends of up to 128 KiB (64 KiB before): each
#   send that wakes the client costs the sending thread tens of
#   microseconds on this VM, and there are half as many.
# - Reading requests ahead on a second thread was tried: handing lines and
#   trees between threads (wake-ups, allocation in one thread and release in
#   another) made it 2.5 times slower on this VM. Also tried and not kept:
#   link-time optimisation of the control files (5% fewer instructions, for
#   a far slower release link); sends of 256 KiB (past a socket's usual
#   208 KiB buffer a send is cut short and waits for room; 192 KiB was no
#   better than 128 past the noise); keeping the allocator from trimming
#   its heap (no change past the noise).
# ./dev bench control_socket on a quiet machine: pipelined 1.28 to 1.46,
# 1.36 in the middle, over 30 runs (0.070 to 0.080 s against 0.052 to
# 0.059 s, of which building the 100,000 requests in the client takes 30 to
# 45 ms on both sides); sequential 0.87 to 1.17 over 18 runs.
# On a loaded 8-core VM (load 20 to 30), 30,000 requests, the server before
# this change and after run in turn: sequential 4.31, 1.71, 1.03 before and
# 1.45, 0.82, 0.95 after; pipelined 1.30, 1.15, 1.95 before and 1.06, 1.20,
# 1.10 after. The pipelined exchange makes no futex call and about 20
# epoll waits in all on either side.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
count=${1:-100000}

for kind in sequential pipelined; do
  ours() { "$bin/control_socket" "ours-$kind" "$count"; }
  echo_pair() { "$bin/control_socket" "echo-$kind" "$count"; }
  # Every answer must come back, right, on both sides before the times mean anything.
  if ! ours || ! echo_pair; then
    echo "control_socket: $kind answers missing or wrong" >&2
    exit 1
  fi
  read -r o p < <(best_of_both ours echo_pair)
  report "control_socket_$kind" "$o" echo "$p"
done
