#!/usr/bin/env bash
# The Windows help file speaks of Windows: it holds the Windows page and not the Linux one, and
# no page, contents or index entry names a Linux path or mechanism (/dev/, udev, hidraw, /usr/),
# nor Wine: its users read the README, Windows users need never hear of it.
# Every link between its pages leads to a page it holds.
#   tests/gui/windows/check-guide.sh [BUILD-DIR]      (default build/windows; needs extract_chmLib)
set -euo pipefail
build=$(realpath "${1:-build/windows}")
chm=$build/bin/application-loader.chm
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

extract_chmLib "$chm" "$work/guide" > /dev/null
cd "$work/guide"
failed=0
fail() { echo "check-guide: $*" >&2; failed=1; }

[ -f windows.html ] || fail "no windows.html"
[ ! -e linux-permissions.html ] || fail "linux-permissions.html is in the Windows guide"
# The staging markers are gone.
if grep -l -- '<!-- \(only\|end\) ' ./*.html ./*.hhc ./*.hhk 2>/dev/null; then
  fail "platform markers left in the pages above"
fi
# Case-insensitive, in the text and the markup alike.
if grep -n -i -E '/dev/|udev|hidraw|/usr/' ./*.html ./*.hhc ./*.hhk; then
  fail "Linux paths in the Windows guide (above)"
fi
if grep -n -w -i 'wine' ./*.html ./*.hhc ./*.hhk; then
  fail "Wine in the Windows guide (above)"
fi
# Links to pages: each one there.
for target in $(grep -h -o -E '(href|value)="[a-z-]+\.html' ./*.html ./*.hhc ./*.hhk |
                sed -E 's/.*"//' | sort -u); do
  [ -f "$target" ] || fail "a link to $target, which the guide does not hold"
done
[ "$failed" -eq 0 ] || exit 1
echo "check-guide: $(ls ./*.html | wc -l) pages, no Linux path"
