#!/usr/bin/env bash
# Indexes a generated repository of 100,000 files beside `git ls-files`, and
# walks the same tree beside `fdfind`, in the same run, each pair in turn.
#
# Where the time goes (perf record -e cpu-clock with a timeline per thread,
# timings between the steps, perf stat task-clock of git alone):
# - Before, one after the other: our start (~1 ms more than git's: the loader
#   binding ICU, crypto and the C++ library), `git rev-parse` (2-5 ms), the
#   listing, then 50-110 ms on the loaded machine after it: 4 ms splitting the
#   4.2 MB into records, and two passes over the 100,000 records in 8 threads
#   started twice, each file made as four strings (~400,000 allocations and
#   ~30 MB of fresh pages, the threads contending for the address-space lock).
#   The listing itself: of git's ~190 ms task-clock, ~165 ms is the walk for
#   untracked files and ~25 ms the tracked ones (reading the index, printing).
# - Then git listed the untracked files and the tracked ones in two runs at
#   the same time, each reading the index: a file staged between the two
#   readings was listed twice or not at all. Now one run lists both, as the
#   peer's does, from one reading of the index; `git rev-parse` runs beside
#   it, and the records are read in one pass with one exclusion test per
#   folder. Where the repository declares submodules the run tags its
#   records with their modes (`-t --stage`), so no second listing is needed
#   to find them. What is left after the walk: reading the records, our start
#   and printing.
# - Then (perf record, perf stat): our own ~250 ms of CPU beside git's
#   ~350 ms for its two runs, nearly all of it page faults (each dear on this
#   virtual machine): four strings a file, the listing's bytes. Now a file
#   keeps its path once (the relative path and the name are its last bytes,
#   the root's text is shared), so reading the tracked records takes ~70 ms
#   in place of ~130 ms and the whole run ~510 ms of CPU in place of ~600
#   (17,500 faults in place of 22,000); the walk makes one string a file the
#   same way. `git rev-parse` no longer runs before the listings: where the
#   folder holds its own `.git` folder, its top and index are taken from it
#   and checked against git's answer, asked beside the listings.
# - Where the time goes now, on a quiet machine: the untracked walk (~275 ms)
#   is the whole wall time; the tracked side (its run, then reading its
#   records) ends ~100 ms before it. What is left beside git's single run:
#   our start (~1 ms) and the two runs slowing each other a little. On a
#   quiet machine: 1.06-1.07 for the index (1.13-1.14 before), 0.81-0.87 for
#   the walk (0.97-1.00 before).
# - This tool linked VeskCore's shared libraries (ICU, the C++ library,
#   libcrypto, fmt): 9 ms of processor time and 306 page faults before main,
#   against git's 1 ms. Linked as vesk is, 3 ms and 82; three runs after, on
#   a quiet machine: the index 1.00-1.02 (1.14 just before), the walk
#   0.91-1.04.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
files=${1:-100000}
tree="$cache/tree-$files"
[[ -d $tree/.git ]] || { rm -rf "$tree"; "$bin/file_index" generate "$tree" "$files"; }

gitls() { git -C "$tree" ls-files -z --cached --others --exclude-standard; }
fdwalk() { fdfind -u -t f -t l . "$tree" --exclude .git; }
ourwalk() { "$bin/file_index" walk "$tree"; }

# Both sides must list the same files before their times mean anything.
if ! cmp -s <("$bin/file_index" index "$tree" | sort) <(gitls | tr '\0' '\n' | sort); then
  echo "file_index: our index differs from git ls-files" >&2
  exit 1
fi
if ! cmp -s <(ourwalk | grep -v '/\.git/' | sort) <(fdwalk | sort); then
  echo "file_index: our walk differs from fdfind" >&2
  exit 1
fi
ourindex() { "$bin/file_index" index "$tree"; }
read -r ours peer < <(best_of_both ourindex gitls)
report file_index "$ours" "git ls-files" "$peer"
fdall() { fdfind -u -t f -t l . "$tree"; }
read -r ours peer < <(best_of_both ourwalk fdall)
report folder_walk "$ours" "fdfind" "$peer"
