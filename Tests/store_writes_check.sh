#!/usr/bin/env bash
# The store check's own table: every line of forbidden.txt, put in a library
# source, fails the check and passes it in the primitive; every line of
# allowed.txt passes it anywhere; a source named with some forms may use
# those and no other.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
check="$here/../scripts/check_store_writes"
library=Sources/VeskCore/workspace/recent_store.cc
primitive=Sources/VeskCore/core/guarded_file.cc
folder=$(mktemp -d)
trap 'rm -rf "$folder"' EXIT
failures=0
put() { printf 'void store() {\n  %s\n}\n' "$1" > "$folder/store.cc"; }
while IFS= read -r line; do
  put "$line"
  if "$check" --as "$library" "$folder/store.cc" 2>/dev/null; then
    echo "not caught: $line" >&2
    failures=$((failures + 1))
  fi
  if ! "$check" --as "$primitive" "$folder/store.cc" 2>/dev/null; then
    echo "refused in the primitive: $line" >&2
    failures=$((failures + 1))
  fi
done < "$here/fixtures/store_writes/forbidden.txt"
while IFS= read -r line; do
  put "$line"
  if ! "$check" --as "$library" "$folder/store.cc" 2>/dev/null; then
    echo "refused: $line" >&2
    failures=$((failures + 1))
  fi
done < "$here/fixtures/store_writes/allowed.txt"
# A source named for removing a socket may remove, and nothing else.
named=Sources/VeskCore/remote/remote_master.cc
put 'std::filesystem::remove(options_.controlPath, ignored);'
"$check" --as "$named" "$folder/store.cc" 2>/dev/null || { echo "refused a named form" >&2; failures=$((failures + 1)); }
put 'if (::rename(temporary.c_str(), target.c_str()) != 0) return false;'
! "$check" --as "$named" "$folder/store.cc" 2>/dev/null || { echo "let through a form not named" >&2; failures=$((failures + 1)); }
# The refusal says what to do.
put 'auto written = DurableFile::write(text, path);'
said=$("$check" --as "$library" "$folder/store.cc" 2>&1 || true)
grep -q "GuardedFile::change" <<<"$said" && grep -q "NON_STORE_OUTPUTS" <<<"$said" ||
  { echo "the refusal does not say what to do: $said" >&2; failures=$((failures + 1)); }
# And the tree as it stands.
"$check" || failures=$((failures + 1))
exit $((failures > 0))
