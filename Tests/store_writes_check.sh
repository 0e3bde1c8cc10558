#!/usr/bin/env bash
# The store check's own table: every line of forbidden.txt, put in a library
# source, fails the check and passes it in the primitive; every line of
# allowed.txt passes it anywhere; a source named with some forms may use
# those and no other. With a compiler (the build's, as the first argument),
# every source in calls/ is compiled and its object judged: each refused_*
# is refused in a library and passes in the primitive, each allowed_* passes.
set -euo pipefail
compiler=${1:-}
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
# The objects: what each calls, however it is spelled.
if [[ -n "$compiler" ]]; then
  calls="$here/fixtures/store_writes/calls"
  # Each source compiled once; one that doesn't compile is a failure, not a
  # row judged on another's object.
  for source in "$calls"/*.cc; do
    "$compiler" -std=c++20 -O1 -c -I "$calls" -o "$folder/$(basename "$source" .cc).o" "$source" ||
      { echo "doesn't compile: $source" >&2; failures=$((failures + 1)); }
  done
  judge() {  # source object-as
    [[ -f "$folder/${1%.cc}.o" ]] || return 2
    "$check" --object-as "$2" "$folder/${1%.cc}.o" "$calls/$1" 2>/dev/null
  }
  for source in "$calls"/refused_*.cc; do
    name=$(basename "$source")
    judge "$name" "$library" && { echo "object not caught: $name" >&2; failures=$((failures + 1)); }
    judge "$name" "$primitive" || { echo "object refused in the primitive: $name" >&2; failures=$((failures + 1)); }
  done
  for source in "$calls"/allowed_*.cc; do
    name=$(basename "$source")
    judge "$name" "$library" || { echo "object refused: $name" >&2; failures=$((failures + 1)); }
  done
  # The process layer is named for starting programs, and for nothing else.
  starter=Sources/VeskCore/core/child_process.cc
  judge refused_posix_spawn.cc "$starter" || { echo "refused a named call" >&2; failures=$((failures + 1)); }
  judge refused_renameat.cc "$starter" && { echo "let through a call not named" >&2; failures=$((failures + 1)); }
  # The refusal names the call and the source.
  said=$("$check" --object-as "$library" "$folder/refused_renameat.o" "$calls/refused_renameat.cc" 2>&1 || true)
  grep -q "$library: calls renameat" <<<"$said" ||
    { echo "the refusal does not name the call: $said" >&2; failures=$((failures + 1)); }
  # A program started through the process layer is a program started.
  said=$("$check" --object-as "$library" "$folder/refused_process_layer.o" "$calls/refused_process_layer.cc" 2>&1 || true)
  grep -q "BoundedRun::runAndWait.*(process)" <<<"$said" ||
    { echo "the process layer's call is not judged as starting a program: $said" >&2; failures=$((failures + 1)); }
  # A changing run of git is the git form, passed only where its source is named for it.
  said=$("$check" --object-as "$library" "$folder/refused_git_changed.o" "$calls/refused_git_changed.cc" 2>&1 || true)
  grep -q "vesk::Git::changed(.*(git)" <<<"$said" ||
    { echo "the changing way is not judged as git's form: $said" >&2; failures=$((failures + 1)); }
  judge refused_git_changed.cc Sources/VeskCore/agents/turn_snapshots.cc ||
    { echo "refused a changing run where its source is named for git" >&2; failures=$((failures + 1)); }
  # An object it can't read is refused.
  printf 'not an object' > "$folder/store.o"
  "$check" --object-as "$library" "$folder/store.o" "$calls/allowed_reading.cc" 2>/dev/null &&
    { echo "judged an object it can't read" >&2; failures=$((failures + 1)); }
  # So is a tree it can't map to its sources.
  "$check" --objects "$folder" 2>/dev/null && { echo "judged a tree with no build rules" >&2; failures=$((failures + 1)); }
fi
# And the tree as it stands.
"$check" || failures=$((failures + 1))
exit $((failures > 0))
