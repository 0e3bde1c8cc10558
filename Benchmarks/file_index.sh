#!/usr/bin/env bash
# Indexes a generated repository of 100,000 files beside `git ls-files`, and
# walks the same tree beside `fdfind`, in the same run.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
files=${1:-100000}
tree="$cache/tree-$files"
[[ -d $tree/.git ]] || { rm -rf "$tree"; "$bin/file_index" generate "$tree" "$files"; }

gitls() { git -C "$tree" ls-files -z --cached --others --exclude-standard; }
fdwalk() { fdfind -u -t f -t l . "$tree" --exclude .git; }
ourwalk() { "$bin/file_index" walk "$tree"; }

# Both sides must list the same files before their times mean anything.
if ! cmp -s <("$bin/file_index" index "$tree" | sort) <(gitls | tr '\0' '\n' | sort); then
  echo "file_index: our index differs from git ls-files" >&2
  exit 1
fi
if ! cmp -s <(ourwalk | grep -v '/\.git/' | sort) <(fdwalk | sort); then
  echo "file_index: our walk differs from fdfind" >&2
  exit 1
fi
ours=$(best_seconds "$bin/file_index" index "$tree")
peer=$(best_seconds gitls)
report file_index "$ours" "git ls-files" "$peer"
ours=$(best_seconds ourwalk)
peer=$(best_seconds fdfind -u -t f -t l . "$tree")
report folder_walk "$ours" "fdfind" "$peer"
