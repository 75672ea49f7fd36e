#!/bin/bash
# shellcheck disable=SC2317 # conditions are called through wait_for, cleanup through trap
# A bench station on the real HID stack, inside the test guest (see guest-init.sh):
# `application-loader-cli --all --station --log LOG FILE.hex` runs while two gadgets, a socket
# each, are plugged and unplugged together PLUGS times (the UDC bound and unbound: a board put in,
# programmed, taken out). Each plug gets a fresh bootloader-gadget with its own log and memory;
# every tenth plug's device corrupts its read-back, a board that fails. Then:
#
#   - each plug is programmed once: one erase in each device's log, and the log gets exactly one
#     line for each board, whole, naming its serial, with exit code 0 (a FAIL plug: 4);
#   - a passing board's memory equals the image;
#   - after Ctrl-C, the station's "Passed: N, failed: M" and its PASS and FAIL lines match the
#     log's exit codes, and it ends with 7 (some failed);
#   - the loader's memory (VmRSS) and open descriptors (/proc/PID/fd), sampled while both boards
#     wait to be removed, are the same after the 10th plug as after the last (memory within
#     1 MiB).
#
# Writes "pass" or "fail: why" to WORK/result, each plug's samples to WORK/plugs.log and the run's
# seconds to WORK/times.
#
#   station-scenario.sh BIN-DIR WORK-DIR [PLUGS]
set -euo pipefail

binDir=$1
work=$2
plugs=${3:-50}

# shellcheck source=tests/qemu/guest-scenario.sh
LOADER_GUEST_HELPERS_ONLY=1 source "$(dirname "$0")/guest-scenario.sh" station "$binDir" "$work"

stationPid=
log=$work/station.jsonl
samplesFrom=10  # the first plugs fill the loader's caches and pools

station_finish() {
  local status=$?
  [ -z "$stationPid" ] || kill -KILL "$stationPid" 2>/dev/null || true
  finish "$status"
}
trap station_finish EXIT

# start_devices PLUG: a device program on each gadget, its log and memory the plug's own.
start_devices() {
  local extra=()
  [ $(($1 % 10)) != 0 ] || extra=(--corrupt-read-back=0x1100)
  "$device" --device=/dev/hidg0 --dump-memory="$scratch/memory-G1.bin" \
    --profile="$work/profile.json" --verbose "${extra[@]}" 2>"$scratch/device-G1.log" &
  devicePid=$!
  "$device" --device=/dev/hidg1 --dump-memory="$scratch/memory-G2.bin" \
    --profile="$work/profile.json" --verbose "${extra[@]}" 2>"$scratch/device-G2.log" &
  secondPid=$!
}

# 0 until the station has made its log.
lines_of() {
  [ -e "$log" ] || { echo 0; return; }
  grep -c "\"serial\":\"$1\"" "$log" || true
}
both_recorded() { [ "$(lines_of G1)" -ge "$1" ] && [ "$(lines_of G2)" -ge "$1" ]; }
no_hidraw() { ! hidraw_present; }
resident_kib() { sed -n 's/^VmRSS:[[:space:]]*\([0-9]*\) kB$/\1/p' "/proc/$stationPid/status"; }
# The fewest of five looks: a look for boards opens sysfs folders for a moment.
open_descriptors() {
  local fewest='' count look
  for look in 1 2 3 4 5; do
    count=$(find "/proc/$stationPid/fd" -mindepth 1 -maxdepth 1 | wc -l)
    if [ -z "$fewest" ] || [ "$count" -lt "$fewest" ]; then fewest=$count; fi
    [ "$look" = 5 ] || sleep 0.05
  done
  echo "$fewest"
}

# check_plug PLUG SERIAL: the plug's device took one erase, and a passing board holds the image.
check_plug() {
  local plug=$1 serial=$2 erases
  ! grep -q 'Sanitizer' "$scratch/device-$serial.log" || fail "plug $plug: $serial's device program has a sanitizer report"
  erases=$(grep -c ': erase' "$scratch/device-$serial.log" || true)
  [ "$erases" = 1 ] || fail "plug $plug: $serial was erased $erases times"
  if [ $((plug % 10)) != 0 ]; then
    cmp -s "$scratch/memory-$serial.bin" "$work/expected.bin" ||
      fail "plug $plug: $serial's memory differs from the image"
  fi
}

step station
# 1 KiB in 19 program reports: the bench's time goes to plugging, not to downloading.
set_up_memory 1 0x1000 0x400
sed -i 's/"eraseMs": 300/"eraseMs": 50/' "$work/profile.json"
create_gadget 0x0001 "$gadget" G1
create_gadget 0x0001 "$gadget2" G2
"$loader" --all --station --log "$log" "$work/image.hex" >"$scratch/station.out" \
  2>"$scratch/station.err" &
