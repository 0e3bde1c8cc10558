#!/usr/bin/env bash
# A turn snapshot (private index and objects, large-file check, add, tree) of
# a generated repository of 100,000 tracked files, unchanged and then with
# 1,000 files edited since the last snapshot, beside `git stash create` on the
# same tree with the same environment. Then a repository of 1,000 files and
# one 2 GB sparse file: a second snapshot beside the first, which leaves the
# large file out; the second must not read it again.
# The sides take turns, and a failed run stops the benchmark; the snapshots
# must show the edits.
# Where the time goes (strace -f, perf, 8 cores at load 1-4): no fsync on
# either side. The guard's looks at the repository (its place, its
# settings' drivers, the store's index's paths) are kept on disk while every
# file they rest on is unchanged, so an unchanged tree costs the store's
# `rev-parse --git-common-dir` and `status` (it reads the 9 MB index and
# lstats the 100,000 files; the untracked cache spares the walk for new
# files), then `write-tree`. A changed tree's index is new, so its paths are
# listed (`ls-files -s`, about 50 ms here); status then refreshes the index
# and writes it (about 70 ms of its 270). What status listed is then all
# that differs, so `update-index` takes in those paths alone (about 100 ms:
# the index read, the 1,000 edits hashed, the index written), where
# `git add -A` read the index again, lstat'ed every file, walked every
# folder and needed the index's paths listed once more (about 300 ms);
# `git add` still takes a listing with a repository inside, more than
# 4,096 paths, a large file's mark taken off, or any path update-index
# refuses. git stash create reads its index once and writes none.
# Ratios at load 1, the commit before and this one run a minute apart:
# unchanged 0.45 (0.45 before), changed 0.81 (1.16 before); each
# git run's cost swings with the load, the changed row most.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
files=${1:-100000}
changed=${2:-1000}
tree="$cache/turn_snapshot-$files"
stores="$cache/turn_snapshot-stores"
[[ -d $tree/.git ]] || { rm -rf "$tree"; "$bin/turn_snapshot" generate "$tree" "$files"; }

# Start clean every run: a store made afresh from a clean tree, and none of
# the objects earlier runs of git stash create left.
git -C "$tree" reset -q --hard
git -C "$tree" prune --expire=now
git -C "$tree" update-index -q --refresh >/dev/null || true
rm -rf "$stores"
store=$("$bin/turn_snapshot" store "$tree" "$stores")

ours() { "$bin/turn_snapshot" snapshot "$tree" "$stores"; }
peer() { GIT_OPTIONAL_LOCKS=0 LC_ALL=C git -C "$tree" stash create; }

best() { awk -v b="$1" -v t="$2" 'BEGIN { print (b == "" || t < b) ? t : b }'; }

# Unchanged: the store already holds the tree.
first=$(ours)
[[ $(ours) == "$first" ]] || { echo "turn_snapshot: an unchanged tree gave another snapshot" >&2; exit 1; }
read -r o p < <(best_of_both ours peer)
report turn_snapshot_unchanged "$o" "git stash create" "$p"

# Changed: each run starts from the store's index of the clean tree, so both
# sides hash the same 1,000 edited files.
cp "$store/index" "$stores/clean-index"
"$bin/turn_snapshot" change "$tree" "$changed"
edited=$(git -C "$tree" diff --name-only | wc -l)
[[ $edited -eq $changed ]] || { echo "turn_snapshot: $edited files changed, not $changed" >&2; exit 1; }
o="" p=""
for _ in 1 2 3 4 5 6 7; do
  cp "$stores/clean-index" "$store/index"
  t=$(wall_seconds ours)
  o=$(best "$o" "$t")
  t=$(wall_seconds peer)
  p=$(best "$p" "$t")
done
[[ $(ours) != "$first" ]] || { echo "turn_snapshot: the edits are missing from the snapshot" >&2; exit 1; }
report turn_snapshot_changed "$o" "git stash create" "$p"
git -C "$tree" reset -q --hard

# A 2 GB sparse file: the first snapshot of a fresh store leaves it out as a
# placeholder, and every later one sees it unchanged from its size and time.
large="$cache/turn_snapshot-large"
large_stores="$cache/turn_snapshot-large-stores"
[[ -d $large/.git ]] || { rm -rf "$large"; "$bin/turn_snapshot" generate "$large" 1000; }
truncate -s 2G "$large/big.bin"
f="" s=""
for _ in 1 2 3 4 5; do
  rm -rf "$large_stores"
  t=$(wall_seconds "$bin/turn_snapshot" snapshot "$large" "$large_stores")
  f=$(best "$f" "$t")
  t=$(wall_seconds "$bin/turn_snapshot" snapshot "$large" "$large_stores")
  s=$(best "$s" "$t")
done
tree=$("$bin/turn_snapshot" snapshot "$large" "$large_stores")
[[ $("$bin/turn_snapshot" snapshot "$large" "$large_stores") == "$tree" ]] ||
  { echo "turn_snapshot: an unchanged tree with a large file gave another snapshot" >&2; exit 1; }
large_store=$("$bin/turn_snapshot" store "$large" "$large_stores")
held=$(GIT_OBJECT_DIRECTORY="$large_store/objects" GIT_ALTERNATE_OBJECT_DIRECTORIES="$large/.git/objects" \
  git -C "$large" cat-file -s "$tree:big.bin")
[[ $held -lt 1000 ]] || { echo "turn_snapshot: the large file went in whole ($held bytes)" >&2; exit 1; }
report turn_snapshot_large_file "$s" "first snapshot" "$f"
