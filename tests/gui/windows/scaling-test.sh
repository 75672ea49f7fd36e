#!/usr/bin/env bash
# The window at three screen settings under Wine: 96, 120 and 144 pixels per inch (Wine's
# LogPixels, read by a fresh wineserver). At each, the window program's scaling test
# (ProgramTest.TheWindowScalesWithTheScreenSetting) checks the client area (445 x 230 scaled),
# every control's place and size, and the centred end labels.
#   tests/gui/windows/scaling-test.sh [BUILD-DIR]     (default build/windows)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(realpath "${1:-build/windows}")

export WINEPREFIX=$build/wine-scaling
export WINEDEBUG=-all
rm -rf "$WINEPREFIX"
mkdir -p "$WINEPREFIX"
wineserver=/usr/lib/wine/wineserver64
[ -x "$wineserver" ] || wineserver=$(command -v wineserver)
work=$(mktemp -d)
xvfb_pid=""
cleanup() {
  "$wineserver" -k 2>/dev/null || true
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" 2>/dev/null &
xvfb_pid=$!
for _ in $(seq 100); do
  [ -s "$work/display" ] && break
  sleep 0.1
done
[ -s "$work/display" ] || { echo "scaling-test: Xvfb did not start" >&2; exit 1; }
export DISPLAY=:$(cat "$work/display")

"$here/wine-run.sh" wineboot --init > "$work/wineboot.log" 2>&1 || { cat "$work/wineboot.log" >&2; exit 1; }
cp /usr/share/wine/fonts/*.ttf "$WINEPREFIX/drive_c/windows/Fonts/"

failed=0
for dpi in 96 120 144; do
  "$here/wine-run.sh" reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d "$dpi" /f \
    > /dev/null 2>&1
  # The setting is read when the wineserver starts.
  "$wineserver" -w
  if LOADER_TEST_DPI=$dpi "$here/wine-run.sh" "$build/bin/win32_program_tests.exe" \
       --gtest_filter='ProgramTest.TheWindowScalesWithTheScreenSetting' > "$work/test.log" 2>&1; then
    echo "scaling-test: $dpi pixels per inch: passed"
  else
    cat "$work/test.log" >&2
    echo "scaling-test: $dpi pixels per inch: FAILED" >&2
    failed=1
  fi
  "$wineserver" -w
done
exit "$failed"
