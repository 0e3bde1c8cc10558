#!/usr/bin/env bash
# A generated Markdown file to a whole HTML page (wrappers, anchors, formulas,
# diagrams, the page around them), beside cmark-gfm's HTML of the same file
# with the same parse options, in the same run: everyday notes and notes dense
# with formulas, at 1 MB and 5 MB to show the time grows with the input.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

peer() { cmark-gfm --sourcepos --smart -e table -e strikethrough -e tasklist "$1"; }

for kind in prose math; do
  declare -A took=()
  for megabytes in 1 5; do
    file="$cache/markdown_page-$kind-$megabytes.md"
    [[ -s $file ]] || "$bin/markdown_page" generate "$file" "$megabytes" "$kind"
    if ! "$bin/markdown_page" page "$file" | grep -q '</main></body></html>$'; then
      echo "markdown_page: no whole page for $file" >&2
      exit 1
    fi
    ours=$(best_seconds "$bin/markdown_page" page "$file")
    theirs=$(best_seconds peer "$file")
    took[$megabytes]=$ours
    report "markdown_page $kind ${megabytes}MB" "$ours" cmark-gfm "$theirs"
  done
  awk -v a="${took[1]}" -v b="${took[5]}" -v k="$kind" \
    'BEGIN { printf "markdown_page %s: 5MB takes %.2f times as long as 1MB\n", k, b / a }'
done
