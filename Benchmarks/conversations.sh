#!/usr/bin/env bash
# Lists 10,000 generated transcripts end to end through sh (the newest 50 per
# agent with their opening lines, then their summaries) beside
# `find -printf | sort -rn | head` over the same folders; then reads a 200 MB
# transcript beside `jq -c 'select(.type=="user")'` and prints our peak memory:
# once with long tool outputs (which the reader skips unread), once with every
# line read as JSON.
# The listings take turns, and so do the reads (best_of_both); the listing's
# newest transcript must be find's.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
count=${1:-10000}
megabytes=${2:-200}
home="$cache/conversations-home-$count"
transcript="$cache/conversations-$megabytes.jsonl"
parsed="$cache/conversations-$megabytes-short.jsonl"
[[ -d $home ]] || "$bin/conversations" generate-home "$home" "$count"
[[ -s $transcript ]] || "$bin/conversations" generate-transcript "$transcript" "$megabytes"
[[ -s $parsed ]] || "$bin/conversations" generate-transcript "$parsed" "$megabytes" short

# sort may end on SIGPIPE once head has its lines.
newest() { find "$home" -name '*.jsonl' -printf '%T@ %p\n' | sort -rn | head || true; }

# Both sides must agree on the newest file before their times mean anything.
ours_first=$("$bin/conversations" list "$home" | awk 'NR == 1 { print $2 }')
peer_first=$(newest | awk 'NR == 1 { print $2 }')
if [[ "$ours_first" != "$peer_first" ]]; then
  echo "conversations: our newest transcript $ours_first differs from find's $peer_first" >&2
  exit 1
fi
# Both take tens of milliseconds: the best of fifteen runs, alternating, so
# that a busy machine weighs on both sides alike.
ourlist() { "$bin/conversations" list "$home"; }
read -r ours peer < <(best_of_both ourlist newest)
report conversations_listing "$ours" "find|sort|head" "$peer"

ourread() { "$bin/conversations" read "$file"; }
peerread() { jq -c 'select(.type=="user")' "$file"; }
for file in "$transcript" "$parsed"; do
  name=conversations_reading
  [[ $file == "$parsed" ]] && name=conversations_reading_every_line
  read -r ours peer < <(best_of_both ourread peerread)
  report "$name" "$ours" "jq" "$peer"
  echo "$name: $("$bin/conversations" read "$file") for $megabytes MB"
done
