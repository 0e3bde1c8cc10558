#!/usr/bin/env bash
# Scans a plugins folder of 50 generated plugins (40 files each, every fifth
# with installed dependencies, all approved) with a warm cache (one walk of
# each folder's status, no hashing, no validation) and cold (the cache
# deleted: every file hashed, those in node_modules too, and every manifest
# validated, several plugins at once), beside
# `git status` over the same trees: with a fresh index for the warm scan,
# and after `git read-tree HEAD` (no stat data, so git hashes every file) for the cold one.
# Where a warm scan's time goes (perf record, strace -c): starting the program
# (loading and relocating the shared libraries, about 40 ms of CPU; on a
# virtual machine where a TLB flush costs an exit, 55 to 60 ms: about 28,000
# relative relocations, most of them in libcrypto and ICU, each page they
# write a copy-on-write fault and a flush; about a tenth of the CPU samples),
# the walks (one lstat per entry, malloc for the listing's map, the SHA-256
# of each listing's status: four tenths of the samples, on four threads),
# the approvals (about 230 KB: read and hashed, and decoded only when their
# bytes are neither those the process last decoded nor those the cache's
# summary of them was made of), per plugin the
# manifest, report and findings of its cache entry (the cache, about 380 KB,
# is read in place: no JSON for its file hashes and stat digests, and an
# entry kept is written back from its bytes), the link resolutions of its
# folder (a readlink per component of the path) that git does not make, and
# per copy a shared lock and a check of the copy store's folder chain
# (openat2, fstat, flock), on several threads.
# Measured on a machine loaded to 15 on 8 processors, the same trees, both
# builds and git in turn (mean of 20 runs, three rounds): the JSON cache 0.065,
# 0.090 and 0.084 s, read in place 0.064, 0.062 and 0.058 s, git status 0.034,
# 0.038 and 0.033 s (ratio 2.3 before, 1.7 after). Best of five, as printed
# below, moved between 1.4 and 1.7 after with the load.
# The scanning program then still loaded 15 shared objects (libstdc++, ICU
# with its data, libcrypto, libfmt, libuuid, libpsl with libidn2 and
# libunistring, libplist, libgcc_s, libm, libc): 6,740 symbol and 30,101
# relative relocations, 4.3 M cycles in the loader (LD_DEBUG=statistics),
# and started (no arguments, perf stat -r 50, load 10-15 on 8 processors) in
# 6.0 ms of CPU, 365 page faults, 8.2 ms. It is now linked as `vesk` is
# (libpsl, libidn2 and libunistring from their static archives too), loading
# libplist (Debian ships it shared only; the validator reads property-list
# grammars), libm and libc: 160 symbol and 7 relative relocations, 0.35 M
# cycles, 1.1 ms of CPU, 212 page faults, 1.8 ms. Of what is left, the scan
# itself (perf record, 8 scans): the walks 27% of the samples, most of them
# the kernel's lstat, getdents and openat2; decoding the approvals 7.5%, the
# language table for the check version 6.7% (on a walking thread), the
# listings' SHA-256 4%, malloc and free about 10% across all of it.
# The language table's size for the check version is now read from the
# catalog's snapshot instead of a copy of all of it. The three in turn, 50
# runs each, wall time, at load 17 on 8 processors: the build before these
# 55 ms best, 83 ms median; now 49 and 74 ms; git status 38 and 63 ms
# (ratio 1.29 best, 1.18 median, from 1.45 and 1.32). Under that load the
# scan's threads wait for processors; the loader is no longer in it. CPU
# (perf stat -r 20, twice, load 20-23): 84 ms before, 69-72 ms now, git
# status 42-49 ms; under such load the wall time follows the CPU, and this
# benchmark printed 2.1 before and 1.4-2.1 now (git's side as loaded). What
# is left above git: decoding the approvals, the language table, and the
# mallocs of the listings' maps and lines.
# Then the approvals were summarised in the cache (all but their files, with
# the SHA-256 of the bytes summarised: a one-shot scan of unchanged approvals
# decodes none of them), the check version counts the built-in languages
# without parsing the table, and SHA-256 goes through OpenSSL's SHA256_*
# rather than EVP (whose first use in a process built the providers' name map,
# about 2 ms of CPU, and each later one fetched the method again). At load
# 15-19 on 8 processors, the build before and after and git status in turn:
# CPU (perf stat -r 30, three rounds) 73, 80 and 69 ms before, 54, 56 and
# 62 ms after, git status 42, 52 and 44 ms; mean wall time 61, 71 and 62 ms
# before, 43, 47 and 51 ms after, git status 53, 60 and 61 ms. This benchmark,
# the two builds in turn (three rounds, the trees of 50 x 40): before 0.89,
# 1.48 and 1.40, after 0.91, 0.91 and 0.64. Where the time goes now (perf
# record, 10 scans): the walks 56% of the samples (lstat 21%, getdents 15%,
# openat2 7%, the rest the maps, stat lines and their SHA-256), decoding the
# manifest, report and findings of each plugin's cache entry 9% (JSON: the
# InstalledPlugin carries them), holding each copy (the store's folder chain
# and its flock) 5.5%, malloc and free 8% across all of it, the approvals'
# read and SHA-256 1%. Above git's CPU are still those entry decodings, the
# copies' holds, a status of every folder (git looks at files only) and
# realpath's readlink per component of each plugin's path.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
plugins=${1:-50}
files=${2:-40}
# Named for the approvals' form: approvals made before they named a copy and
# a report would all read as changed.
root="$cache/plugin_scan-copies-$plugins-$files"
if [[ ! -f $root/.done ]]; then
  rm -rf "$root"
  "$bin/plugin_scan" generate "$root" "$plugins" "$files"
  git -C "$root/config/plugins" init -q
  git -C "$root/config/plugins" add -A
  git -C "$root/config/plugins" -c user.name=bench -c user.email=bench@example.com commit -q -m plugins
  touch "$root/.done"
