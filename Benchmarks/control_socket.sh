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
#   epoll_wait, one read, one send) against the echo pair's 4. The answer
#   leaves from inside the handler, on the thread that made it: nothing else
#   waits there, the socket takes it at once, and nothing holds it for the
#   thread's return or a look (strace -c -f, 30,000 round trips: 30,094
#   epoll waits, 30,000 sends, 157 timers set: looks at events that came
#   while a handler ran, and the sweeps). Holding it for the thread's
#   return, as an earlier version did, made each round trip pay for that
#   return; an answer is kept now only where that spares the client a
#   wake-up (below). What is left is the wake-ups, which
#   on this VM are most of the time (perf: a third of the samples where a
#   send or a read wakes the other side). The echo pair runs as one: its
#   server's blocking read is woken on the CPU its client has just left (perf
#   stat: 0.98 CPUs busy, 15 to 17 us of CPU a round trip); our threads'
#   epoll wait is woken on a CPU of their own (0.5 CPUs busy, 27 to 50 us of
#   CPU a round trip, as many context switches), and under load each wake-up
#   waits for its turn there. So the sequential ratio follows the machine's
#   load, from 1.3 to 5 between runs of the same code at load 15 to 18, and
#   the answer's path does not move it.
# - Sequential, the socket's reports: the answer's send wakes the client on
#   the answering thread's CPU, and the client, run at once, often sent its
#   next request before that thread was back in epoll_wait, so the request
#   woke another thread waiting there (perf sched, 20,000 round trips: the
#   client woke three server threads in turn, a third of the server's
#   switches were preemptions, 0.55 CPUs busy; pinned to one CPU the same
#   code took 0.47 s for 30,000, loose 1.0 to 2.3 s). Now a socket that has
#   reported is watched again (EPOLLONESHOT, re-armed) only once the thread
#   that took the report is done with it, or a millisecond into a handler's
#   run, and that thread, having answered, reads the socket once more:
#   about half the requests are taken there without a wake-up (perf stat,
#   30,000 round trips: 15,776 epoll waits against 30,154, 45,687 reads,
#   14,900 re-arms, 1,758 timers set and 1,012 futex calls, from the looks
#   into handlers' runs), 0.99 CPUs busy. In turn with the server before it,
#   at load 6 to 11 (other builds), 100,000: sequential 3.38 -> 1.61,
#   2.63 -> 1.32, 2.47 -> 1.34, 2.26 -> 1.58; pipelined 1.86 -> 2.81,
#   2.34 -> 2.30, 2.44 -> 2.32, 1.99 -> 2.57 (noise: its path is as
#   before). Tried and not kept: the read once more alone, every socket
#   still watched (no gain past the noise: the request had woken another
#   thread already, which then read nothing); a look set for each handler's
#   run rather than one at a time (a timer set a request).
# - Sequential, the thread that answered now waits on the socket itself for
#   the client's next request: one blocking read, ended by the socket's
#   receive timeout (one tick of the kernel's clock, 4 ms at HZ 250, the
#   shortest there is), at most what the connection's own allowance takes,
#   without the lock; the socket is blocking and every other call on it
#   passes MSG_DONTWAIT. A round trip is then the echo pair's system calls
#   (perf stat, 30,000: 60,039 receives on both sides, 30,000 sends each way,
#   940 epoll waits and 82 re-arms, against 16,364 waits, 15,445 re-arms
#   and 46,220 reads before), and the one thread on the connection is woken
#   by the client's send as the echo server's read is (perf sched: one
#   server thread, one CPU, 2.4 switches a round trip against the echo's
#   2.7). In turn, 30,000 each, 15 rounds (ratio median of the rounds, best
#   against best, CPU of both processes a round trip, the echo's beside):
#   load 12: 1.39 / 1.41 / 25.9 us before, 1.22 / 1.09 / 21.1 us after
#   (echo 16.8 us); load 19: 1.18 / 1.33 / 23.4 us before, 1.13 / 1.25 /
#   20.8 us after (echo 17.3 us); load 14, 21 rounds: 1.39 / 1.19 / 27.0 us
#   before, 1.22 / 1.18 / 23.4 us after (echo 19.0 us). ./dev bench at load
#   15, one after the other: sequential 1.50 at 30,000 and 1.09 at 100,000.
#   Pipelined is as before (its system calls the same, past the noise). What is left against the echo,
#   30,000 round trips (rusage): 1.6 us a round trip in user code (the
#   server's 3k instructions a request against the echo's 0.45k, the
#   client's 2.4k against 1.3k: reading the answer, 0.65k) and 3.9 us in
#   the kernel, most of it in wake-ups: the server's read of a request wakes
#   the client asleep in its own read (unix_write_space, 12% of the samples
#   against the echo's 4%), dearer when the pair is on two CPUs (0.8 to 0.97
#   CPUs busy against the echo's 0.99). Tried and not kept: waiting with
#   ppoll (50 us to 1 ms) then reading: 25.7 to 28.7 us a round trip against
#   23.4 to 26 before, a ready ppoll alone costing 1.8 us on this VM (read
#   1.3, epoll_ctl 1.1, getppid 0.6); spinning on non-blocking reads for
#   20 us without giving way: 35 us, ratio 2.0, as the spinning thread holds
#   the CPU the client needs (but see below); a wait reading as much as the
#   budget had room for when it began: a client that sends on while others
#   spend the budget meanwhile was read past it, never paused, and the next
#   line was never the one read on.
#   Sends of one block are a plain send (no message parts to read, 0.2 us).
# - Sequential, no sleep on either side: the client, having sent, and the
#   answering thread, having answered, each give way (sched_yield) and then try
#   a non-blocking receive, over and over for up to 50 us, and only then sleep
#   in the blocking wait as before (an idle connection costs 50 us of turns,
#   then nothing). The pair runs on one CPU throughout (its CPU, sampled every
#   0.25 s, was always the running server thread's; they move together), so each
#   turn given is the peer's run: the client's send, its yield, the thread's
#   receive, answer and yield, the client's receive. No wake-up, and none of the
#   client's reads woken by the server's read of the request. perf stat, 30,000:
#   89,401 receives (105 of them the blocking wait), 89,214 yields, 60,000
#   sends, 46,949 switches, 1.05 CPUs busy, 0.80 s of CPU; before, 60,040
#   receives, 79,856 switches, 0.92 CPUs, 0.85 s; the echo 60,008 reads, 86,184
#   switches, 0.83 CPUs, 0.62 s. In turn, 30,000 each, 15 rounds (ratio median
#   of the rounds, best against best, CPU of both processes a round trip): load
#   16: 1.33 / 1.40 / 25.9 us before, 0.96 / 0.86 / 20.4 us after (echo 20.4
#   us); load 18: 1.24 / 1.05 / 25.0 us before, 1.00 / 1.00 / 21.2 us after
#   (echo 20.7 us); load 11 (9 to 14), 20 rounds: 1.26 / 1.26 / 47.4 us before,
#   0.47 / 0.47 / 29.6 us after (echo 37.7 us: at lighter load the echo's
#   wake-ups find idle CPUs, and cost more); load 5: 1.27 -> 0.53. Trying the
#   receive before the first turn given (the first version of this): load 4:
#   1.24 -> 0.56 (the echo at 35 us a round trip, its wake-ups from idle
#   CPUs); load 12: 1.24 -> 1.02; load
#   14: 1.24 -> 1.13; load 16: 1.17 and load 18: 1.11, where giving way first
#   made 0.96 and 1.00: one failed receive less on each side. Pipelined,
#   100,000, 12 to 15 rounds: 2.17 -> 1.92 (load 12), 2.50 -> 2.36 (load 14),
#   2.34 -> 1.99 (load 16), 2.21 -> 2.26 (load 9): its path is as before, past
#   the noise. ./dev bench at load 8: sequential 0.44, pipelined 2.24. Tried and
#   not kept: spinning without giving way, 20 us, both sides: ratio 2.79 against
#   1.15; one side alone 1.63 to 1.68; giving way on one side alone: the client
#   1.50, the thread 1.27, against 1.27 (each wake-up is still paid); spinning 3
#   or 10 us before giving way: 1.33 and 1.91 against 0.95 (the peer waits on
#   the same CPU); 100 us rather than 50: 0.90 to 1.01 against 0.95 to 1.00, no
#   gain past the noise. What is left, under load: a turn given while a compiler
#   waits on that CPU goes to it for its slice (the ratio's spread, 0.77 to 2.11
#   in one run), which a woken sleeper would have cut short; and the user code
#   (callgrind, 20,000: the client's send 1.9k instructions, of which reading
#   the answer 0.86k, mostly moving the ControlResponse through optional and
#   expected, and writing the request 0.53k, as the echo's client does; the
#   server about 3k), some 1.2 us of a 20 us round trip against the echo: below
#   the noise, so not cut.
# - Pipelined, the answers: an answer the handler's own thread gives while
#   more requests read with it wait for that thread is kept, and leaves with
#   the next ones, at the end of the batch, past 128 KiB, or by a look a
#   millisecond later from a thread on the sockets, should the thread not
#   come back (a look that finds the connection's lock held by its serving
#   thread, between two handlers, looks again a millisecond later instead of
#   waiting for it). None is kept while no thread waits on the sockets, and
#   the last thread to leave them for a handler sends every kept answer
#   first, so an answer given before a handler blocks still leaves. Before,
#   every answer was its own send (100,444 sends for 100,000 requests, 883
#   of them refused by a full socket, and 58,116 reads by the client, each a
#   wake-up); now 62 sends and 207 reads (strace -c -f).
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
# - Also tried and not kept: keeping every answer the handler's own thread
#   gives, also the last of a batch, for the thread's return (the send the
#   last step before it waits on the sockets again, as the echo server's
#   send is followed by its read): sequential 2.20 and 2.96 against 4.02 and
#   2.82 sending at once and 1.34 and 2.26 before, in the same two runs; no
#   gain past the noise, and a look set every millisecond of a connection.
# Earlier figures, from before every answer was its own send:
# ./dev bench control_socket on a quiet machine: pipelined 1.28 to 1.46,
# 1.36 in the middle, over 30 runs (0.070 to 0.080 s against 0.052 to
# 0.059 s, of which building the 100,000 requests in the client takes 30 to
# 45 ms on both sides); sequential 0.87 to 1.17 over 18 runs.
# On a loaded 8-core VM (load 20 to 30), 30,000 requests, the server before
# this change and after run in turn: sequential 4.31, 1.71, 1.03 before and
# 1.45, 0.82, 0.95 after; pipelined 1.30, 1.15, 1.95 before and 1.06, 1.20,
# 1.10 after. The pipelined exchange makes no futex call and about 20
# epoll waits in all on either side.
# Answers kept for the rest of their batch (this change), on the 8-core VM
# at load 15 to 18 (other builds running), the server before it (every
# answer its own send) and after it in the same runs, best of 3 to 7 each
# (COUNT requests, ratio before -> after): pipelined 100,000: 4.69 -> 0.96,
# 16.46 -> 1.79, 12.12 -> 1.85 (0.080 s against 0.043 s), 12.65 -> 2.03
# (0.076 s against 0.038 s); 30,000: 7.19 ->
# 1.44, 9.30 -> 2.24 (with a test run beside it). Sequential, whose path
# is as before: 2.63 -> 2.11, 5.13 -> 3.10, 4.57 -> 4.50, 4.35 -> 4.32
# at 100,000; 2.26
# -> 2.82, 1.34 -> 4.02 at 30,000: the load, not the change. Not then at or
# below 1.0 on either row: sequential for the user code and the client's
# wake-ups above (its system calls and switches are now the echo's; since
# neither side sleeps, 0.96 to 1.00 at load 16 to 18, lower at less);
# pipelined for the server's own work per request (above) against an echo
# that only copies bytes.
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
