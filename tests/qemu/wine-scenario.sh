#!/bin/bash
# shellcheck disable=SC2317 # conditions are called through wait_for, cleanup through trap
# The Windows programs against the real HID stack, inside the test guest (see guest-init.sh):
# Wine sees the USB gadget through winebus's hidraw bus, as Windows sees the bootloader. One boot,
# one Wine session for every step (a Wine start costs a minute or more in the emulated guest):
#
#   list      application-loader-cli.exe --list shows the bootloader
#   download  a download that verifies; the device's memory is the image
#   lock      a second Windows loader, started while the first one downloads, says "in use"
#             (exit 2) and sends nothing
#   window    application-loader.exe FILE.hex on the guest's Xvfb display, found and clicked
#             with xdotool: "Download Appware", then "Verify Complete" where the Verify bar was,
#             the device's memory is the image, and Exit ends the program with 0
#   unplug    the gadget unplugged during the program phase: "Lost the device during the
#             download." (exit 5); the last step, as Wine would not see the gadget come back
#
# winebus hears of a device leaving only through udevd: it runs from before Wine starts. Xvfb and
# Wine's desktop start with the session, for the window.
#
# Writes "pass" or "fail: why" to WORK/result, and each step's seconds to WORK/times.
#
#   wine-scenario.sh LINUX-BIN-DIR WINDOWS-BIN-DIR WORK-DIR
# WORK-DIR/prefix is a Wine prefix made on the host (wine-prefix.sh): 700 MB are too many for the
# guest's memory.
set -euo pipefail

linuxBin=$1
windowsBin=$2
work=$3

# The helpers of the Linux scenarios: the gadget, the device program, waiting, the verdict.
# shellcheck source=tests/qemu/guest-scenario.sh
LOADER_GUEST_HELPERS_ONLY=1 source "$(dirname "$0")/guest-scenario.sh" wine "$linuxBin" "$work"

keeperPid=
udevdPid=
xvfbPid=
windowPid=
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver64

wine_finish() {
  local status=$?
  if [ -n "$keeperPid" ]; then
    echo exit >&8 2>/dev/null || true
    "$wineserver" -k 2>/dev/null || true
  fi
  [ -z "$udevdPid" ] || kill "$udevdPid" 2>/dev/null || true
  [ -z "$windowPid" ] || kill "$windowPid" 2>/dev/null || true
  [ -z "$xvfbPid" ] || kill "$xvfbPid" 2>/dev/null || true
  finish "$status"
}
trap wine_finish EXIT

# A Windows path for a file of the guest (Wine's Z: is /).
winpath() { echo "Z:${1//\//\\}"; }

# wine_cli NAME ARGS...: the Windows command-line loader; output in WORK/NAME.out and .err, exit
# code in $cliExit. The guard is for a hang only: a Wine program start in the guest is slow.
wine_cli() {
  local name=$1
  shift
  set +e
  timeout --kill-after=10 600 "$wine" "$bin/application-loader-cli.exe" "$@" \
    >"$work/$name.out" 2>"$work/$name.err"
  cliExit=$?
  set -e
  echo "exit code $cliExit" >>"$work/$name.err"
}

expect_cli_exit() {
  [ "$cliExit" = "$1" ] || fail "$2: exit code $cliExit, expected $1 ($(head -c 300 "$3"))"
}

# start_device ARGS...: bootloader-gadget again on the gadget that stays plugged in (Wine would
# not see it plugged in again), with a fresh memory and log.
start_device() {
  "$device" --device=/dev/hidg0 --dump-memory="$work/memory.bin" "$@" 2>"$scratch/device.log" &
  devicePid=$!
}

device_erasing() { grep -q ': erase ' "$scratch/device.log"; }

desktop_up() { grep -q 'desktop message loop starting' "$scratch/explorer.log"; }

# Sets windowId to the window program's main window once it is on the display.
windowId=
window_shown() {
  windowId=$(xdotool search --onlyvisible --name '^MIRELTA Application Loader Version: ' |
    head -1)
  [ -n "$windowId" ]
}

