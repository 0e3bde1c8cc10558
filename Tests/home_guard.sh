#!/usr/bin/env bash
# Keeps the test run out of the real home: tests must only touch their private homes.
#   home_guard.sh run COMMAND [ARG...]
#     Runs the command in a private mount namespace where the real home is
#     read-only (the checkout and $TMPDIR stay writable), so a test that
#     writes there fails at the write, under its own name. Needs root or
#     user namespaces; without them the command runs as it is, and the
#     record-and-compare guard below does the work.
#   home_guard.sh record FILE | home_guard.sh check FILE
#     Records the real home before the tests and fails afterwards when the run
#     changed anything in it. Each test run (one ctest process) keeps its own
#     record, FILE.<pid of ctest>. Nothing to do where the home is read-only.
set -euo pipefail
mode=${1:-}
here=$(cd "$(dirname "$0")" && pwd)
self="$here/$(basename "$0")"

# The home made read-only by `run` for this process, or nothing.
readOnlyHome() {
  local home
  home=$(realpath -e -- "$HOME" 2>/dev/null) || return 1
  [[ ${VESK_READ_ONLY_HOME:-} == "$home" && ! -w $home ]]
}

snapshot() {
  # Tools and caches that other programs keep changing are left out.
  find "$HOME" -xdev \
    \( -path "$HOME/.cache" -o -path "$HOME/.npm" -o -path "$HOME/.pyenv" -o -path "$HOME/.rustup" \
       -o -path "$HOME/.cargo" -o -path "$HOME/.claude/projects" -o -path "$HOME/.ccache" -o -path "$HOME/.debug" \) -prune \
    -o -type f -printf 'f %p %s %T@\n' -o -type l -printf 'l %p %l\n' -o -type d -printf 'd %p\n' \
    -o -printf 'o %p\n' 2>/dev/null | LC_ALL=C sort
}

# Mount points at or below a folder, as /proc/self/mountinfo spells them (octal escapes decoded).
mountsUnder() {
  local top=$1 point
  while read -r _ _ _ _ point _; do
    printf -v point '%b' "$point"
    if [[ $point == "$top" || $point == "$top"/* ]]; then printf '%s\n' "$point"; fi
  done </proc/self/mountinfo | LC_ALL=C sort -u
}

# Inside the new mount namespace: the home bound over itself with everything
# mounted below it, the writable places bound over themselves, then every
# mount of the home's tree but those places made read-only.
makeHomeReadOnly() {
  local home=$1
  shift
  local place point
  mount --rbind -- "$home" "$home" || return 1
  for place in "$@"; do mount --rbind -- "$place" "$place" || return 1; done
  while IFS= read -r point; do
    for place in "$@"; do
      if [[ $point == "$place" || $point == "$place"/* ]]; then continue 2; fi
    done
    mount -o remount,bind,ro -- "$point" || return 1
  done < <(mountsUnder "$home")
}

case $mode in
  run)
    shift
    [[ $# -gt 0 ]] || { echo "usage: home_guard.sh run COMMAND [ARG...]" >&2; exit 2; }
    home=$(realpath -e -- "${HOME:-/}" 2>/dev/null || echo /)
    # The places the run writes: the checkout (builds, CTest's logs) and the temporary folder.
    places=()
    for place in "$(cd "$here/.." && pwd)" "${TMPDIR:-/tmp}"; do
      place=$(realpath -e -- "$place" 2>/dev/null) || continue
      if [[ $place == "$home" ]]; then home=/; fi  # nothing of the home would be left to protect
      if [[ $place == "$home"/* ]]; then places+=("$place"); fi
    done
    if [[ $home != / ]] && command -v unshare >/dev/null; then
      if [[ $(id -u) == 0 ]] && unshare --mount true 2>/dev/null; then
        exec unshare --mount --propagation private -- "$self" inside 0 "$home" "${places[@]}" -- "$@"
      fi
      # Without root: a user namespace to mount in, then the person's own ids again for the tests.
      if unshare --user --map-root-user --mount true 2>/dev/null &&
         unshare --user --map-root-user unshare --user --map-user="$(id -u)" --map-group="$(id -g)" true 2>/dev/null; then
        exec unshare --user --map-root-user --mount --propagation private -- \
          "$self" inside "$(id -u):$(id -g)" "$home" "${places[@]}" -- "$@"
      fi
    fi
    echo "home_guard: no private mount namespace here; the real home is compared before and after the run instead" >&2
    exec "$@"
    ;;
  inside)
    ids=$2 home=$3
    shift 3
    places=()
    while [[ $1 != -- ]]; do places+=("$1"); shift; done
    shift
    if makeHomeReadOnly "$home" "${places[@]}"; then
      export VESK_READ_ONLY_HOME=$home
    else
      echo "home_guard: the real home couldn't be made read-only; it is compared before and after the run instead" >&2
    fi
    if [[ $ids == 0 ]]; then exec "$@"; fi
    exec unshare --user --map-user="${ids%%:*}" --map-group="${ids##*:}" -- "$@"
    ;;
  record | check)
    [[ $# -eq 2 ]] || { echo "usage: home_guard.sh record|check FILE" >&2; exit 2; }
    # The home can't change in this run: the read-only mount is the guard.
    if readOnlyHome; then
      echo "The real home ($HOME) is read-only for this run: no test can change it."
      exit 0
    fi
    list="$2.$PPID"
    if [[ $mode == record ]]; then
      snapshot >"$list"
      exit 0
    fi
    if [[ ! -f $list ]]; then
      echo "No record of the real home was made for this run ($list)." >&2
      exit 1
    fi
    if ! diff "$list" <(snapshot) >"$list.diff"; then
      echo "The test run changed the real home ($HOME):" >&2
      cat "$list.diff" >&2
      rm -f -- "$list"
      exit 1
    fi
    rm -f -- "$list" "$list.diff"
    ;;
  *) echo "usage: home_guard.sh run COMMAND [ARG...] | record FILE | check FILE" >&2; exit 2 ;;
esac
