#!/bin/bash
# shellcheck disable=SC2317 # conditions are called through wait_for, finish through trap
# One scenario, run inside the test guest (chrooted into the host's root, see guest-init.sh):
# a USB gadget on the dummy UDC runs bootloader-gadget on its device side, and the loader talks to
# it through the guest's own USB HID stack and hidapi. Writes "pass" or "fail: why" to
# WORK/result, with the logs beside it.
#
#   guest-scenario.sh SCENARIO BIN-DIR WORK-DIR
set -euo pipefail

scenario=$1
binDir=$2
work=$3
here=$(cd "$(dirname "$0")" && pwd)

gadget=/sys/kernel/config/usb_gadget/loader
loader=$binDir/application-loader-cli
device=$binDir/bootloader-gadget
scratch=/run/scenario # guest tmpfs: the busy logs stay off the shared folder until the end
export TMPDIR=/run      # the host's root, /tmp included, is read-only here
devicePid=
deviceExit=
loaderPid=
loaderExit=

mkdir -p "$scratch"
cd "$work"

finish() {
  local status=$?
  stop_device
  cp "$scratch"/* "$work"/ 2>/dev/null || true
  dmesg >"$work/dmesg.log" 2>/dev/null || true
  if [ ! -e "$work/result" ]; then
    echo "fail: the scenario script stopped (status $status)" >"$work/result"
  fi
}
trap finish EXIT

pass() {
  echo pass >"$work/result"
  exit 0
}

fail() {
  echo "fail: $*" >"$work/result"
  exit 1
}

# wait_for SECONDS CONDITION...: polls CONDITION every tenth of a second; false after SECONDS.
wait_for() {
  local tries=$(($1 * 10))
  shift
  until "$@"; do
    tries=$((tries - 1))
    [ "$tries" -gt 0 ] || return 1
    sleep 0.1
  done
}

# The bootloader's USB identity, with one HID function of 64-byte reports and no report IDs.
create_gadget() {
  local release=$1
  mkdir "$gadget"
  echo 0x04d8 >"$gadget/idVendor"
  echo 0xc7a9 >"$gadget/idProduct"
  echo "$release" >"$gadget/bcdDevice"
  echo 0x0200 >"$gadget/bcdUSB"
  mkdir "$gadget/strings/0x409"
  echo "MIRELTA test" >"$gadget/strings/0x409/manufacturer"
  echo "Bootloader gadget" >"$gadget/strings/0x409/product"
  mkdir "$gadget/configs/c.1"
  echo 100 >"$gadget/configs/c.1/MaxPower"
  local function=$gadget/functions/hid.usb0
  mkdir "$function"
  echo 0 >"$function/protocol"
  echo 0 >"$function/subclass"
  echo 64 >"$function/report_length"
  local descriptor=(
    '\x06\x00\xff' # usage page 0xFF00 (vendor-defined)
    '\x09\x01'     # usage 1
    '\xa1\x01'     # collection (application)
    '\x15\x00'     #   logical minimum 0
    '\x26\xff\x00' #   logical maximum 255
    '\x75\x08'     #   report size 8 bits
    '\x95\x40'     #   report count 64
    '\x09\x01'     #   usage 1
    '\x81\x02'     #   input (data, variable, absolute)
    '\x09\x01'     #   usage 1
    '\x91\x02'     #   output (data, variable, absolute)
    '\xc0'         # end collection
  )
  printf '%b' "${descriptor[@]}" >"$function/report_desc"
  ln -s "$function" "$gadget/configs/c.1/"
}

hidg_present() { [ -c /dev/hidg0 ]; }
hidraw_present() { compgen -G '/sys/class/hidraw/hidraw*' >/dev/null; }

# plug_in ARGS...: binds the gadget to the dummy UDC, starts bootloader-gadget on its /dev/hidg0
# with ARGS (it dumps its memory to memory.bin when stopped), and waits until the host side of
# the link has enumerated it.
plug_in() {
  ls /sys/class/udc >"$gadget/UDC"
  wait_for 10 hidg_present || fail "no /dev/hidg0 after binding the gadget"
  "$device" --device=/dev/hidg0 --dump-memory="$work/memory.bin" "$@" 2>"$scratch/device.log" &
  devicePid=$!
  wait_for 20 hidraw_present || fail "the gadget never showed up as a hidraw device"
}

unplug() {
  echo "" >"$gadget/UDC"
}

# Stops bootloader-gadget, which then writes its memory dump; sets deviceExit.
stop_device() {
  [ -n "$devicePid" ] || return 0
  kill -TERM "$devicePid" 2>/dev/null || true
  wait_for 10 device_stopped || kill -KILL "$devicePid" 2>/dev/null || true
  set +e
  wait "$devicePid" 2>/dev/null
  deviceExit=$?
  set -e
  devicePid=
}
device_stopped() { ! kill -0 "$devicePid" 2>/dev/null; }

# Starts the loader on the hidapi backend in the background; wait_loader collects its exit code.
start_loader() {
  timeout --kill-after=5 90 "$loader" --trace "$scratch/trace.txt" "$@" \
    >"$work/loader.out" 2>"$work/loader.err" &
  loaderPid=$!
}

wait_loader() {
  set +e
  wait "$loaderPid"
  loaderExit=$?
  set -e
  echo "loader exit code $loaderExit" >>"$work/loader.err"
}

loader_said_something() { [ -s "$work/loader.err" ]; }

run_loader() {
  start_loader "$@"
  wait_loader
}

# set_up_memory BYTES-PER-ADDRESS START LENGTH [REPORT-MS]: a device profile with one program
# region, an image for it, and the memory the device should hold once the image is loaded.
set_up_memory() {
  cat >"$work/profile.json" <<EOF
{
  "bytesPerPacket": 56,
  "bytesPerAddress": $1,
  "regions": [{ "type": 1, "start": "$2", "length": "$3" }],
  "eraseMs": 300,
  "reportMs": ${4:-0}
}
EOF
  perl "$here/make-image.pl" "$1" "$2" "$3" "$work/image.hex" "$work/expected.bin"
}

expect_exit() {
  [ "$loaderExit" = "$1" ] || fail "loader exit code $loaderExit, expected $1 ($2)"
}

# Neither program crashed, stopped badly or met a sanitizer.
both_ended_cleanly() {
  ! grep -q 'Sanitizer' "$work/loader.err" || fail "the loader's run has a sanitizer report"
  ! grep -q 'Sanitizer' "$scratch/device.log" || fail "the device program has a sanitizer report"
  [ "$deviceExit" = 0 ] || fail "the device program ended with status $deviceExit"
}

expect_memory_is_image() {
  local difference
  difference=$(cmp "$work/memory.bin" "$work/expected.bin" 2>&1) ||
    fail "the device's memory differs from the image: $difference"
}

# The device program logs one line per report taken with --verbose.
program_reports() { grep -c ': program ' "$scratch/device.log" || true; }
programming_under_way() { [ "$(program_reports)" -ge 20 ]; }

# whole_download BYTES-PER-UNIT START UNITS: a download that verifies and leaves the image.
whole_download() {
  set_up_memory "$1" "$2" "$3"
  create_gadget 0x0001
  plug_in --profile="$work/profile.json"
  run_loader "$work/image.hex"
  stop_device
  expect_exit 0 "a whole download"
  both_ended_cleanly
  expect_memory_is_image
  pass
}

case $scenario in
  download-two-byte-units)
    # 0x1000 units of two bytes from 0x0800: 8 KiB, over 100 packets of data.
    whole_download 2 0x0800 0x1000
    ;;
  download-one-byte-unit)
    whole_download 1 0x1000 0x2000
    ;;
  unplug-while-programming)
    # About 290 program reports at 50 ms each: the phase lasts long enough for a slow guest to
    # unplug in its middle. After the unplug the rest goes fast.
    set_up_memory 1 0x1000 0x8000 50
    create_gadget 0x0001
    plug_in --profile="$work/profile.json" --verbose
    # A long time-out: only noticing the unplug ends the loader before the guard does.
    start_loader --timeout 300 "$work/image.hex"
    wait_for 60 programming_under_way || fail "the program phase did not start"
    unplug
    wait_loader
    stop_device
    ! grep -q ': read-back ' "$scratch/device.log" ||
      fail "the unplug came after the program phase"
    expect_exit 5 "device lost while programming"
    both_ended_cleanly
    ! cmp -s "$work/memory.bin" "$work/expected.bin" || fail "the whole image was programmed"
    pass
    ;;
  wrong-release)
    set_up_memory 1 0x1000 0x1000
    create_gadget 0x0002
    plug_in --profile="$work/profile.json"
    run_loader "$work/image.hex"
    stop_device
    expect_exit 2 "a device with release 0002 is not the bootloader"
    both_ended_cleanly
    grep -q 'stopped after 0 reports in' "$scratch/device.log" || fail "the loader talked to the device"
    pass
    ;;
  wait-for-device)
    set_up_memory 1 0x1000 0x1000
    create_gadget 0x0001
    start_loader --wait=60 "$work/image.hex"
    sleep 3
    kill -0 "$loaderPid" 2>/dev/null || fail "the loader did not wait"
    plug_in --profile="$work/profile.json"
    wait_loader
    stop_device
    expect_exit 0 "the device appeared while the loader waited"
    both_ended_cleanly
    expect_memory_is_image
    pass
    ;;
  corrupt-read-back)
    set_up_memory 1 0x1000 0x1000
    create_gadget 0x0001
    plug_in --profile="$work/profile.json" --corrupt-read-back=0x1100
    run_loader "$work/image.hex"
    stop_device
    expect_exit 4 "the read-back differs"
    both_ended_cleanly
    # The memory is right: only the read-back lied.
    expect_memory_is_image
    pass
    ;;
  read-back-after-download)
    # A download, then --info, --read and --verify on the same device through the real stack:
    # the whole read-back is the device's memory, and the files verify against it.
    set_up_memory 2 0x0800 0x1000
    create_gadget 0x0001
    plug_in --profile="$work/profile.json" --verbose
    run_loader "$work/image.hex"
    expect_exit 0 "the download"
    run_loader --info
    expect_exit 0 "--info"
    grep -qx 'Region 0: type 1, start 0x800, 0x1000 units (8192 bytes), programmed' \
      "$work/loader.out" || fail "--info did not show the profile's region"
    run_loader --read "$work/read-all.hex" --read-all
    expect_exit 0 "--read --read-all"
    run_loader --read "$work/read.hex"
    expect_exit 0 "--read"
    run_loader --verify "$work/image.hex"
    expect_exit 0 "--verify of the downloaded file"
    run_loader --verify "$work/read.hex"
    expect_exit 0 "--verify of the file --read wrote"
    stop_device
    both_ended_cleanly
    expect_memory_is_image
    # Two bytes per unit: file address = 2 x device address, so the file's bytes from 0x1000 on
    # are the region's memory, pad bytes included.
    objcopy -I ihex -O binary --gap-fill 0xff "$work/read-all.hex" "$work/read-all.bin" ||
      fail "objcopy cannot read the file --read wrote"
    cmp "$work/read-all.bin" "$work/expected.bin" >/dev/null 2>&1 ||
      fail "the file --read wrote differs from the image: $(cmp "$work/read-all.bin" "$work/expected.bin" 2>&1)"
    [ "$(grep -c ': erase' "$scratch/device.log" || true)" = 1 ] ||
      fail "--info, --read or --verify erased the device"
    pass
    ;;
  *)
    fail "no scenario called $scenario"
    ;;
esac
