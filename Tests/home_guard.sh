#!/usr/bin/env bash
# Records the real home before the test run and fails afterwards when the run
# changed anything in it: tests must only touch their private homes.
#   home_guard.sh record FILE | home_guard.sh check FILE
set -euo pipefail
mode=$1 list=$2

snapshot() {
  # Tools and caches that other programs keep changing are left out.
  find "$HOME" -xdev \
    \( -path "$HOME/.cache" -o -path "$HOME/.npm" -o -path "$HOME/.pyenv" -o -path "$HOME/.rustup" \
       -o -path "$HOME/.cargo" -o -path "$HOME/.claude/projects" -o -path "$HOME/.ccache" -o -path "$HOME/.debug" \) -prune \
    -o -type f -printf 'f %p %s %T@\n' -o -type l -printf 'l %p %l\n' -o -type d -printf 'd %p\n' \
    -o -printf 'o %p\n' 2>/dev/null | LC_ALL=C sort
}

case $mode in
  record) snapshot >"$list" ;;
  check)
    if ! diff <(cat "$list") <(snapshot) >"$list.diff"; then
      echo "The test run changed the real home ($HOME):" >&2
      cat "$list.diff" >&2
      exit 1
    fi
    ;;
  *) echo "usage: home_guard.sh record|check FILE" >&2; exit 2 ;;
esac
