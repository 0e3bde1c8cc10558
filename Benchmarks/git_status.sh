#!/usr/bin/env bash
# Our whole status scan (finding the repository, git's NUL-separated status
# with its record limit, parsing into changed files) of a generated repository
# of 100,000 tracked files with 5,000 changed, beside the same git status on
# the same tree with the same environment; then the parsing speed of an 8 MiB diff.
# Both must list the same changed files first; then they take turns
# (best_of_both).
# Where the time goes (strace -f, perf stat, perf record, an 8-core VM at
# load 1 to 4), before the change noted last: two git runs where git makes
# one, and the second is git's status itself. The guard's looks (where the repository is, its settings,
# its index's paths: "ls-files -s", 7.8 MB for 100,000 entries, 70 to 250 ms
# of git here) are kept on disk (support folder, git-looks) while every file
# they rest on is unchanged, so a new process reads them back and checks
# their files instead of listing again; what is left is one rev-parse of
# the root lookup and the parse (about 1%). The first scan after the index
# changed lists it again and reads the listing straight into one buffer.
# Ratios at load 1 to 4, taking turns with the commit before in the same
# minutes: 1.04 and 1.06 (before 1.53 and 1.66); with the settings files and
# keys kept as their SHA-256, 1.09 to 1.12 at load 2 (the spread of the load),
# and 1.05 to 1.16 quiet beside 1.09 to 1.15 of the commit before them, in
# turns. This tool took 12.9 ms from exec to exit doing nothing, where `git
# --version` takes 6.9 (hyperfine): an empty program linked with libcrypto
# alone takes 7.5 ms and with ICU's two libraries 9.2 ms (on this VM each
# relocated page of a loaded library costs a fault). Linked as `vesk` is
# (C++, ICU, libcrypto and fmt's compiled part in the program), it takes
# 7.0 ms beside git's 7.6. What is left of our 20 to 40 ms over git is the
# second git run (rev-parse, on a core that git's status threads would have
# had: the gap widens with the load), the guard's recall of its looks before
# the status starts, and the parse's page faults; our own code's time is
# some 3% of the run (perf). At load 5 to 7, taking turns with the commit
# before: 1.10-1.13 beside 1.07-1.14, the start's gain lost in the load.
# The scan now takes the repository's top from its status run (the guard
# already asks git where the repository is, and pins the run to it), so it
# makes one git run, as git does; the parse makes its list once (the page
# faults of a growing list were a third of its time), and the tool's
# relative relocations are packed (4.8 ms from exec to exit, was 5.7).
# In turns with the commit before at load 1 to 3: 1.02-1.22, median 1.08,
# beside 1.07-1.21, median 1.09; before git starts, the loader (4 ms) and
# libcrypto's reading of its settings file (2 ms) are most of what is left,
# and on this VM every page fault costs several microseconds.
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
