#!/usr/bin/env bash
# The window program where there is no display (a server, SSH, a container): one line that says
# so and names the command-line loader, exit code 1, none of Qt's own abort; --help, --version
# and refused options answer as with a display; a platform named on the command line goes on to
# the window.
#   no-display-test.sh PROGRAM SAMPLE.hex
set -euo pipefail
program=$(realpath "$1")
sample=$(realpath "$2")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0

# matches FILE PATTERN: an empty PATTERN wants FILE empty, "any" takes anything.
matches() {
  case $2 in
    "") [ ! -s "$1" ] ;;
    any) true ;;
    *) grep -qE "$2" "$1" ;;
  esac
}

# case_ NAME EXIT STDOUT-PATTERN STDERR-PATTERN STDERR-LINES ARGS...: run without any display.
case_() {
  local name=$1 exit=$2 out=$3 err=$4 lines=$5 status=0
  shift 5
  (cd "$work" && env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM \
    timeout --kill-after=5 "$seconds" "$program" "$@" >"$work/out" 2>"$work/err") || status=$?
  if [ "$status" != "$exit" ] || ! matches "$work/out" "$out" || ! matches "$work/err" "$err" ||
    { [ "$lines" != any ] && [ "$(wc -l <"$work/err")" != "$lines" ]; }; then
    echo "FAIL $name: exit $status (expected $exit)"
    echo "  stdout: $(head -c 300 "$work/out")"
    echo "  stderr: $(head -c 300 "$work/err")"
    failed=1
    return
  fi
  echo "ok $name"
}

seconds=30 # a guard: each of these ends at once
needs='^application-loader: the window needs a display .*application-loader-cli loads a device without one\.$'
case_ "no arguments" 1 "" "$needs" 1
case_ "a HEX file" 1 "" "$needs" 1 "$sample"
case_ "the simulated device" 1 "" "$needs" 1 --simulate "$sample"
case_ "--version" 0 '^application-loader [0-9]' "" 0 --version
case_ "-V" 0 '^application-loader [0-9]' "" 0 -V
case_ "--help" 0 '^Usage: application-loader' "" 0 --help
case_ "an unknown option" 1 "" '^application-loader: .*bogus' 1 --bogus
# Named on the command line, the platform opens the window: it runs until stopped.
seconds=3
case_ "-platform offscreen" 124 any any any -platform offscreen --simulate "$sample"
exit "$failed"