fi
repo="$root/config/plugins"

warm() { "$bin/plugin_scan" scan "$root" 2>/dev/null; }
cold() { "$bin/plugin_scan" scan "$root" cold 2>/dev/null; }
git_warm() { git -C "$repo" status --porcelain; }
git_cold() { git -C "$repo" read-tree HEAD && git -C "$repo" status --porcelain; }

# Every plugin must come out on, both ways, and git must see the trees unchanged.
expected="on $plugins off 0 changed 0 broken 0"
for run in cold warm; do
  got=$($run)
  if [[ $got != "$expected" ]]; then
    echo "plugin_scan: the $run scan gave \"$got\", not \"$expected\"" >&2
    exit 1
  fi
done
if [[ -n $(git_cold) ]]; then
  echo "plugin_scan: git sees changes in the generated trees" >&2
  exit 1
fi
"$bin/plugin_scan" scan "$root" 2>&1 >/dev/null | sed 's/^/warm /'
"$bin/plugin_scan" scan "$root" cold 2>&1 >/dev/null | sed 's/^/cold /'
read -r ours peer < <(best_of_both warm git_warm)
report plugin_scan_warm "$ours" "git status" "$peer"
read -r ours peer < <(best_of_both cold git_cold)
report plugin_scan_cold "$ours" "git status, cold index" "$peer"

# Approving one plugin of 10,000 files as the app does (the scan reads and
# hashes every file and makes the copy it will run from, validates and
# reports from that copy, and the approval is written), beside `cp -a` of the
# same folder. Each run starts with no cache, copy or approval, and `cp -a`
# with no destination.
big=${3:-10000}
one="$cache/plugin_approve-$big"
if [[ ! -f $one/.done ]]; then
  rm -rf "$one"
  "$bin/plugin_scan" one "$one/config/plugins/big" "$big"
  touch "$one/.done"
fi
unmade() {
  chmod -R u+w "$one/support" "$one/copy" 2>/dev/null || true
  rm -rf "$one/support" "$one/copy"
}
ours="" peer=""
for _ in 1 2 3 4 5; do
  unmade
  t=$(wall_seconds "$bin/plugin_scan" approve "$one" big) || exit 1
  ours=$(awk -v t="$t" -v b="$ours" 'BEGIN { if (b == "" || t < b) b = t; printf "%.4f", b }')
  unmade
  t=$(wall_seconds cp -a "$one/config/plugins/big" "$one/copy") || exit 1
  peer=$(awk -v t="$t" -v b="$peer" 'BEGIN { if (b == "" || t < b) b = t; printf "%.4f", b }')
done
unmade
report plugin_approve "$ours" "cp -a" "$peer"
