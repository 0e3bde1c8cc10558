#!/usr/bin/env bash
# Exports a generated plugin of 20,000 files and 300 MB as a package (copy,
# listing, hashes, header, zip, final rename) beside `zip -r` on the same
# tree; then opens the package (checks, unpacking, hashes, discarding what
# was unpacked) beside `unzip` of the same file followed by removing its output.
# Where an export's time goes (perf record; zip timed by a wrapper put in its
# place): three quarters in the zip program our export runs on its copy of the
# tree, the same work as the peer's whole run (5.0 s here); the rest is ours on
# top: copying 20,000 files (copy_file_range, a stat and an open each) and
# hashing them, 0.8 s before zip starts, then flushing the package into place
# (0.35 s) while the copy is removed (0.6 s). The validation's own pass (a
# private copy, read, hashed and removed) runs on its own thread beside the
# copy, on a reader a processor: run before it, as it was, it added 1.4 to
# 2 s. In turn with that build, 8 cores, load 1: export 8.2-8.7 s -> 6.9 s
# (zip 5.2-5.3 s, ratio 1.6 -> 1.3); open 2.8-2.9 s -> 2.1-2.2 s (unzip
# 2.25-2.3 s), its hashes now read beside the validation, whose pass reads
# with every processor. The copy's files are then copied by a thread a
# processor while the walk goes on (the walk alone makes folders, links and
# the order of failures): 1.17-1.4 s -> 0.78-0.86 s before zip, in turn.
# ./dev bench at load 1: export 1.28 and 1.46 (zip's own time moves by 10%
# between runs: the dirty pages of the runs before are written back
# meanwhile), open 0.86 and 0.88.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
files=${1:-20000}
megabytes=${2:-300}
tree="$cache/plugin_package-$files-$megabytes"
[[ -f $tree/.done ]] || {
  rm -rf "$tree"
  "$bin/plugin_hashes" generate "$tree/plugin" "$files" "$megabytes"
  mkdir -p "$tree/plugin/.vesk-plugin"
  printf '{"name": "bench", "version": "1.0.0", "apiVersion": 1}\n' >"$tree/plugin/.vesk-plugin/plugin.json"
  touch "$tree/.done"
}
work="$tree/work"
rm -rf "$work"
mkdir -p "$work/tmp"
trap 'rm -rf "$work"' EXIT
export TMPDIR="$work/tmp"  # scratch folders beside the outputs, on the same disk

ours_export() { "$bin/plugin_package" export "$tree/plugin" "$work/bench.veskplugin"; }
peer_export() { rm -f "$work/peer.zip" && (cd "$tree" && zip -q -r -y -X "$work/peer.zip" plugin); }
ours_open() { "$bin/plugin_package" open "$work/bench.veskplugin"; }
peer_open() { unzip -q -o "$work/bench.veskplugin" -d "$work/unzipped" && rm -rf "$work/unzipped"; }

# The package must hold every file and open to the tree's own hash.
ours_export >/dev/null
if [[ $(unzip -Z1 "$work/bench.veskplugin" | grep -vc '/$') -ne $((files + 2)) ]]; then
  echo "plugin_package: the package doesn't hold every file and the header" >&2
  exit 1
fi
expected=$("$bin/plugin_hashes" hash "$tree/plugin" | tail -n 1)
if [[ $(ours_open) != "bench $expected" ]]; then
  echo "plugin_package: the opened package doesn't hash as the tree does" >&2
  exit 1
fi
if [[ -n $(ls -A "$TMPDIR") ]]; then
  echo "plugin_package: scratch folders were left behind" >&2
  exit 1
fi
# zip must pack the same files before its time means anything.
peer_export
if [[ $(unzip -Z1 "$work/peer.zip" | grep -vc '/$') -ne $((files + 1)) ]]; then
  echo "plugin_package: zip did not pack every file" >&2
  exit 1
fi
read -r ours peer < <(best_of_both ours_export peer_export)
report plugin_package_export "$ours" "zip" "$peer"
read -r ours peer < <(best_of_both ours_open peer_open)
report plugin_package_open "$ours" "unzip" "$peer"