stationPid=$!

firstKib=
firstFds=
# moment WHAT: a line of the plug's time line in plugs.log, UTC as the log's times.
moment() { echo "$(date -u +%T.%3N) plug $plug: $1" >>"$work/plugs.log"; }

for plug in $(seq 1 "$plugs"); do
  moment "plugged in"
  first_udc >"$gadget/UDC"
  second_udc >"$gadget2/UDC"
  wait_for 10 two_hidg_present || fail "plug $plug: no /dev/hidg0 and /dev/hidg1 after binding"
  start_devices "$plug"
  moment "device programs started"
  wait_for 120 both_recorded "$plug" ||
    fail "plug $plug: the log has $(lines_of G1) lines for G1 and $(lines_of G2) for G2"
  moment "both recorded"
  # The boards stay in a moment (two of the station's looks for boards): long enough for a
  # second download of the same plug to start.
  sleep 0.6
  kill -0 "$stationPid" 2>/dev/null || fail "plug $plug: the station ended"
  kib=$(resident_kib)
  fds=$(open_descriptors)
  moment "VmRSS $kib kB, $fds descriptors"
  if [ "$plug" = "$samplesFrom" ]; then
    firstKib=$kib
    firstFds=$fds
  fi
  echo "" >"$gadget/UDC"
  echo "" >"$gadget2/UDC"
  moment "unplugged"
  wait_for 20 no_hidraw || fail "plug $plug: the hidraw devices stayed after the unplug"
  moment "hidraw gone"
  stop_device
  stop_second_device
  moment "device programs stopped"
  if [ "$deviceExit" != 0 ] || [ "$secondExit" != 0 ]; then
    fail "plug $plug: a device program ended with $deviceExit and $secondExit"
  fi
  for serial in G1 G2; do check_plug "$plug" "$serial"; done
  if [ "$(lines_of G1)" != "$plug" ] || [ "$(lines_of G2)" != "$plug" ]; then
    fail "plug $plug: a board was programmed twice ($(lines_of G1) lines for G1, $(lines_of G2) for G2)"
  fi
done

# Ctrl-C: no download runs, the station prints its counts and ends.
kill -INT "$stationPid"
set +e
wait "$stationPid"
stationExit=$?
set -e
stationPid=
echo "station exit code $stationExit" >>"$scratch/station.err"

python3 - "$log" "$plugs" <<'CHECK' >"$work/log-check.txt" 2>&1 || fail "the log: $(head -c 300 "$work/log-check.txt")"
import json, sys
path, plugs = sys.argv[1], int(sys.argv[2])
lines = open(path, encoding="utf-8").read().split("\n")
assert lines[-1] == "", "the log does not end with a whole line"
records = [json.loads(line) for line in lines[:-1]]
assert len(records) == 2 * plugs, f"{len(records)} lines for {2 * plugs} boards"
for serial in ("G1", "G2"):
    codes = [r["exitCode"] for r in records if r["serial"] == serial]
    wanted = [4 if plug % 10 == 0 else 0 for plug in range(1, plugs + 1)]
    assert codes == wanted, f"{serial}'s exit codes, plug by plug: {codes}"
passed = sum(r["exitCode"] == 0 for r in records)
print(f"passed {passed} failed {len(records) - passed}")
CHECK
read -r _ logPassed _ logFailed <"$work/log-check.txt"
grep -qx "Passed: $logPassed, failed: $logFailed" "$scratch/station.out" ||
  fail "the station's counts are not the log's ($logPassed passed, $logFailed failed): $(tail -n 2 "$scratch/station.out")"
# The verdicts go to standard error, one line a board.
[ "$(grep -c '^PASS  ' "$scratch/station.err" || true)" = "$logPassed" ] ||
  fail "the station's PASS lines are not the log's $logPassed"
[ "$(grep -c '^FAIL  ' "$scratch/station.err" || true)" = "$logFailed" ] ||
  fail "the station's FAIL lines are not the log's $logFailed"
[ "$stationExit" = 7 ] || fail "the station ended with $stationExit, expected 7 (boards failed)"
! grep -q 'Sanitizer' "$scratch/station.err" || fail "the station's run has a sanitizer report"

if [ "$plugs" -gt "$samplesFrom" ]; then
  [ "$fds" = "$firstFds" ] ||
    fail "the station's open descriptors went from $firstFds (plug $samplesFrom) to $fds"
  [ $((kib - firstKib)) -le 1024 ] ||
    fail "the station's memory grew from $firstKib kB (plug $samplesFrom) to $kib kB"
fi
step end
pass
