#!/usr/bin/env bash
# Whole `vesk` processes beside the smallest peers that do the same trip:
#   vesk_ping     `vesk ping` against a stand-in app, beside socat sending the
#                 same request line to the same app;
#   vesk_hook     `vesk hook claude` with a real permission-request payload and
#                 no app listening, so the status record is kept on disk, beside
#                 socat sending the request that hook makes to the running app;
#   vesk_version  `vesk --version` beside /bin/true (start-up alone).
# The two sides of each run alternately (best_of_both), $runs processes a round.
#
# Findings. vesk's cost is start-up: the request itself is one connect, one
# line each way. vesk used to link every library of VeskCore, so each run
# loaded 48 shared objects (curl with its TLS, Kerberos, LDAP, SSH and HTTP/2
# stack, libarchive with its compressors and libxml2, libplist, SQLite, ICU):
# 12,546 symbol and 53,056 relative relocations, about 27 M cycles in the
# dynamic loader (LD_DEBUG=statistics), 705 page faults and 68-108 ms of CPU
# per `vesk --version` (perf stat -r 300, release build, a loaded machine
# where /bin/true took 9 ms). Those libraries serve only the plugin, change
# and update tools and the plugin list of `vesk --skill`; these now run in
# libexec/vesk/vesk-tools, which vesk executes with the same words, and vesk
# links with --as-needed. vesk now loads 9 objects (libstdc++, libm, libgcc_s,
# libc, the loader, the vDSO, libuuid, and ICU's common library with its data,
# which the JSON text code in core uses): 1,914 symbol and 6,771 relative
# relocations, about 7 M cycles in the loader, 155 page faults, 20-25 ms of
# CPU. What is left beside socat is libstdc++ and ICU's relocations.
# `vesk --version` then still took 1.8 times /bin/true on a VM at load 2-5.
# Its own work is a getcwd and one write (strace -c: 92 calls, execve and
# the 9 mprotect calls of the loader's read-only relocations on top);
# LD_DEBUG=statistics put half of the loader's 22 M cycles in relocation
# (1,915 symbol, 6,772 relative), and perf stat counted 153 page faults
# against 49 for /bin/true: the time is the loader's, binding libstdc++,
# ICU and libuuid, not vesk's code. vesk now links those three and libgcc
# from their static archives (vesk-tools keeps the shared ones): it loads
# libc and libm alone, with 100 symbol relocations, and 95 page faults.
# The binary is 35 MB, nearly all of it ICU's data, mapped and read only
# where used. A loop of 200 runs, best of five, at load 33: 0.97 of
# /bin/true, where the build before this took 1.21 in the same loop. One
# run of this benchmark at load 28: vesk_ping 0.58, vesk_hook 0.79,
# vesk_version 1.48.
# One run (200 processes a round) on a machine at load 24: vesk_ping 0.66,
# vesk_hook 1.03 (no app: a failed connect, then, under the folder's lock,
# the record read, written to a new file and renamed, against socat's round
# trip to a running app), vesk_version 1.62 of /bin/true.
# What `vesk --version` does beyond /bin/true, looked at again (perf stat
# -r 200, load 15 on 8 processors): 0.71 ms of CPU and 96 page faults
# against 0.52 ms and 48; strace shows 44 calls, the loader's mapping of
# libm (ICU's and the C++ library's pow, log, fmod, expf and the rounding
# mode) and one mprotect of 88 KB of relocated data beside /bin/true's; no
# initialiser of ours runs before main (the eight in .init_array are
# libstdc++'s). perf record -e page-faults puts 26 of the extra faults in
# the loader's relative relocations (8,204, packed with DT_RELR), each a
# copy-on-write of a page of vtables and pointer tables (ICU's, the command
# tables). Linked with -no-pie it has none of them (77 faults, 0.2 ms less
# CPU alone, no change to be seen in a loop of 200 under load), but gives
# up the randomised addresses of the program that reads agents' payloads:
# not taken. -z noseparate-code: 93 faults, nothing measurable. A fully
# static program would load nothing, but getpwuid_r, iconv and dlopen then
# need the shared C library's modules at run time: not taken. A loop of 200
# under bash at load 16: 2.1 ms of CPU per run against /bin/true's 1.56
# (bash's fork included, 1.35), wall 1.58 s against 1.32 s; the printed
# ratio swings far more than the CPU with the load (most of each run's
# wall time is waiting for a processor).
# Two runs of this benchmark at load 18, the same program: vesk_version
# 0.91 and 0.92 of /bin/true (vesk_ping 0.31 and 0.54, vesk_hook 2.13 and 1.55).
# Linked with --gc-sections, the archives' sections it never reaches are
# dropped: relocated data 85 KB -> 70 KB (most of what is left is ICU's
# locale tables and the C++ library's), the packed table of relative
# relocations 1,416 -> 1,176 bytes, 95 -> 91 page faults (perf stat -r 300, quiet
# machine). Loops of 500 in turn, best of five: 1.18 -> 1.11 of /bin/true;
# this benchmark then gave 1.30 on the quiet machine (1.34 before).
# Looked at again (perf stat -r 500, quiet): 90 page faults against 48, and at
# 12-16 us a fault here they are the whole gap; 23 are the loader's relative
# relocations over the 70 KB of pointer tables. A call graph made from the
# program's code and data (from main and the initialisers) reaches the
# largest: ICU's locale tables (25 KB) through the localised texts a hook
# writes, its break iterators through the hook's prompt shortening, the C++
# demangler's tables through the terminate handler. Some it did not reach
# (ICU's POSIX locale map, the regex matcher's vtable): Debian's ICU keeps
# each object's tables in one section, so the linker keeps them whole with
# any part in use, and the graph misses references it cannot read (through
# the GOT). libm from its static archive does not link
# into a program on the shared C library (it asks the loader's private
# processor tables), so its mapping stays. Two runs: 1.30 and 1.37.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
build=$(cd "$bin/../.." && pwd)
vesk=$build/bin/vesk
app=$build/release/demo/stand_in_app
here=$(cd "$(dirname "$0")/.." && pwd)
payload=$here/Tests/fixtures/hooks/claude/permission-request.json
runs=${1:-200}

