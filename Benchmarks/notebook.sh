#!/usr/bin/env bash
# A generated 100 MB notebook read into cells and one cell's source replaced
# in the file, beside jq reading the same notebook, replacing that source and
# writing it out, in the same run; peak memory of both.
# Both must leave the same edited cell; then they take turns (best_of_both).
set -euo pipefail
source "$(dirname "$0")/lib.sh"

file="$cache/notebook-100m.ipynb"
ours_out="$cache/notebook-ours.ipynb"
jq_out="$cache/notebook-jq.ipynb"
[[ -s $file ]] || "$bin/notebook" generate "$file" 100
cell=5001

ours() { "$bin/notebook" edit "$file" "$ours_out" "$cell" 2>/dev/null; }
peer() { jq ".cells[$cell].source = [\"x = 1\\n\"]" "$file" >"$jq_out"; }

read -r cells ours_kb < <("$bin/notebook" edit "$file" "$ours_out" "$cell" 2>&1 >/dev/null)
jq_kb=$({ /usr/bin/time -f %M jq ".cells[$cell].source = [\"x = 1\\n\"]" "$file" >"$jq_out"; } 2>&1 | tail -1)
if ! cmp -s <(jq -c ".cells[$cell]" "$ours_out") <(jq -c ".cells[$cell]" "$jq_out"); then
  echo "notebook: our edit and jq's differ" >&2
  exit 1
fi
echo "notebook: $(du -h "$file" | cut -f1), $cells cells; peak memory ours $((ours_kb / 1024)) MB, jq $((jq_kb / 1024)) MB"
read -r o p < <(best_of_both ours peer)
report "notebook parse and edit 100MB" "$o" jq "$p"
rm -f "$ours_out" "$jq_out"