# The Verify row holds its end label's text and nothing else: a little black, within the label's
# width at the row's middle, on the window's background (the colour of a corner of the client
# area), where the bar stood while the download ran. A box over the row (an unpainted one is
# black) is more black, and wider.
verify_row_is_text() {
  import -window "$windowId" "$scratch/window.png" 2>/dev/null || return 1
  local background
  background=$(convert "$scratch/window.png" -crop 1x1+2+2 +repage -format '%[hex:p{0,0}]' info:)
  convert "$scratch/window.png" -crop 233x17+73+136 +repage txt:- |
    awk -v background="#$background" '
      NR == 1 { next }
      { x = $1 + 0; colour = $0; sub(/.*#/, "#", colour); sub(/ .*/, "", colour) }
      colour == "#000000" { ink++; if (x < 66 || x > 166) outside++; next }
      colour != background { other++ }
      END { exit !(ink >= 80 && ink <= 600 && outside == 0 && other == 0) }'
}

error_box_shown() { xdotool search --onlyvisible --name '^Error$' >/dev/null; }
download_ended() { error_box_shown || verify_row_is_text; }

# --- What Wine needs in the guest ------------------------------------------------------------
# Its server's socket lives in /tmp, its shared memory in /dev/shm: both read-only here.
private_tmp "$work" "$linuxBin" "$windowsBin"
mkdir -p /dev/shm
mount -t tmpfs tmpfs /dev/shm
export HOME=/run/home
mkdir -p "$HOME"
export WINEPREFIX=$work/prefix
export WINEDEBUG=-all
export WINEDLLOVERRIDES='mscoree=;mshtml=;winemenubuilder.exe=d'
# Wine's file names in the locale's character set: with none set (as here) that is ASCII.
export LC_ALL=C.UTF-8
[ -d "$WINEPREFIX/drive_c" ] || fail "no Wine prefix at $WINEPREFIX"
# Wine runs only in a prefix its own user owns; the host made this one as the user who ran the
# tests. For root here, the prefix's top folder anew on the guest's tmpfs: its folders linked, its
# files (the registry, the name of the session's server folder) copied.
if [ "$(stat -c %u "$WINEPREFIX")" != "$(id -u)" ]; then
  mkdir -p /run/wine-prefix
  for entry in "$WINEPREFIX"/* "$WINEPREFIX"/.update-timestamp; do
    if [ -d "$entry" ]; then
      ln -s "$entry" /run/wine-prefix/
    elif [ -f "$entry" ]; then
      cp "$entry" /run/wine-prefix/
    fi
  done
  WINEPREFIX=/run/wine-prefix
fi
# Run from the shared folder, Wine's loader gets short reads of the programs' code: a tmpfs copy.
bin=/run/wine-bin
mkdir -p "$bin"
cp "$windowsBin"/application-loader-cli.exe "$windowsBin"/application-loader.exe "$bin/"

udevd=$(command -v systemd-udevd || echo /lib/systemd/systemd-udevd)
[ -x "$udevd" ] || fail "no systemd-udevd (Debian's udev package): Wine would not see the unplug"
"$udevd" >"$scratch/udevd.log" 2>&1 &
udevdPid=$!

# The gadget is there before Wine starts: winebus lists it when it starts.
set_up_memory 2 0x0800 0x1000
create_gadget 0x0001
plug_in --profile="$work/profile.json"

# The window's X display, there before Wine starts: Wine's desktop, started with the session,
# opens it once for all its windows.
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$scratch/xvfb-display" \
  2>"$scratch/xvfb.log" &
xvfbPid=$!
wait_for 60 test -s "$scratch/xvfb-display" || fail "Xvfb did not start in the guest"
DISPLAY=:$(cat "$scratch/xvfb-display")
export DISPLAY

# One Wine session for every program: a cmd.exe that reads a pipe kept open until the end.
step wine-start
mkfifo /run/keeper
"$wine" cmd.exe </run/keeper >"$work/keeper.log" 2>&1 &
keeperPid=$!
exec 8>/run/keeper
# Wine's desktop (explorer.exe) started at once, by itself: started by the first window program
# instead, it takes longer in the guest than the ten seconds that program waits for it, and the
# session's windows then have no display driver ("no driver could be loaded"). It traces when
# its desktop is up.
WINEDEBUG=err+all,+explorer "$wine" explorer.exe /desktop >"$scratch/explorer.log" 2>&1 &
"$wine" cmd.exe /c ver >"$work/ver.log" 2>&1 || fail "Wine does not start in the guest"

# --- list ----------------------------------------------------------------------------------------
step list
wine_cli list --list
expect_cli_exit 0 "--list" "$work/list.err"
grep -q 'HID\\VID_04D8&PID_C7A9&REV_0001' "$work/list.out" ||
  fail "--list does not show the bootloader: $(cat "$work/list.out")"

# --- download ------------------------------------------------------------------------------------
step download
wine_cli download "$(winpath "$work/image.hex")"
stop_device
expect_cli_exit 0 "a whole download" "$work/download.err"
grep -q 'Verify Complete' "$work/download.err" || fail "the download did not say Verify Complete"
[ "$deviceExit" = 0 ] || fail "the device program ended with status $deviceExit"
expect_memory_is_image

# --- lock ----------------------------------------------------------------------------------------
# A Windows program starts in half a minute here, far longer than a download takes: the device
# program is held still (SIGSTOP) in the first loader's erase, until the second loader has ended.
# The first loader only waits for the erase's reply meanwhile, with a --timeout to match.
step lock
set_up_memory 1 0x1000 0x1000
sed -i 's/"eraseMs": 300/"eraseMs": 3000/' "$work/profile.json"
start_device --profile="$work/profile.json" --verbose
set +e
timeout --kill-after=10 900 "$wine" "$bin/application-loader-cli.exe" --timeout 800 \
  "$(winpath "$work/image.hex")" >"$work/first.out" 2>"$work/first.err" &
firstPid=$!
set -e
wait_for 300 device_erasing || fail "the first loader never erased the device"
kill -STOP "$devicePid"
wine_cli second --trace "$(winpath "$scratch/second.trace")" "$(winpath "$work/image.hex")"
kill -CONT "$devicePid"
set +e
wait "$firstPid"
firstExit=$?
set -e
stop_device
expect_cli_exit 2 "the second loader" "$work/second.err"
grep -q 'The device is in use by another loader.' "$work/second.err" ||
  fail "the second loader did not say the device is in use"
[ ! -s "$scratch/second.trace" ] || fail "the second loader wrote to the device"
[ "$firstExit" = 0 ] || fail "the first loader ended with $firstExit ($(head -c 300 "$work/first.err"))"
[ "$(grep -c ': query ' "$scratch/device.log")" = 2 ] ||
  fail "the device took other than the first loader's two queries"
expect_memory_is_image

# --- window --------------------------------------------------------------------------------------
# The window program started with FILE.hex, as "Open with" starts it: found on the display by its
# title, "Download Appware" clicked, then "Verify Complete" in the Verify row where its bar was,
# and Exit clicked. The window's client area is the X window (no window manager), laid out as
# designed at 96 pixels per inch.
step window
wait_for_slow 300 desktop_up ||
  fail "Wine's desktop did not start: $(tail -c 300 "$scratch/explorer.log")"
set_up_memory 2 0x0800 0x1000
start_device --profile="$work/profile.json" --verbose
set +e
WINEDEBUG=err+all timeout --kill-after=10 600 "$wine" "$bin/application-loader.exe" \
  "$(winpath "$work/image.hex")" >"$work/window.out" 2>"$work/window.err" &
windowPid=$!
set -e
wait_for_slow 300 window_shown || fail "the window did not show ($(head -c 300 "$work/window.err"))"
import -window root "$work/window-shown.png" || true
xdotool mousemove --window "$windowId" 268 44 click 1
wait_for 120 device_queried || fail "clicking \"Download Appware\" started no download"
wait_for_slow 300 download_ended ||
  fail "the window never showed \"Verify Complete\" ($(head -c 300 "$work/window.err"))"
import -window root "$work/window-done.png" || true
! error_box_shown || fail "the window showed an error box"
verify_row_is_text || fail "the window did not show \"Verify Complete\""
xdotool mousemove --window "$windowId" 268 188 click 1
set +e
wait "$windowPid"
windowExit=$?
set -e
windowPid=
echo "exit code $windowExit" >>"$work/window.err"
stop_device
[ "$windowExit" = 0 ] || fail "Exit ended the window program with $windowExit"
[ "$deviceExit" = 0 ] || fail "the device program ended with status $deviceExit"
expect_memory_is_image

# --- unplug --------------------------------------------------------------------------------------
# About 290 program reports at 50 ms each: a program phase long enough to unplug in its middle.
step unplug
set_up_memory 1 0x1000 0x8000 50
start_device --profile="$work/profile.json" --verbose
set +e
# A long time-out: only noticing the unplug ends the loader before the guard does.
timeout --kill-after=10 600 "$wine" "$bin/application-loader-cli.exe" --timeout 300 \
  "$(winpath "$work/image.hex")" >"$work/unplug.out" 2>"$work/unplug.err" &
unplugPid=$!
set -e
wait_for 300 programming_under_way || fail "the program phase did not start"
unplug
set +e
wait "$unplugPid"
cliExit=$?
set -e
echo "exit code $cliExit" >>"$work/unplug.err"
stop_device
! grep -q ': read-back ' "$scratch/device.log" || fail "the unplug came after the program phase"
expect_cli_exit 5 "device lost while programming" "$work/unplug.err"
grep -q 'Lost the device during the download.' "$work/unplug.err" ||
  fail "the loader did not say it lost the device"
! cmp -s "$work/memory.bin" "$work/expected.bin" || fail "the whole image was programmed"

step end
pass
