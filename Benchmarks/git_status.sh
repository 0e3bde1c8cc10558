#!/usr/bin/env bash
# Our whole status scan (finding the repository, git's NUL-separated status
# with its record limit, parsing into changed files) of a generated repository
# of 100,000 tracked files with 5,000 changed, beside the same git status on
# the same tree with the same environment; then the parsing speed of an 8 MiB diff.
# Both must list the same changed files first; then they take turns
# (best_of_both).
# Where the time goes (strace -f, perf stat, perf record, an 8-core VM at
# load 30 to 45): six git runs where git makes one. Before the status the
# guard asks where the repository is (twice: the root lookup beside the
# status has its own), lists the settings and lists the index ("ls-files -s",
# 7.8 MB for 100,000 entries, 0.1 to 0.15 s of git's CPU) to check every path
# and find submodules; these come one after another before the status and
# are kept per repository only within one process, so each scan here pays
# them. Our own process: about 0.5 s of CPU and 6,700 page faults (git
# status: 5,100) under that load, most of them reading the index listing
# into growing buffers (three copies of it); parsing the status is about 1%.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
files=${1:-100000}
changed=${2:-5000}
tree="$cache/git_status-$files-$changed"
[[ -d $tree/.git ]] || { rm -rf "$tree" "$tree.diff"; "$bin/git_status" generate "$tree" "$files" "$changed"; }

peer() { GIT_OPTIONAL_LOCKS=0 LC_ALL=C git -C "$tree" status --porcelain=v1 -z --untracked-files=all; }

# Both sides must list the same files before their times mean anything.
if ! cmp -s <("$bin/git_status" scan "$tree" | sort) <(peer | tr '\0' '\n' | cut -c4- | sed '/^$/d' | sort); then
  echo "git_status: our scan differs from git status" >&2
  exit 1
fi
count=$("$bin/git_status" scan "$tree" | wc -l)
echo "git_status: $count changed files of $files"
ourscan() { "$bin/git_status" scan "$tree"; }

# Both sides take turns (best_of_both): load on a shared machine comes and
# goes, and each side should meet the same moments.
read -r ours peer < <(best_of_both ourscan peer)
report git_status "$ours" "git status" "$peer"
"$bin/git_status" parse "$tree.diff"
