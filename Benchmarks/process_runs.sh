#!/usr/bin/env bash
# Starts and reaps 1,000 `true` children through the process layer, and the
# same 1,000 from a shell loop, in the same run, the two in turn.
#
# Where the time goes (strace -c -f, perf stat, getrusage; the machine loaded):
# a child costs about 0.8 ms of CPU on both sides, nearly all of it `true`
# itself starting (ld.so probing the CPU, ~half of all samples here), so the
# two sides differ only by what the parent does around it.
# - The blocking run used to hand each child to the process event thread and
#   back: the caller waited on a condition variable while that thread
#   registered the pidfd and both pipes with epoll (8 epoll_ctl, 3 ioctl and
#   speculative reads per child) and then woke the caller: 5.8-6.7 context
#   switches per child against the shell's 2.6, 95-233 us of parent CPU. Each
#   pipe was also marked close-on-exec a second time (8 fcntl per child).
# - Now ProcessRun::wait polls the pipes and the pidfd on the caller's own
#   thread and reaps the child there; the event thread is not even started.
#   ~15 system calls per child instead of ~50, 2.6-4.6 context switches,
#   72-152 us of parent CPU. In one process, batches in turn against a C
#   vfork/execve/waitpid loop: 0.98-1.08 (the event-thread form 1.00-1.16).
# - The floor is posix_spawn with the two pipes that the result's output and
#   errors need. C loops in turn, against vfork/execve/waitpid (what dash
#   does): posix_spawn 1.02-1.03 (glibc's child resets every signal's
#   disposition before exec, 127 rt_sigaction calls while the parent waits,
#   and maps a stack for it), with the process group and signal attributes
#   1.02-1.03, with the pipes read to their end 1.07-1.08, with the pidfd
#   1.05-1.11. The pipes also wake the caller once more when the child closes
#   them on its way out, before it can be reaped. So ours sits at 1.0 of the
#   shell give or take the load, and cannot be reliably below it.
# Five runs in turn on the loaded machine: 0.92-1.21; the event-thread form in
# the same session 0.74-1.13. At this load the wall times do not tell the two
# apart; the context switches and the parent's CPU above do.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
count=${1:-1000}
program=/bin/true

loop='i=0; while [ "$i" -lt "$1" ]; do "$2" || exit 1; i=$((i + 1)); done'
ours() { "$bin/process_runs" "$count" "$program"; }
peer() { sh -c "$loop" sh "$count" "$program"; }

# Both sides must start and reap every child successfully before their times mean anything.
if ! ours || ! peer; then
  echo "process_runs: a run failed" >&2
  exit 1
fi
read -r o p < <(best_of_both ours peer)
report process_runs "$o" sh "$p"
