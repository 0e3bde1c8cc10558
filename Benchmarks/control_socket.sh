#!/usr/bin/env bash
# Request/answer round trips on one connection through ControlClient and
# ControlServer, and through a minimal C echo pair over a unix socket (the
# floor), one at a time and pipelined, in the same run, the two in turn.
#
# Where the time goes (callgrind instructions per request over 20,000 round
# trips, strace -c -f):
# - Sequential, before: the client polled before each send and before each
#   receive, and the server read once more per request (a read that would
#   block, asio's speculative read on a plain descriptor): 8 system calls a
#   round trip against the echo pair's 4. Each line was read into a JSON tree
#   (a general lexer, ~3.5k instructions for 36 bytes) and the tree into the
#   message, and each message was built as a tree before it was written:
#   ~8k instructions to read, ~3.9k to write. Server 16.2k, client 12.7k.
# - Now the client sends and receives (it polls only when a call would block
#   or a deadline is set), the server's connection is a socket (a short read
#   ends the reading until the next readiness), plain lines are read without
#   a tree (anything else still goes to the full reader) and messages are
#   written member by member, and requests are handled where they lie in the
#   connection's buffer instead of a copy each. Server 5.9k sequential and
#   3.8k pipelined, client 2.5k.
# - The floor, pipelined: the echo side only copies bytes, so its time is its
#   start (~8.5 ms of its 14-24 ms) and the client encoding the requests (with
#   our encoder: making that 5x cheaper halved the floor too). Reading a
#   request and writing its answer alone take ~1.9k instructions (850 and
#   1,090), about the echo side's whole cost per request; asio's
#   per-connection strand, the reply ticket and the answer queue take about
#   as much again. 2.0x would need the server's whole work per request below
#   the cost of the JSON alone.
# Five runs in turn on the loaded machine: sequential 1.33-1.45 (before
# 1.52-1.64), pipelined 2.47-4.09 against the cheaper floor; ours pipelined
# took 0.058-0.079 s, before 0.17-0.26 s.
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
