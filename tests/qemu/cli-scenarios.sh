#!/bin/bash
# The command-line loader's scenarios (guest-scenario.sh) in one guest, one after another, inside
# the test guest (see guest-init.sh): a boot costs more than most scenarios, and none of them
# needs a guest of its own. Each runs in WORK-DIR/SCENARIO with its own result and logs, as it
# would in a guest of its own; between two, whatever it left (its processes, gadgets, scratch
# files and kernel log) is taken away, so the next one finds the guest as booted. Each
# scenario's seconds go to WORK-DIR/times.
#
#   cli-scenarios.sh BIN-DIR WORK-DIR SCENARIO...
set -uo pipefail

binDir=$1
work=$2
shift 2
here=$(cd "$(dirname "$0")" && pwd)
# A scenario alone takes 5-25 s in a guest of its own; its guard allows for a busy host.
scenarioSeconds=${LOADER_GUEST_SCENARIO_TIMEOUT:-300}
gadgets=/sys/kernel/config/usb_gadget

# Takes down every gadget: unbound, its function unlinked, its folders removed (configfs wants
# them removed inside out).
remove_gadgets() {
  local gadget
  for gadget in "$gadgets"/*/; do
    [ -d "$gadget" ] || continue
    gadget=${gadget%/}
    echo "" >"$gadget/UDC" 2>/dev/null
    find "$gadget"/configs/*/ -maxdepth 1 -type l -exec rm {} + 2>/dev/null
    rmdir "$gadget"/configs/*/strings/* "$gadget"/configs/* "$gadget"/functions/* \
      "$gadget"/strings/* "$gadget" 2>/dev/null
  done
}

gone() {
  ! compgen -G "$gadgets/*" >/dev/null && ! compgen -G '/sys/class/hidraw/hidraw*' >/dev/null &&
    ! compgen -G '/dev/hidg*' >/dev/null
}

# Leaves the guest as it booted; false when a gadget or a HID device stays.
reset_guest() {
  remove_gadgets
  local tries=0
  until gone; do
    tries=$((tries + 1))
    [ "$tries" -le 300 ] || return 1
    sleep 0.1
  done
  rm -rf /run/scenario
  dmesg -C 2>/dev/null || true
}

failedReset=
for scenario in "$@"; do
  dir=$work/$scenario
  rm -rf "$dir"
  mkdir -p "$dir"
  if [ -n "$failedReset" ]; then
    echo "fail: not run: the guest could not be reset after $failedReset" >"$dir/result"
    continue
  fi
  started=$SECONDS
  # timeout leads a process group of its own: whatever the scenario leaves running ends with it.
  timeout --kill-after=5 "$scenarioSeconds" /bin/bash "$here/guest-scenario.sh" \
    "$scenario" "$binDir" "$dir" </dev/null >"$dir/script.log" 2>&1 &
  scenarioPid=$!
  wait "$scenarioPid"
  status=$?
  kill -KILL -- "-$scenarioPid" 2>/dev/null
  if [ "$status" = 124 ] || [ "$status" = 137 ]; then
    echo "fail: the scenario did not end within $scenarioSeconds s" >"$dir/result"
  elif [ ! -e "$dir/result" ]; then
    echo "fail: the scenario script ended (status $status) without a result" >"$dir/result"
  fi
  echo "$scenario $((SECONDS - started))" >>"$work/times"
  echo "guest: $scenario: $(cat "$dir/result") ($((SECONDS - started)) s)"
  reset_guest || failedReset=$scenario
done
