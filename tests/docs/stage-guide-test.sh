#!/usr/bin/env bash
# docs/StageGuide.cmake over small pages of its own: each platform keeps its parts and drops the
# other's, a marker alone on its line takes the line along, and a part inside another platform's
# part (which both platforms would drop: an index entry that no guide shows) stops the staging.
#   stage-guide-test.sh STAGE-GUIDE.cmake
set -euo pipefail
script=$(realpath "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0

# stage PLATFORM TEXT: TEXT as page.html, staged for PLATFORM; the result in $work/out/page.html.
stage() {
  rm -rf "$work/src" "$work/out"
  mkdir -p "$work/src"
  printf '%s' "$2" >"$work/src/page.html"
  : >"$work/placeholder.png"
  cmake -DSOURCE_DIR="$work/src" -DDEST_DIR="$work/out" -DFILES=page.html -DPLATFORM="$1" \
    -DPICTURE="$work/no-screenshot.png" -DPLACEHOLDER="$work/placeholder.png" -P "$script" >"$work/log" 2>&1
}

page=$'a\n<!-- only linux -->\nL\n<!-- end linux -->\nb <!-- only windows -->W<!-- end windows --> c\n'
while IFS='|' read -r platform expected; do
  if ! stage "$platform" "$page"; then
    echo "FAIL: $platform: the staging stopped: $(cat "$work/log")"
    failed=1
  elif [ "$(cat "$work/out/page.html")" != "$(printf '%b' "$expected")" ]; then
    echo "FAIL: $platform: staged as '$(cat "$work/out/page.html")', not '$(printf '%b' "$expected")'"
    failed=1
  fi
done <<'CASES'
linux|a\nL\nb  c
windows|a\nb W c
CASES

nested=$'<!-- only linux -->\nL\n<!-- only windows -->\nW\n<!-- end windows -->\n<!-- end linux -->\n'
for platform in linux windows; do
  if stage "$platform" "$nested"; then
    echo "FAIL: $platform: a part inside another's was staged"
    failed=1
  elif ! grep -q 'inside' "$work/log"; then
    echo "FAIL: $platform: the staging stopped without naming the nested part: $(cat "$work/log")"
    failed=1
  fi
done

[ "$failed" = 0 ] && echo "stage-guide: every case as expected"
exit "$failed"
