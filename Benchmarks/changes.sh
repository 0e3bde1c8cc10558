#!/usr/bin/env bash
# Lists 100 personal changes (50 on, 50 off) with `vesk change list`, whose
# listing reads each change back from its commit, beside a shell script that
# asks git the same questions one by one: the on commits, the off refs, the
# checks on personal, then for each change its trailers and its numstat, and
# for each off change whether its commit holds its check.
# Where the time goes (GIT_TRACE, perf stat): 253 git runs one after another
# (100 `log -1` with the trailers, 100 `diff --numstat`, 51 `ls-tree`, a
# `rev-list` and a `for-each-ref`); starting git is nearly all of it, our
# parsing is well under a millisecond.
# The floor, printed too: one `git log` that prints the same trailers and line
# counts for the same commits of the same repository.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
build=$(cd "$bin/../.." && pwd)
vesk=$build/bin/vesk
count=${1:-50}

home="$cache/changes-$count"
source_dir="$home/your-vesk/source"
g() { git -C "$source_dir" "$@"; }
if ! g rev-parse -q --verify refs/vesk/generated >/dev/null 2>&1; then
  rm -rf "$home"
  mkdir -p "$source_dir/Sources"
  export GIT_AUTHOR_NAME="Your Vesk" GIT_AUTHOR_EMAIL=your-vesk@localhost
  export GIT_COMMITTER_NAME="Your Vesk" GIT_COMMITTER_EMAIL=your-vesk@localhost
  export GIT_AUTHOR_DATE="@1714550400 +0000" GIT_COMMITTER_DATE="@1714550400 +0000"
  g init -q -b personal
  for i in $(seq 1 200); do echo "let line$i = $i" >>"$source_dir/Sources/App.swift"; done
  g add -A
  g commit -q -m "Vesk 1.4.0"
  g branch release
  # One change: a file of its own and a line of the app, with its trailers.
  change() {
    local id=$1 n=$2
    printf 'struct Change%s {}\n' "$n" >"$source_dir/Sources/Change$n.swift"
    sed -i "s/^let line$n = .*/let line$n = $n * 2/" "$source_dir/Sources/App.swift"
    g add -A
    g commit -q -m "Change number $n" -m "Vesk-Change: $id" -m "Vesk-Surface: tabs"
  }
  for n in $(seq 1 "$count"); do change "$(printf 'c%07x' "$n")" "$n"; done
  # The off changes are made on a side branch from release and kept only by their refs.
  g checkout -q -b side release
  for n in $(seq $((count + 1)) $((2 * count))); do
    id=$(printf 'c%07x' "$n")
    change "$id" "$n"
    g update-ref "refs/vesk/off/$id" HEAD
  done
  g checkout -q personal
  g branch -D side >/dev/null
  g update-ref refs/vesk/generated personal
fi

export VESK_HOME="$home"
unset VESK_SERVER_HELPER VESK_ITEM_ID VESK_PLUGIN_NAME
format='--format=%s%x00%aI%x00%(trailers:key=Vesk-Change,valueonly)%x00%(trailers:key=Vesk-Surface,valueonly)%x00%(trailers:key=Vesk-Repaired,valueonly)%x00%(trailers:key=Vesk-Repair-Touched,valueonly)%x00%(trailers:key=Vesk-Redo,valueonly)%x00%an'
ours_once() { "$vesk" change list; }
peer_once() { git -C "$source_dir" log --numstat "$format" personal --glob=refs/vesk/off ^release; }

# The same questions from a shell, one git run each, as the listing asks them.
shell_once() {
  local on off commit fields
  on=$(g rev-list --reverse release..personal)
  off=$(g for-each-ref '--format=%(objectname)' refs/vesk/off/)
  g ls-tree -r --name-only personal checks/
  for commit in $on $off; do
    mapfile -d '' fields < <(g log -1 "$format" --end-of-options "$commit")
    printf '%s\n' "${fields[0]}"
    g diff --numstat --end-of-options "$commit^" "$commit"
    if [[ $off == *$commit* ]]; then
      g ls-tree --name-only --end-of-options "$commit" "checks/${fields[2]%$'\n'}.sh"
    fi
  done
}

# Each must see every change before their times mean anything.
listed=$(ours_once | grep -c ' on  \| off ' || true)
[[ $listed -eq $((2 * count)) ]] || { echo "changes: vesk change list showed $listed changes" >&2; exit 1; }
shelled=$(shell_once | grep -c 'Change number' || true)
[[ $shelled -eq $((2 * count)) ]] || { echo "changes: the shell showed $shelled changes" >&2; exit 1; }
logged=$(peer_once | grep -c 'Change number' || true)
[[ $logged -eq $((2 * count)) ]] || { echo "changes: git log showed $logged changes" >&2; exit 1; }

read -r ours shell < <(best_of_both ours_once shell_once)
report changes "$ours" "the same queries from a shell" "$shell"
read -r ours peer < <(best_of_both ours_once peer_once)
report changes "$ours" "git log" "$peer"
