#!/usr/bin/env bash
# The workspace store with 30 workspaces of 200 tabs in 20 panes: an unchanged
# save (which must write no file), a clean load and a damaged load of the same
# set, and a save that changes every workspace beside `cp` of the same files
# (ours flushes every file and its folder to the disk; cp does not).
#
# The save and the copy take turns, five rounds, each timed by the wall clock
# around it (the copy as a process, into a folder removed before each run);
# before its time counts, the save must have rewritten all 31 files and the
# copy must hold the same 31 files. (Before, the copies ran in subshells whose
# counter never advanced: after the first, `mkdir` failed and the best time
# was that failed `mkdir`.)
# Where the time goes (perf record, strace -c): per save, building each
# layout's JSON, encoding it, and writing it through a new file, flushed and
# renamed, 8 files at a time (the flush of each file is the part that waits
# on a busy disk; cp flushes nothing). Building the JSON copied every nested value
# (objects made from braces copy their members: an item's content three
# times over, a layout's whole item list once more); the members are now
# moved in. What is left: the encoder's growing string and the flushes.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
store="$work/store"
"$bin/workspace_store" prepare "$store"

read -r writes unchanged_s < <("$bin/workspace_store" unchanged "$store")
echo "workspace_store: an unchanged save wrote $writes files in $unchanged_s s"
if [[ $writes -ne 0 ]]; then
  echo "workspace_store: an unchanged save wrote files" >&2
  exit 1
fi

read -r clean _ < <("$bin/workspace_store" load "$store")
cp -r "$store" "$work/damaged"
echo '{"version": 1, "workspaces": [' >"$work/damaged/workspaces.json"
read -r damaged flag < <("$bin/workspace_store" load "$work/damaged")
if [[ ${flag:-} != damaged ]]; then
  echo "workspace_store: the damaged store loaded as if whole" >&2
  exit 1
fi
echo "workspace_store: clean load $clean s, damaged load $damaged s ($(du -sh "$store/layouts" | cut -f1) of layouts)"

# The peer's command runs under /bin/sh, COPY naming a folder that is not there yet.
read -r ours peer < <("$bin/workspace_store" versus "$store" "$work/copy" \
  "mkdir \"\$COPY\" && cp -r '$store/workspaces.json' '$store/layouts' \"\$COPY/\"")
report workspace_store "$ours" cp "$peer"
