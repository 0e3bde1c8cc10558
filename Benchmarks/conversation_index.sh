#!/usr/bin/env bash
# Builds the conversation index over 10,000 generated conversations (about
# 500 MB of text) beside the sqlite3 program running the same statements on
# the same files, then times two-word searches with excerpts on both (the
# 50th and 99th percentile of 300 searches, through one sqlite3 process fed
# the same statements).
# Each build starts from no database; the builds take turns (best_of_both).
set -euo pipefail
source "$(dirname "$0")/lib.sh"
count=${1:-10000}
megabytes=${2:-500}
queries=${3:-300}
data="$cache/conversation_index-$count-$megabytes"
work="$cache/conversation_index-work"
[[ -s $data/c/$((count - 1)).did ]] || { rm -rf "$data"; "$bin/conversation_index" generate "$data" "$count" "$megabytes"; }
rm -rf "$work"
mkdir -p "$work"
"$bin/conversation_index" peer-sql "$data" >"$work/peer.sql"

# Each build starts from no database; the two take turns.
ours() { rm -f "$work/ours.sqlite"*; "$bin/conversation_index" build "$data" "$work/ours.sqlite"; }
peer() { rm -f "$work/peer.sql.db"*; sqlite3 -batch "$work/peer.sql.db" <"$work/peer.sql"; }
read -r ours peer < <(best_of_both ours peer)
report conversation_index_build "$ours" sqlite3 "$peer"

read -r _ ours50 ours99 peer50 peer99 < <("$bin/conversation_index" search "$data" "$work/ours.sqlite" "$work/peer.sql.db" "$queries" |
  awk '/^ours/ { o50 = $2; o99 = $3 } /^peer/ { p50 = $2; p99 = $3 } END { print "x", o50, o99, p50, p99 }')
report conversation_index_search_p50 "$ours50" sqlite3 "$peer50"
report conversation_index_search_p99 "$ours99" sqlite3 "$peer99"
echo "conversation_index: $(du -sh "$data" | cut -f1) of text, our index $(du -h "$work/ours.sqlite" | cut -f1), sqlite3's $(du -h "$work/peer.sql.db" | cut -f1)"
rm -rf "$work"
