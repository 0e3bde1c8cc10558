#!/usr/bin/env bash
# 1,000 value edits on a 2,000-line settings file with comments, each written
# in place through the durable write and read back; beside `jq` setting the
# same values on the file without comments (one jq run to set, one to read back).
# Each run edits a fresh copy of its file; the runs take turns (best_of_both),
# and the files must agree after.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
lines=${1:-2000}
edits=${2:-1000}
dir="$cache/settings_edit-$lines-$edits"
mkdir -p "$dir"
[[ -s $dir/edits.tsv ]] || "$bin/settings_edit" generate "$dir" "$lines" "$edits"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$dir/commented.json" "$work/ours.json"
cp "$dir/plain.json" "$work/jq.json"

ours_run() { "$bin/settings_edit" run "$work/ours.json" "$dir/edits.tsv"; }

jq_run() {
  local key value
  while IFS=$'\t' read -r key value; do
    jq --arg k "$key" --argjson v "$value" '.[$k] = $v' "$work/jq.json" >"$work/jq.next"
    mv "$work/jq.next" "$work/jq.json"
    [[ $(jq -c --arg k "$key" '.[$k]' "$work/jq.json") == "$(jq -c -n --argjson v "$value" '$v')" ]] || {
      echo "settings_edit: jq did not read back $key" >&2
      return 1
    }
  done <"$dir/edits.tsv"
}

# Each run edits a fresh copy of the file; the two take turns.
ours_fresh() { cp "$dir/commented.json" "$work/ours.json" && ours_run; }
jq_fresh() { cp "$dir/plain.json" "$work/jq.json" && jq_run; }
read -r ours peer < <(best_of_both ours_fresh jq_fresh)

# Both must end with the same settings before their times mean anything, and
# ours must still hold the person's comments.
if ! cmp -s <("$bin/settings_edit" plain "$work/ours.json" | jq -S .) <(jq -S . "$work/jq.json"); then
  echo "settings_edit: our file and jq's differ" >&2
  exit 1
fi
if [[ $(grep -c '^  //' "$work/ours.json") -ne $(grep -c '^  //' "$dir/commented.json") ]]; then
  echo "settings_edit: comments were lost" >&2
  exit 1
fi
report settings_edit "$ours" jq "$peer"
