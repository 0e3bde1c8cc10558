#!/usr/bin/env bash
# The store check's own table: every line of forbidden.txt, put in a store
# source, fails the check; every line of allowed.txt passes it.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
check="$here/../scripts/check_store_writes"
folder=$(mktemp -d)
trap 'rm -rf "$folder"' EXIT
failures=0
while IFS= read -r line; do
  printf 'void store() {\n  %s\n}\n' "$line" > "$folder/store.cc"
  if "$check" "$folder/store.cc" 2>/dev/null; then
    echo "not caught: $line" >&2
    failures=$((failures + 1))
  fi
done < "$here/fixtures/store_writes/forbidden.txt"
while IFS= read -r line; do
  printf 'void store() {\n  %s\n}\n' "$line" > "$folder/store.cc"
  if ! "$check" "$folder/store.cc" 2>/dev/null; then
    echo "refused: $line" >&2
    failures=$((failures + 1))
  fi
done < "$here/fixtures/store_writes/allowed.txt"
# And the tree's stores as they stand.
"$check" || failures=$((failures + 1))
exit $((failures > 0))
