#!/usr/bin/env bash
# 100,000 random editing operations on a workspace of 200 tabs in 20 panes;
# then 30 such workspaces read from JSON into typed records and written back,
# beside `jq -c .` reading and writing the same file in the same run.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
input="$cache/workspace_ops-30.jsonl"
[[ -s $input ]] || "$bin/workspace_ops" generate "$input"

read -r edits items groups < <("$bin/workspace_ops" edit 100000)
echo "workspace_ops: 100000 edits in $edits s ($items tabs in $groups panes at the end)"

# Both sides must agree before their times mean anything.
if ! cmp -s <("$bin/workspace_ops" roundtrip "$input") <(jq -c . "$input"); then
  echo "workspace_ops: our output differs from jq's" >&2
  exit 1
fi
ours=$(best_seconds "$bin/workspace_ops" roundtrip "$input")
peer=$(best_seconds jq -c . "$input")
report workspace_ops "$ours" jq "$peer"
