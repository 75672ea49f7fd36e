#!/usr/bin/env bash
# The Windows command-line loader, under Wine, against the Linux one: for the same simulated
# device profile and HEX file, both must write the same report trace (byte for byte), print the
# same lines on standard error and end with the same exit code. Cases: downloads that verify
# (one and two bytes per address unit), one whose read-back the device corrupts, a HEX file with
# a checksum error, and a device whose memory map is refused (0 bytes per packet).
#   tests/gui/windows/compare-with-linux.sh LINUX-BIN-DIR WINDOWS-BIN-DIR
# LINUX-BIN-DIR holds application-loader-cli and sample.hex (any Linux build), WINDOWS-BIN-DIR
# application-loader-cli.exe (scripts/build-windows.sh). Wine runs in $WINEPREFIX, else in the
# prefix of tests/gui/windows/run-wine-tests.sh beside WINDOWS-BIN-DIR. Exits 1 on any difference.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
[ $# -eq 2 ] || { echo "usage: $0 LINUX-BIN-DIR WINDOWS-BIN-DIR" >&2; exit 2; }
linux_cli=$(realpath "$1/application-loader-cli")
sample=$(realpath "$1/sample.hex")
windows_cli=$(realpath "$2/application-loader-cli.exe")
export WINEPREFIX=${WINEPREFIX:-$(realpath "$2/..")/wine-tests}
export WINEDEBUG=-all

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
cp "$sample" sample.hex
printf ':0400000001020304F1\r\n' > checksum-error.hex

# name|profile|hex file|expected exit code
cases=(
  'verified|{"eraseMs": 0, "reportMs": 0}|sample.hex|0'
  'verified, two bytes per address unit|{"eraseMs": 0, "reportMs": 0, "bytesPerAddress": 2, "regions": [{"type": 1, "start": "0x1400", "length": "0x9800"}, {"type": 3, "start": "0xf80000", "length": "0x18"}]}|sample.hex|0'
  'verify fails|{"eraseMs": 0, "reportMs": 0, "corruptReadBackAt": "0x1234"}|sample.hex|4'
  'HEX file refused|{"eraseMs": 0, "reportMs": 0}|checksum-error.hex|3'
  'memory map refused|{"eraseMs": 0, "reportMs": 0, "bytesPerPacket": 0}|sample.hex|6'
)

failed=0
for entry in "${cases[@]}"; do
  IFS='|' read -r name profile hex expected <<< "$entry"
  printf '%s\n' "$profile" > profile.json
  rm -f linux.trace windows.trace
  # Relative names: the same arguments mean the same files to both programs.
  linux_code=0
  "$linux_cli" --simulate=profile.json --trace linux.trace "$hex" 2> linux.err || linux_code=$?
  windows_code=0
  "$here/wine-run.sh" "$windows_cli" --simulate=profile.json --trace windows.trace "$hex" \
    2> windows.raw || windows_code=$?
  # Windows ends its console lines in CR LF; the trace file is written in binary mode.
  tr -d '\r' < windows.raw > windows.err

  problems=()
  [ "$linux_code" = "$expected" ] || problems+=("Linux exit code $linux_code, expected $expected")
  [ "$windows_code" = "$linux_code" ] || problems+=("exit code $windows_code on Windows, $linux_code on Linux")
  # A run that stops at the HEX file makes no trace on either system.
  if ! { [ ! -e linux.trace ] && [ ! -e windows.trace ]; } && ! cmp -s linux.trace windows.trace; then
    problems+=("traces differ: $(wc -l < linux.trace 2>/dev/null || echo no file) on Linux, $(wc -l < windows.trace 2>/dev/null || echo no file) on Windows")
    diff linux.trace windows.trace | head -4 >&2 || true
  fi
  if ! cmp -s linux.err windows.err; then
    problems+=("standard error differs")
    diff linux.err windows.err | head -6 >&2 || true
  fi
  if [ ${#problems[@]} -eq 0 ]; then
    printf 'same: %s (exit code %s, %s reports)\n' "$name" "$linux_code" "$(cat linux.trace 2>/dev/null | wc -l)"
  else
    failed=1
    printf 'DIFFERENT: %s: %s\n' "$name" "$(IFS=';'; echo "${problems[*]}")"
  fi
done
exit $failed
