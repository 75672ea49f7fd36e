#!/usr/bin/env bash
# Runs the test programs of the Windows build under Wine, through ctest (one test per program),
# in a fresh Wine prefix of their own. Fails when any program fails or none ran.
#   tests/windows/run-wine-tests.sh [BUILD-DIR]     (default build/windows)
# Build first with scripts/build-windows.sh.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(realpath "${1:-build/windows}")
jobs=${JOBS:-$(nproc)}

export WINEPREFIX=$build/wine-tests
export WINEDEBUG=-all
rm -rf "$WINEPREFIX"
mkdir -p "$WINEPREFIX"

# One wineserver for the whole run, so that no program waits for another's to start or end.
# It stops when this script does.
wineserver=""
for candidate in /usr/lib/wine/wineserver64 /usr/lib/wine/wineserver "$(command -v wineserver || true)"; do
  if [ -n "$candidate" ] && [ -x "$candidate" ]; then
    wineserver=$candidate
    break
  fi
done
[ -n "$wineserver" ] || { echo "run-wine-tests: no wineserver; run scripts/build-windows.sh" >&2; exit 2; }
trap '"$wineserver" -k 2>/dev/null || true' EXIT
"$wineserver" -p

# Making the prefix takes about 10 s; done once here rather than inside the first test.
start=$SECONDS
# Wine talks while it makes the prefix (a missing syswow64 rundll32, the working folder): kept
# in a log, shown only when it fails.
if ! "$here/wine-run.sh" wineboot --init > "$build/wine-tests.log" 2>&1; then
  cat "$build/wine-tests.log" >&2
  exit 1
fi
echo "run-wine-tests: prefix $WINEPREFIX ready in $((SECONDS - start)) s"

ctest --test-dir "$build" --output-on-failure --no-tests=error -j "$jobs"
