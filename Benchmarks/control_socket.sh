#!/usr/bin/env bash
# Request/answer round trips on one connection through ControlClient and
# ControlServer, and through a minimal C echo pair over a unix socket (the
# floor), one at a time and pipelined, in the same run, the two in turn.
#
# Where the time goes (callgrind instructions per request, the difference of
# 2,000 and 4,000 round trips, each process apart; strace -c -f):
# - A server thread runs the handler where the request was read, so a
#   request costs no hop between threads. Several threads wait on the
#   sockets at once (the kernel wakes the one that began to wait last, so
#   one connection's requests keep to one warm thread); another is called
#   there only when a handler would leave none waiting. A first version
#   called one before every handler: two threads then took the requests in
#   turn, each woken cold, and the sequential round trip cost 3 to 6 times
#   the echo pair's on the loaded machine (it is the same with one thread).
# - Sequential: 5 system calls a round trip (client send and receive; server
#   epoll_wait, one read, one send) against the echo pair's 4. Server 4.2k
#   instructions a request, client 2.3k; the echo side 40, its client 0.9k.
# - Pipelined: each wake-up reads everything waiting (a 256 KiB read), the
#   requests are handled where they lie in that batch, and the answers of a
#   batch leave in one send once its last is given (or every 64 KiB). Server
#   3.3k instructions a request: decoding the request 0.74k, encoding the
#   answer 0.43k, copying 0.37k, malloc and free 0.38k, the reply and its
#   ticket 0.5k, the connection's own work 0.08k. The echo side copies bytes
#   only (no user-space work per request); its client's encoding, 1.0k, is
#   the same on both sides.
# - The cost is in the handler's call and the JSON, not in the waking: the
#   echo pair wakes as often. Below 2.0 pipelined stays as long as a batch
#   takes one read and one send.
# ./dev bench control_socket, the machine under load (load average 9 to 30):
# sequential 1.23 (3.19 s against 2.58 s), pipelined 1.54 (0.120 s against
# 0.079 s); with a thread called before every handler, sequential was 3.00.
# With every answer charged to the budget before it is made (a reservation
# per request: one more lock of the connection and two atomic updates), on a
# machine at load 15-23: the script's run, sequential 3.22 (11.49 s against
# 3.57 s), pipelined 1.04 (0.591 s against 0.566 s); the server before the
# change in the same minutes, in turn with ours (20,000 sequential, 100,000
# pipelined, three runs each): sequential ours 4.6-9.1 s, before 4.0-5.8 s,
# echo 0.83-0.97 s; pipelined ours 0.48-0.68 s, before 0.51-0.59 s, echo
# 0.45-0.66 s. At this load the sequential round trip is the scheduler's.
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
