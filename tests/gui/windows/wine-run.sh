#!/usr/bin/env bash
# Runs one program of the Windows build under Wine: the emulator that the build (for the sample
# image) and ctest put before each program of that build.
#   wine-run.sh [--default-prefix DIR] PROGRAM [ARGS...]
# The prefix is $WINEPREFIX when set (run-wine-tests.sh makes a fresh one), else DIR, which
# Wine creates on first use (about 10 s). Wine's own messages are off unless WINEDEBUG says else.
set -euo pipefail

default_prefix=""
if [ "${1:-}" = --default-prefix ]; then
  default_prefix=$2
  shift 2
fi
export WINEPREFIX=${WINEPREFIX:-$default_prefix}
if [ -z "$WINEPREFIX" ]; then
  echo "wine-run: set WINEPREFIX or pass --default-prefix" >&2
  exit 2
fi
export WINEDEBUG=${WINEDEBUG:--all}
# Wine turns Unix file names into Windows ones by the locale's character set: with no locale set
# (LANG unset: su -, env -i, a container) that is ASCII, and a folder named in other letters is
# lost. One UTF-8 locale for every run, whatever the caller's.
export LC_ALL=C.UTF-8
unset LANGUAGE
# No .NET or browser engine in the prefix: Wine would otherwise offer to download them. No
# menu builder: it would copy Start menu entries and file types of installed programs into the
# host user's desktop menus.
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree=;mshtml=;winemenubuilder.exe=d}

# Debian's wine64 without its recommended packages has the launcher off PATH.
wine=""
for candidate in /usr/lib/wine/wine64 "$(command -v wine64 || true)" "$(command -v wine || true)"; do
  if [ -n "$candidate" ] && [ -x "$candidate" ]; then
    wine=$candidate
    break
  fi
done
if [ -z "$wine" ]; then
  echo "wine-run: no Wine found; scripts/build-windows.sh installs wine64" >&2
  exit 2
fi
exec "$wine" "$@"
