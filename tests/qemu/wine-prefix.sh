#!/bin/bash
# Makes the Wine prefix the Windows guest scenario (wine-scenario.sh) runs in, on the host, where
# it takes seconds rather than minutes:
#
#   wine-prefix.sh DIR
#
# winebus's "Enable SDL" is 0: otherwise Wine 8 never starts its hidraw bus, and no HID device is
# seen, SDL installed or not. Wine's own fonts are in the prefix's Fonts folder, where Wine 8 as
# Debian ships it finds them (the window's text).
set -euo pipefail
prefix=$1
windowsTests=$(cd "$(dirname "$0")/../gui/windows" && pwd)
wineserver=/usr/lib/wine/wineserver64
[ -x "$wineserver" ] || { echo "wine-prefix: no Wine; scripts/build-windows.sh installs it" >&2; exit 1; }

export WINEPREFIX=$prefix
export WINEDEBUG=-all
rm -rf "$prefix"
mkdir -p "$prefix"
# Wine talks while it makes a prefix: kept in a log, shown when it fails.
log=$prefix.log
if ! "$windowsTests/wine-run.sh" wineboot --init >"$log" 2>&1 ||
  ! "$windowsTests/wine-run.sh" reg add 'HKLM\System\CurrentControlSet\Services\winebus' \
    /v 'Enable SDL' /t REG_DWORD /d 0 /f >>"$log" 2>&1; then
  cat "$log" >&2
  exit 1
fi
cp /usr/share/wine/fonts/*.ttf "$prefix/drive_c/windows/Fonts/"
# The registry reaches its files when the prefix's wineserver ends.
"$wineserver" -w
rm -f "$log"
