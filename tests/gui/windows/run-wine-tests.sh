#!/usr/bin/env bash
# Runs the test programs of the Windows build under Wine, through ctest (one test per program),
# in a fresh Wine prefix of their own, with an Xvfb display for the window tests. Fails when any
# program fails or none ran.
#   tests/gui/windows/run-wine-tests.sh [BUILD-DIR]     (default build/windows)
# Build first with scripts/build-windows.sh.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(realpath "${1:-build/windows}")
jobs=${JOBS:-$(nproc)}

export WINEPREFIX=$build/wine-tests
export WINEDEBUG=-all
# The locale of wine-run.sh, for the wineserver started here too.
export LC_ALL=C.UTF-8
rm -rf "$WINEPREFIX"
mkdir -p "$WINEPREFIX"

xvfb_pid=""
wineserver=""
cleanup() {
  if [ -n "$wineserver" ]; then "$wineserver" -k 2>/dev/null || true; fi
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; fi
}
trap cleanup EXIT

# The window tests need an X server; Xvfb picks a free display and says which.
display_file=$build/xvfb-display
rm -f "$display_file"
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$display_file" 2>/dev/null &
xvfb_pid=$!
for _ in $(seq 100); do
  [ -s "$display_file" ] && break
  sleep 0.1
done
[ -s "$display_file" ] || { echo "run-wine-tests: Xvfb did not start" >&2; exit 1; }
export DISPLAY=:$(cat "$display_file")

# One wineserver for the whole run, so that no program waits for another's to start or end.
# It stops when this script does.
for candidate in /usr/lib/wine/wineserver64 /usr/lib/wine/wineserver "$(command -v wineserver || true)"; do
  if [ -n "$candidate" ] && [ -x "$candidate" ]; then
    wineserver=$candidate
    break
  fi
done
[ -n "$wineserver" ] || { echo "run-wine-tests: no wineserver; run scripts/build-windows.sh" >&2; exit 2; }
"$wineserver" -p

# Making the prefix takes about 10 s; done once here rather than inside the first test.
start=$SECONDS
# Wine talks while it makes the prefix (a missing syswow64 rundll32, the working folder): kept
# in a log, shown only when it fails.
if ! "$here/wine-run.sh" wineboot --init > "$build/wine-tests.log" 2>&1; then
  cat "$build/wine-tests.log" >&2
  exit 1
fi
# Wine 8 as Debian ships it reads no fonts from its own font folder (fonts-wine's Tahoma, and
# Marlett for the caption buttons) in a new prefix; in the prefix's Fonts folder it finds them.
cp /usr/share/wine/fonts/*.ttf "$WINEPREFIX/drive_c/windows/Fonts/"
echo "run-wine-tests: prefix $WINEPREFIX ready in $((SECONDS - start)) s"

ctest --test-dir "$build" --output-on-failure --no-tests=error -j "$jobs"
