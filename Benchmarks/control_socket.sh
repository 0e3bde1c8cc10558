#!/usr/bin/env bash
# Request/answer round trips on one connection through ControlClient and
# ControlServer, and through a minimal C echo pair over a unix socket (the
# floor), one at a time and pipelined, in the same run, the two in turn.
#
# Where the time goes (callgrind instructions per request of the server
# process, 20,000 pipelined requests; strace -c -f; perf per thread):
# - A server thread runs the handler where the request was read, so a
#   request costs no hop between threads. Several threads wait on the
#   sockets at once; the kernel wakes the one that began to wait last, so
#   one connection's requests keep to one warm thread (27 changes of thread
#   in 30,000 sequential requests).
# - Sequential: 5 system calls a round trip (client send and receive; server
#   epoll_wait, one read, one send) against the echo pair's 4, and a system
#   call costs about 1.2 us on this VM; the round trip itself (about 26 us)
#   is mostly the two wake-ups. Pinned to one CPU, ours and the echo pair
#   take the same time (23.5 and 24.5 us); across CPUs ours is 1.1 to 1.3
#   times as long; under load (load average 10) it falls further behind
#   the echo pair (2 to 4 times), as the server did before its replies'
#   tickets were kept.
# - Pipelined: the one handling thread is the bottleneck, at 2.2k
#   instructions a request (4.0k before): reading the request's tree 0.49k,
#   checking its members 0.17k, the handler's own ControlResponse 0.2k,
#   writing the answer straight into room for the most it can take 0.23k,
#   the reply's ticket (kept by the connection, no allocation) 0.13k, two
#   lock pairs 0.11k, the rest the connection's own steps. The client's
#   building of its requests (about 30 ms for 100,000) is the same on both
#   sides.
# - Reading requests ahead on a second thread was tried: handing lines and
#   trees between threads (wake-ups, allocation in one thread and release in
#   another) made it 2.5 times slower on this VM.
# ./dev bench control_socket, quiet machine (load under 1.5): sequential 1.09
# to 1.34, pipelined 1.60 to 1.73 (0.097 s against 0.058 s); 1,000,000
# pipelined: 0.73 to 0.89 s against 0.49 to 0.52 s. At load 5 to 9 the
# pipelined ratio was 1.21 to 1.57: the echo pair suffers more from load.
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
