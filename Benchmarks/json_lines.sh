#!/usr/bin/env bash
# Decodes and re-encodes 100 MB of JSON lines through JSONValue, and through
# `jq -c -S .` on the same file in the same run.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
mb=${1:-100}
input="$cache/json_lines-$mb.jsonl"
[[ -s $input ]] || "$bin/json_lines" generate "$input" "$mb"


# Both sides must agree before their times mean anything.
if ! cmp -s <("$bin/json_lines" roundtrip "$input" | head -n 1000) <(jq -c -S . "$input" | head -n 1000); then
  echo "json_lines: our output differs from jq's" >&2
  exit 1
fi
ours=$(best_seconds "$bin/json_lines" roundtrip "$input")
peer=$(best_seconds jq -c -S . "$input")
report json_lines "$ours" jq "$peer"
