#!/usr/bin/env bash
# Our whole status scan (finding the repository, git's NUL-separated status
# with its record limit, parsing into changed files) of a generated repository
# of 100,000 tracked files with 5,000 changed, beside the same git status on
# the same tree with the same environment; then the parsing speed of an 8 MiB diff.
# Both must list the same changed files first; then they take turns
# (best_of_both).
# Where the time goes (strace -f, perf stat, perf record, an 8-core VM at
# load 4 to 12): six git runs where git makes one. Before the status the
# guard asks where the repository is (twice: the root lookup beside the
# status has its own), then lists the settings and then the index
# ("ls-files -s", 7.8 MB for 100,000 entries, 0.15 to 0.25 s of git here),
# each in its own git; both are kept per repository only within one process,
# so each scan here pays them, and the index listing is most of what we add
# to git's status. Our own process reads the listing straight into one
# buffer that grows in place and checks it there: about 50 ms of CPU on the
# scanning thread (was 200 ms and 7,000 page faults with three copies of it);
# parsing the status is about 1%. Ratios at load 4 to 7, taking turns with
# the commit before in the same minutes: 1.49 and 1.47 (before 1.74 and 2.04),
# with the two listings side by side then; they now run one after the other
# (the settings listing takes a few milliseconds), since a second thread
# running git broke a process forked from a threaded one.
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
