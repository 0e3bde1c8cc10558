#!/usr/bin/env bash
# Indexes a generated repository of 100,000 files beside `git ls-files`, and
# walks the same tree beside `fdfind`, in the same run.
set -euo pipefail
bin=${VESK_BENCH_BIN:?run through ./dev bench}
cache=${VESK_BENCH_CACHE:?run through ./dev bench}
files=${1:-100000}
tree="$cache/tree-$files"
[[ -d $tree/.git ]] || { rm -rf "$tree"; "$bin/file_index" generate "$tree" "$files"; }

seconds() {  # command...: best of five wall times
  local best=""
  for _ in 1 2 3 4 5; do
    local start end
    start=$(date +%s.%N)
    "$@" >/dev/null
    end=$(date +%s.%N)
    best=$(awk -v s="$start" -v e="$end" -v b="$best" 'BEGIN { t = e - s; if (b == "" || t < b) b = t; printf "%.4f", b }')
  done
  echo "$best"
}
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
ours=$(seconds "$bin/file_index" index "$tree")
peer=$(seconds gitls)
awk -v o="$ours" -v p="$peer" 'BEGIN { printf "file_index: ours %.3f s, git ls-files %.3f s, ratio %.2f\n", o, p, o / p }'
ours=$(seconds ourwalk)
peer=$(seconds fdfind -u -t f -t l . "$tree")
awk -v o="$ours" -v p="$peer" 'BEGIN { printf "folder_walk: ours %.3f s, fdfind %.3f s, ratio %.2f\n", o, p, o / p }'
