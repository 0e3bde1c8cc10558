#!/usr/bin/env bash
# The workspace store with 30 workspaces of 200 tabs in 20 panes: an unchanged
# save (which must write no file), a clean load and a damaged load of the same
# set, and a save that changes every workspace beside `cp` of the same files
# (ours flushes every file and its folder to the disk; cp does not).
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

ours=$("$bin/workspace_store" save "$store")
copies=0
copy_files() {
  copies=$((copies + 1))
  mkdir "$work/copy$copies" && cp -r "$store/workspaces.json" "$store/layouts" "$work/copy$copies/"
}
peer=$(best_seconds copy_files)
report workspace_store "$ours" cp "$peer"
