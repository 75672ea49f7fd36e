#!/bin/bash
# shellcheck disable=SC2317 # conditions are called through wait_for, cleanup through trap
# The Qt window against the real HID stack, inside the test guest (see guest-init.sh):
# `application-loader FILE.hex` (as "Open with" starts it) on the guest's Xvfb display, its
# buttons clicked with xdotool. What the window shows is read from the window itself: its state
# file (APPLICATION_LOADER_STATE_FILE: each widget's text and whether it shows, and every message
# box on screen with its text), with a picture of the screen kept beside the logs. One boot:
#
#   download  "Download Appware" clicked: "Verify Complete" where the Verify bar was, no error
#             box, the gadget's memory equals the image, and Exit ends the program with 0
#   unplug    the gadget unplugged during the program phase: the box "Lost the device during the
#             download." with "Erase Complete" the only end label on view, none coming after the
#             box (Return closes it), no read-back at the gadget; Exit ends the program with 0
#
# Writes "pass" or "fail: why" to WORK/result, and each step's seconds to WORK/times.
#
#   qt-scenario.sh BIN-DIR WORK-DIR
set -euo pipefail

binDir=$1
work=$2

# shellcheck source=tests/qemu/guest-scenario.sh
LOADER_GUEST_HELPERS_ONLY=1 source "$(dirname "$0")/guest-scenario.sh" qt-window "$binDir" "$work"

window=$binDir/application-loader
state=$scratch/window-state
xvfbPid=
windowPid=
windowExit=
tab=$'\t'

qt_finish() {
  local status=$?
  [ -z "$windowPid" ] || kill "$windowPid" 2>/dev/null || true
  [ -z "$xvfbPid" ] || kill "$xvfbPid" 2>/dev/null || true
  finish "$status"
}
trap qt_finish EXIT

# start_device ARGS...: bootloader-gadget again on the gadget that stays plugged in, with a fresh
# memory and log.
start_device() {
  "$device" --device=/dev/hidg0 --dump-memory="$work/memory.bin" "$@" 2>"$scratch/device.log" &
  devicePid=$!
}

# start_window FILE.hex: the window program on the display, with its state file.
start_window() {
  rm -f "$state"
  APPLICATION_LOADER_STATE_FILE=$state QT_QPA_PLATFORM=xcb \
    timeout --kill-after=5 600 "$window" "$1" >"$work/window.out" 2>"$work/window.err" &
  windowPid=$!
}

# Sets windowId to the main window once it is on the display.
windowId=
window_shown() {
  windowId=$(xdotool search --onlyvisible --name '^MIRELTA Application Loader Version: ' |
    head -1)
  [ -n "$windowId" ]
}

# The state file's lines (see WindowStateFile.h): NAME, kind, shown or hidden, text.
shows() { grep -qxF "$1" "$state" 2>/dev/null; }
label_shows() { shows "$1${tab}label${tab}shown$tab$2"; }
button_shows() { shows "$1${tab}button${tab}shown$tab$2"; }
box_shows() { shows "box$tab$1$tab$2"; }
any_box() { grep -q "^box$tab" "$state" 2>/dev/null; }
no_box() { ! any_box; }
# A download's end as the window shows it: the Verify row's label, or a box.
download_ended() { label_shows VerifyEndLabel "Verify Complete" || any_box; }
# The end labels on view, one a line ("ProgramEndLabel Program Complete").
complete_labels() {
  sed -n "s/^\([A-Za-z]*\)${tab}label${tab}shown${tab}\(.* Complete\)$/\1 \2/p" "$1" | sort
}
window_state() { tr '\t\n' ' ;' <"$state" 2>/dev/null | head -c 600; }

# click X Y: a left click at X, Y of the window's client area (no window manager: the X window
# is the client area, laid out as designed).
click() { xdotool mousemove --window "$windowId" "$1" "$2" click 1; }
click_download() { click 268 44; }
click_exit() { click 268 188; }

# Clicks Exit and waits for the program; sets windowExit.
exit_window() {
  click_exit
  set +e
  wait "$windowPid"
  windowExit=$?
  set -e
  windowPid=
  echo "exit code $windowExit" >>"$work/window.err"
  [ "$windowExit" = 0 ] || fail "Exit ended the window program with $windowExit"
}

private_tmp "$work" "$binDir"
[ -x "$window" ] || fail "no $window"

Xvfb -displayfd 3 -noreset -screen 0 800x600x24 -nolisten tcp 3>"$scratch/xvfb-display" \
  2>"$scratch/xvfb.log" &
xvfbPid=$!
wait_for 60 test -s "$scratch/xvfb-display" || fail "Xvfb did not start in the guest"
DISPLAY=:$(cat "$scratch/xvfb-display")
export DISPLAY

# --- download ------------------------------------------------------------------------------------
step download
set_up_memory 2 0x0800 0x1000
create_gadget 0x0001
plug_in --profile="$work/profile.json" --verbose
start_window "$work/image.hex"
wait_for_slow 120 window_shown || fail "the window did not show ($(head -c 300 "$work/window.err"))"
wait_for 60 button_shows DownloadFirmwareButton "Download Appware" ||
  fail "the window does not offer \"Download Appware\": $(window_state)"
click_download
wait_for 60 device_queried || fail "clicking \"Download Appware\" started no download"
wait_for 300 download_ended || fail "the download never ended in the window: $(window_state)"
import -window root "$work/window-done.png" 2>/dev/null || true
! any_box || fail "the window showed a box: $(window_state)"
label_shows VerifyEndLabel "Verify Complete" || fail "no \"Verify Complete\": $(window_state)"
grep -q "^VerifyProgressBar${tab}bar${tab}hidden$tab" "$state" ||
  fail "the Verify bar still shows beside \"Verify Complete\": $(window_state)"
exit_window
stop_device
[ "$deviceExit" = 0 ] || fail "the device program ended with status $deviceExit"
expect_memory_is_image

# --- unplug --------------------------------------------------------------------------------------
# About 290 program reports at 50 ms each: a program phase long enough to unplug in its middle.
step unplug
set_up_memory 1 0x1000 0x8000 50
start_device --profile="$work/profile.json" --verbose
start_window "$work/image.hex"
wait_for_slow 120 window_shown || fail "the window did not show again"
wait_for 60 button_shows DownloadFirmwareButton "Download Appware" ||
  fail "the window does not offer \"Download Appware\" again: $(window_state)"
click_download
wait_for 120 programming_under_way || fail "the program phase did not start"
unplug
wait_for 120 any_box || fail "no box after the unplug: $(window_state)"
import -window root "$work/window-lost.png" 2>/dev/null || true
cp "$state" "$work/state-at-box.txt"
box_shows Error "Lost the device during the download." ||
  fail "the box is not the lost device's: $(window_state)"
atBox=$(complete_labels "$state" | grep -v '^EraseEndLabel ' || true)
[ -z "$atBox" ] || fail "\"Complete\" beside the lost device's box: $(window_state)"
# The box has the focus; Return closes it. No end label comes on view after it.
xdotool key Return
wait_for 30 no_box || fail "Return did not close the box: $(window_state)"
sleep 2
[ "$(complete_labels "$state")" = "$(complete_labels "$work/state-at-box.txt")" ] ||
  fail "an end label came on view after the box: $(window_state)"
exit_window
stop_device
! grep -q ': read-back ' "$scratch/device.log" || fail "the unplug came after the program phase"
! cmp -s "$work/memory.bin" "$work/expected.bin" || fail "the whole image was programmed"

step end
pass
