#!/usr/bin/env bash
# The feed check of a 300 MB release served from 127.0.0.1: reading the feed,
# downloading the archive and checking its SHA-256, beside `curl -o` and
# `sha256sum` of the same file from the same server. Then the whole check
# with unpacking and the app's signature check, beside curl, sha256sum and
# `unzip` of the archive.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
megabytes=${1:-300}
dir="$cache/update_check-$megabytes"
[[ -f $dir/.done ]] || {
  "$bin/update_check" make "$dir" "$megabytes" >"$dir.sha256"
  touch "$dir/.done"
}
sha=$(cat "$dir.sha256")
work="$dir/work"
rm -rf "$work"
mkdir -p "$work"

# The server: started here, stopped on the way out.
python3 "$(dirname "$0")/../Tests/fixtures/updates/release_server.py" "$dir/served" >"$work/port" &
server=$!
trap 'kill "$server" 2>/dev/null; wait "$server" 2>/dev/null; rm -rf "$work"' EXIT
for _ in $(seq 100); do [[ -s $work/port ]] && break; sleep 0.05; done
base="http://127.0.0.1:$(head -n 1 "$work/port")"
printf '{"version": "1.5.0", "url": "%s/Vesk.zip", "sha256": "%s"}\n' "$base" "$sha" >"$dir/served/feed.json"

export VESK_DEV_SIGNING_KEY
VESK_DEV_SIGNING_KEY=$(cat "$dir/key")
ours() { "$bin/update_check" check "$base/feed.json" "$dir/installed/Vesk.app"; }
ours_unpack() { "$bin/update_check" check "$base/feed.json" "$dir/installed/Vesk.app" unpack; }
peer() { curl -fsS -o "$work/Vesk.zip" "$base/Vesk.zip" && sha256sum "$work/Vesk.zip"; }
peer_unpack() {
  peer && rm -rf "$work/unzipped" && unzip -q "$work/Vesk.zip" -d "$work/unzipped" && rm -rf "$work/unzipped"
}

# Our check must end with the release waiting before its time means anything.
if [[ $(ours_unpack) != *"waiting/Vesk.app is waiting" ]]; then
  echo "update_check: the release didn't arrive, or didn't pass its checks" >&2
  exit 1
fi
read -r o p < <(best_of_both ours peer)
report update_check "$o" "curl+sha256sum" "$p"
read -r o p < <(best_of_both ours_unpack peer_unpack)
report update_check_unpack "$o" "curl+sha256sum+unzip" "$p"
