#!/usr/bin/env bash
# A picture of the Windows window under Wine after a download to the simulated device, for the
# README: the window test's download runs on an Xvfb display of its own, with Wine drawing the
# window's frame (no window manager), and waits on screen while `import` takes the picture.
#   tests/gui/windows/screenshot.sh [OUTPUT.png] [BUILD-DIR]
# Defaults: docs/main-window-windows.png, build/windows. Needs imagemagick.
# With LOADER_TEST_DPI set (e.g. 144), Wine's screen setting is that many pixels per inch, in a
# prefix of its own: tests/gui/windows/screenshot.sh docs/main-window-windows-144dpi.png
set -euo pipefail
cd "$(dirname "$0")/../../.."
output=$(realpath -m "${1:-docs/main-window-windows.png}")
build=$(realpath "${2:-build/windows}")
here=$PWD/tests/gui/windows

dpi=${LOADER_TEST_DPI:-96}
export LOADER_TEST_DPI=$dpi
export WINEPREFIX=$build/wine-screenshot
[ "$dpi" = 96 ] || WINEPREFIX=$build/wine-screenshot-$dpi
export WINEDEBUG=-all
work=$(mktemp -d)
xvfb_pid=""
test_pid=""
cleanup() {
  touch "$work/done"
  if [ -n "$test_pid" ]; then wait "$test_pid" 2>/dev/null || true; fi
  /usr/lib/wine/wineserver64 -k 2>/dev/null || true
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

Xvfb -displayfd 3 -screen 0 800x600x24 -nolisten tcp 3>"$work/display" 2>/dev/null &
xvfb_pid=$!
for _ in $(seq 100); do
  [ -s "$work/display" ] && break
  sleep 0.1
done
export DISPLAY=:$(cat "$work/display")

if [ ! -d "$WINEPREFIX" ]; then
  "$here/wine-run.sh" wineboot --init > /dev/null 2>&1
  cp /usr/share/wine/fonts/*.ttf "$WINEPREFIX/drive_c/windows/Fonts/"
  # Wine draws the frame and title bar itself, as Windows does.
  "$here/wine-run.sh" reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /t REG_SZ /d N /f \
    > /dev/null 2>&1
  "$here/wine-run.sh" reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d "$dpi" /f \
    > /dev/null 2>&1
  # The setting is read when the wineserver starts.
  /usr/lib/wine/wineserver64 -w
fi

LOADER_SCREENSHOT_DIR="Z:${work//\//\\}" "$here/wine-run.sh" "$build/bin/win32_program_tests.exe" \
  --gtest_filter='*TheWindowDownloads*' > "$work/test.log" 2>&1 &
test_pid=$!
for _ in $(seq 600); do
  [ -s "$work/ready" ] && break
  kill -0 "$test_pid" 2>/dev/null || { cat "$work/test.log" >&2; exit 1; }
  sleep 0.1
done
[ -s "$work/ready" ] || { echo "screenshot: the window did not come up" >&2; exit 1; }
read -r left top width height < "$work/ready"
sleep 0.5  # the last paint
import -window root -crop "${width}x${height}+${left}+${top}" +repage "$output"
echo "screenshot: $output (${width}x${height})"
