#!/usr/bin/env bash
# Decodes and re-encodes 100 MB of JSON lines through JSONValue, and through
# `jq -c -S .` on the same file in the same run.
# Both must print the same lines, all of them; then they take turns
# (best_of_both).
set -euo pipefail
source "$(dirname "$0")/lib.sh"
mb=${1:-100}
input="$cache/json_lines-$mb.jsonl"
[[ -s $input ]] || "$bin/json_lines" generate "$input" "$mb"


# Both sides must agree before their times mean anything.
ours() { "$bin/json_lines" roundtrip "$input"; }
peer() { jq -c -S . "$input"; }
# The same lines, all of them, before the times mean anything.
if ! cmp -s <(ours) <(peer); then
  echo "json_lines: our output differs from jq's" >&2
  exit 1
fi
read -r ours peer < <(best_of_both ours peer)
report json_lines "$ours" jq "$peer"
