#!/usr/bin/env bash
# The sightings of a heavy agent home (300 Claude Code projects of 1,000
# transcripts each) beside `rg -l -m1` finding the transcripts that name a
# folder, in the same run. Ours reads at most five transcripts a project but
# looks at the time of every one; rg opens every one. The generated home
# (about 1.3 GB on disk) is removed afterwards.
# Both must find every project folder; then they take turns (best_of_both).
set -euo pipefail
source "$(dirname "$0")/lib.sh"
projects=${1:-300}
transcripts=${2:-1000}
home="$cache/sightings-home-$projects-$transcripts"
trap 'rm -rf "$home"' EXIT
rm -rf "$home"
"$bin/sightings" generate "$home" "$projects" "$transcripts"

peer() { rg -l -m1 --no-ignore --hidden --no-messages -F '"cwd":"/' "$home/.claude/projects" || true; }

# Both find every project's folder: ours by its path, rg by the transcripts in it.
ours_folders=$("$bin/sightings" run "$home" | sort -u | wc -l)
peer_folders=$(peer | sed 's|/[^/]*$||' | sort -u | wc -l)
if [[ $ours_folders != "$projects" || $peer_folders != "$projects" ]]; then
  echo "sightings: ours found $ours_folders folders, rg $peer_folders, of $projects" >&2
  exit 1
fi
ours() { "$bin/sightings" run "$home"; }
read -r ours peer < <(best_of_both ours peer)
report sightings "$ours" "rg" "$peer"