command -v socat >/dev/null || { echo "vesk_ping: socat is missing (scripts/bootstrap --bench)" >&2; exit 1; }
scratch=$(mktemp -d)
pid=""
cleanup() {
  if [[ -n $pid ]]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$scratch"
}
trap cleanup EXIT
export VESK_SOCKET=$scratch/control.sock VESK_HOME=$scratch/home
unset VESK_SERVER_HELPER VESK_ITEM_ID VESK_PLUGIN_NAME CLAUDE_CODE_ENTRYPOINT
"$app" "$VESK_SOCKET" --log "$scratch/app.log" &
pid=$!
for _ in $(seq 200); do [[ -S $VESK_SOCKET ]] && break; sleep 0.01; done

ping_line='{"args":{},"cmd":"ping","id":"0F8FAD5B-D9CB-469F-A165-70867728950E"}'
printf '%s\n' "$ping_line" >"$scratch/ping"

# The request vesk hook makes, as the app gets it, for socat to send.
VESK_ITEM_ID=bench-item "$vesk" hook claude <"$payload"
hook_line=$(sed -n 's/^app got: //p' "$scratch/app.log" | tail -n 1)
[[ -n $hook_line ]] || { echo "vesk_ping: no hook request seen" >&2; exit 1; }
printf '%s\n' "$hook_line" >"$scratch/hook"

ping_ours() { "$vesk" ping; }
ping_peer() { socat -t 5 - "UNIX-CONNECT:$VESK_SOCKET" <"$scratch/ping"; }
# No app at this socket: the event is kept under VESK_HOME/agent-status.
hook_ours() { VESK_SOCKET=$scratch/none.sock VESK_ITEM_ID=bench-item "$vesk" hook claude <"$payload"; }
hook_peer() { socat -t 5 - "UNIX-CONNECT:$VESK_SOCKET" <"$scratch/hook"; }
version_ours() { "$vesk" --version; }
version_peer() { /bin/true; }

# Each side must do its work before its time means anything.
[[ $(ping_ours) == pong ]] || { echo "vesk_ping: vesk ping did not print pong" >&2; exit 1; }
[[ $(ping_peer) == *'"ok":true'* ]] || { echo "vesk_ping: socat got no ok answer to ping" >&2; exit 1; }
hook_ours || { echo "vesk_ping: vesk hook failed" >&2; exit 1; }
[[ -s $VESK_HOME/agent-status/bench-item.json ]] || { echo "vesk_ping: vesk hook kept no record on disk" >&2; exit 1; }
[[ $(hook_peer) == *'"ok":true'* ]] || { echo "vesk_ping: socat got no ok answer to the hook request" >&2; exit 1; }
[[ $(version_ours) == "vesk "* ]] || { echo "vesk_ping: vesk --version printed no version" >&2; exit 1; }
version_peer

round() { for ((i = 0; i < runs; i++)); do "$1" || exit 1; done; }  # one round: $runs runs
ping_ours_round() { round ping_ours; }
ping_peer_round() { round ping_peer; }
hook_ours_round() { round hook_ours; }
hook_peer_round() { round hook_peer; }
version_ours_round() { round version_ours; }
version_peer_round() { round version_peer; }

both=$(best_of_both ping_ours_round ping_peer_round)
read -r ours peer <<<"$both"
report vesk_ping "$ours" socat "$peer"
both=$(best_of_both hook_ours_round hook_peer_round)
read -r ours peer <<<"$both"
report vesk_hook "$ours" socat "$peer"
both=$(best_of_both version_ours_round version_peer_round)
read -r ours peer <<<"$both"
report vesk_version "$ours" /bin/true "$peer"
