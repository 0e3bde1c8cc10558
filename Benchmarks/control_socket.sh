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
#   itself (about 26 us) is mostly the two wake-ups.
# - Pipelined: the one handling thread is busy for the whole exchange, so
#   its time is the server's. What the socket reports while that thread is
#   in a handler waits for the handler to return: the other threads woken by
#   the client's writes no longer take the connection's lock or the
#   connection itself (they did about 450 times in 300,000 requests, each a
#   futex wait or a change of thread). A page fault costs 12 to 16 us on this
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
# ./dev bench control_socket, load under 2: sequential 1.04 to 1.26,
# pipelined 1.27 to 1.62, median 1.42 over 15 runs (0.080 to 0.096 s
# against 0.058 to 0.063 s; the spread is the machine's, the same build
# from one minute to the next: the one handling thread's time for the same
# work varies from 27 to 43 ms).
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
