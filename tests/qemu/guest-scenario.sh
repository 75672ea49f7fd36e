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
gadget2=/sys/kernel/config/usb_gadget/loader2
loader=$binDir/application-loader-cli
device=$binDir/bootloader-gadget
scratch=/run/scenario # guest tmpfs: the busy logs stay off the shared folder until the end
export TMPDIR=/run      # the host's root, /tmp included, is read-only here
devicePid=
deviceExit=
loaderPid=
loaderExit=
secondPid=   # the second socket's bootloader-gadget
secondExit=

mkdir -p "$scratch"
cd "$work"

# finish [STATUS]: the EXIT trap's end of every scenario. A trap that runs other commands first
# passes the script's status, read before them ($? is theirs by then).
finish() {
  local status=${1:-$?}
  stop_device
  stop_second_device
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

# A wait's SECONDS are what the step takes at most in a guest of its own; the guests of a run boot
# side by side, a dozen of them on a two-core host, where each runs several times slower. The
# waits only bound a hang, so they allow for that.
waitScale=${LOADER_GUEST_WAIT_SCALE:-4}

# wait_for SECONDS CONDITION...: polls CONDITION every $pollSeconds (a tenth of a second);
# false once SECONDS (times waitScale) have passed by the clock.
pollSeconds=0.1
wait_for() {
  local deadline=$((${EPOCHREALTIME//[^0-9]/} + $1 * waitScale * 1000000))
  shift
  until "$@"; do
    [ "${EPOCHREALTIME//[^0-9]/}" -lt "$deadline" ] || return 1
    sleep "$pollSeconds"
  done
}

# wait_for_slow SECONDS CONDITION...: as wait_for, for a condition that takes long to ask (a
# program of its own, a picture), once a second by the clock.
wait_for_slow() {
  local until=$((SECONDS + $1 * waitScale))
  shift
  until "$@"; do
    [ "$SECONDS" -lt "$until" ] || return 1
    sleep 1
  done
}

# step NAME: the step that runs from now; its time goes to WORK/times when the next one starts.
stepName=
stepStarted=
step() {
  if [ -n "$stepName" ]; then echo "$stepName $((SECONDS - stepStarted))" >>"$work/times"; fi
  stepName=$1
  stepStarted=$SECONDS
}

# private_tmp PATH...: a tmpfs on /tmp (read-only here, and where X and Wine keep their sockets),
# with the folders of PATHs that lie below the host's /tmp (a checkout there) bound back.
private_tmp() {
  local tmpTops=() path top
  for path in "$@"; do
    case $path in /tmp/*) top=${path#/tmp/}; tmpTops+=("/tmp/${top%%/*}") ;; esac
  done
  if [ ${#tmpTops[@]} -gt 0 ]; then
    mkdir -p /run/host-tmp
    mount --rbind /tmp /run/host-tmp || fail "cannot keep the host's /tmp"
  fi
  mount -t tmpfs tmpfs /tmp
  for top in "${tmpTops[@]}"; do
    [ -d "$top" ] && continue
    mkdir -p "$top"
    mount --rbind "/run/host-tmp/${top#/tmp/}" "$top" || fail "cannot bind $top back"
  done
}

# create_gadget RELEASE [GADGET-DIR SERIAL]: the bootloader's USB identity, with one HID function
# of 64-byte reports and no report IDs.
create_gadget() {
  local release=$1 gadget=${2:-$gadget} serial=${3:-}
  mkdir "$gadget"
  echo 0x04d8 >"$gadget/idVendor"
  echo 0xc7a9 >"$gadget/idProduct"
  echo "$release" >"$gadget/bcdDevice"
  echo 0x0200 >"$gadget/bcdUSB"
  mkdir "$gadget/strings/0x409"
  echo "MIRELTA test" >"$gadget/strings/0x409/manufacturer"
  echo "Bootloader gadget" >"$gadget/strings/0x409/product"
  [ -z "$serial" ] || echo "$serial" >"$gadget/strings/0x409/serialnumber"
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
hidraw_count() { find /sys/class/hidraw -mindepth 1 -maxdepth 1 | wc -l; }
two_hidraw_present() { [ "$(hidraw_count)" -ge 2 ]; }
two_hidg_present() { [ -c /dev/hidg0 ] && [ -c /dev/hidg1 ]; }
no_hidraw_present() { ! hidraw_present; }
first_udc() { find /sys/class/udc -mindepth 1 -maxdepth 1 -printf '%f\n' | sort | head -1; }
second_udc() { find /sys/class/udc -mindepth 1 -maxdepth 1 -printf '%f\n' | sort | sed -n 2p; }

# The kernel's name of the USB device that reports SERIAL ("2-1"): its location.
location_of() {
  local device
  for device in /sys/bus/usb/devices/*; do
    [ "$(cat "$device/serial" 2>/dev/null)" = "$1" ] && { basename "$device"; return 0; }
  done
  return 1
}

# plug_in_two ARGS...: two gadgets, serials G1 and G2, each on a UDC of its own (a socket each),
# with bootloader-gadget on /dev/hidg0 (memory.bin, device.log) and /dev/hidg1 (memory2.bin,
# device2.log), both with ARGS.
plug_in_two() {
  create_gadget 0x0001 "$gadget" G1
  create_gadget 0x0001 "$gadget2" G2
  first_udc >"$gadget/UDC"
  second_udc >"$gadget2/UDC"
  wait_for 10 two_hidg_present || fail "no /dev/hidg0 and /dev/hidg1 after binding the gadgets"
  "$device" --device=/dev/hidg0 --dump-memory="$work/memory.bin" "$@" 2>"$scratch/device.log" &
  devicePid=$!
  "$device" --device=/dev/hidg1 --dump-memory="$work/memory2.bin" "$@" \
    2>"$scratch/device2.log" &
  secondPid=$!
  wait_for 20 two_hidraw_present || fail "the gadgets never showed up as two hidraw devices"
}

stop_second_device() {
  [ -n "$secondPid" ] || return 0
  kill -TERM "$secondPid" 2>/dev/null || true
  wait_for 10 second_device_stopped || kill -KILL "$secondPid" 2>/dev/null || true
  set +e
  wait "$secondPid" 2>/dev/null
  secondExit=$?
  set -e
  secondPid=
}
second_device_stopped() { ! kill -0 "$secondPid" 2>/dev/null; }

# plug_in ARGS...: binds the gadget to the dummy UDC, starts bootloader-gadget on its /dev/hidg0
# with ARGS (it dumps its memory to memory.bin when stopped), and waits until the host side of
# the link has enumerated it.
plug_in() {
  first_udc >"$gadget/UDC"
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
  if [ -e "$scratch/device2.log" ]; then
    ! grep -q 'Sanitizer' "$scratch/device2.log" ||
      fail "the second device program has a sanitizer report"
    [ "$secondExit" = 0 ] || fail "the second device program ended with status $secondExit"
  fi
}

# reports_taken LOG: how many reports a device program says it took.
reports_taken() { sed -n 's/.*stopped after \([0-9]*\) reports in.*/\1/p' "$1"; }

expect_memory_is_image() {
  local difference
  difference=$(cmp "$work/memory.bin" "$work/expected.bin" 2>&1) ||
    fail "the device's memory differs from the image: $difference"
}

# The device program logs one line per report taken with --verbose.
program_reports() { grep -c ': program ' "$scratch/device.log" || true; }
programming_under_way() { [ "$(program_reports)" -ge 20 ]; }
device_queried() { grep -q ': query ' "$scratch/device.log"; }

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

# Sourced by another guest scenario (browser-scenario.sh, wine-scenario.sh) for the helpers
# above: the cases are not run.
[ "${LOADER_GUEST_HELPERS_ONLY:-}" = 1 ] && return 0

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
  two-gadgets-all)
    # Two sockets, programmed at once; the log gets a line for each.
    set_up_memory 1 0x1000 0x2000
    plug_in_two --profile="$work/profile.json"
    "$loader" --list >"$work/list.out" 2>>"$work/loader.err" || fail "--list found no device"
    tab=$'\t'
    for serial in G1 G2; do
      location=$(location_of "$serial") || fail "no USB device reports serial $serial"
      grep -q "^usb:$location$tab/dev/hidraw[0-9]*$tab$location$tab$serial$tab" "$work/list.out" ||
        fail "--list does not show usb:$location with serial $serial"
    done
    run_loader --all --log "$work/bench.jsonl" "$work/image.hex"
    stop_device
    stop_second_device
    expect_exit 0 "--all on two devices"
    both_ended_cleanly
    expect_memory_is_image
    cmp -s "$work/memory2.bin" "$work/expected.bin" || fail "the second device's memory differs"
    [ "$(grep -c '"exitCode":0}$' "$work/bench.jsonl")" = 2 ] || fail "the log has no two lines"
    pass
    ;;
  two-gadgets-device)
    # --device usb:LOCATION reaches the chosen socket and leaves the other alone.
    set_up_memory 1 0x1000 0x1000
    plug_in_two --profile="$work/profile.json"
    location=$(location_of G2) || fail "no USB device reports serial G2"
    run_loader --device "usb:$location" "$work/image.hex"
    stop_device
    stop_second_device
    expect_exit 0 "--device usb:$location"
    both_ended_cleanly
    cmp -s "$work/memory2.bin" "$work/expected.bin" || fail "the chosen device's memory differs"
    [ "$(reports_taken "$scratch/device.log")" = 0 ] || fail "the other device was written to"
    pass
    ;;
  listing-while-plugging)
    # Both sockets' boards going and coming as fast as the kernel lets them, while the HID layer
    # lists the devices in a tight loop (hid-listing-loop): a look that meets a board going
    # neither crashes (hidapi 0.13's own listing read a null pointer there: strlen of the uevent
    # of a HID device gone since its look at the device's parents) nor shows it half there. Each
    # round takes the boards' HID devices away and back (usbhid unbound from the interfaces and
    # bound again: the kernel's own removal of a HID device, without the USB device's slow
    # enumeration), every fifth round unplugs the gadgets and plugs them in again.
    create_gadget 0x0001 "$gadget" G1
    create_gadget 0x0001 "$gadget2" G2
    lister=$binDir/hid-listing-loop
    [ -x "$lister" ] || fail "$lister is missing: build it first"
    usbhid=/sys/bus/usb/drivers/usbhid
    pollSeconds=0.01  # as many rounds as the time allows
    # Without a program of its own to start: the guest's one CPU is the listing's too.
    two_nodes() {
      local nodes=(/sys/class/hidraw/hidraw*)
      [ ${#nodes[@]} -ge 2 ]
    }
    plug_both() {
      first_udc >"$gadget/UDC"
      second_udc >"$gadget2/UDC"
      wait_for 10 two_nodes || fail "the gadgets never showed up as two hidraw devices"
    }
    plug_both
    interfaces=()
    for serial in G1 G2; do
      location=$(location_of "$serial") || fail "no USB device reports serial $serial"
      interfaces+=("$location:1.0")  # a socket keeps its location from plug to plug
    done
    # Two listings at once, as two loaders on one machine: twice the looks that a board's going
    # can fall into.
    "$lister" "${LOADER_LISTING_SECONDS:-40}" >"$work/listing.out" 2>"$work/listing.err" &
    listerPid=$!
    "$lister" "${LOADER_LISTING_SECONDS:-40}" >"$work/listing2.out" 2>"$work/listing2.err" &
    secondListerPid=$!
    rounds=0
    while kill -0 "$listerPid" 2>/dev/null && kill -0 "$secondListerPid" 2>/dev/null; do
      rounds=$((rounds + 1))
      if [ $((rounds % 5)) = 0 ]; then
        echo "" >"$gadget/UDC"
        echo "" >"$gadget2/UDC"
        wait_for 10 no_hidraw_present || fail "the hidraw devices stayed after the unplug"
        plug_both
        continue
      fi
      for interface in "${interfaces[@]}"; do echo -n "$interface" >"$usbhid/unbind"; done
      wait_for 10 no_hidraw_present || fail "the hidraw devices stayed after usbhid let go"
      for interface in "${interfaces[@]}"; do echo -n "$interface" >"$usbhid/bind"; done
      wait_for 10 two_nodes || fail "usbhid did not take the interfaces again"
    done
    set +e
    wait "$listerPid"
    listerExit=$?
    wait "$secondListerPid"
    secondListerExit=$?
    set -e
    echo "rounds $rounds, lister exit codes $listerExit and $secondListerExit" >>"$work/listing.out"
    for code in "$listerExit" "$secondListerExit"; do
      [ "$code" = 0 ] || fail "a listing ended with $code after $rounds rounds:" \
        "$(cat "$work/listing.err" "$work/listing2.err" | head -c 300)"
    done
    ! grep -q 'Sanitizer\|runtime error' "$work/listing.err" "$work/listing2.err" ||
      fail "a listing has a sanitizer report: $(cat "$work/listing.err" "$work/listing2.err" | head -c 300)"
    for out in listing.out listing2.out; do
      seen=$(sed -n 's/^looks [0-9]*, boards seen \([0-9]*\)$/\1/p' "$work/$out")
      [ "${seen:-0}" -gt 0 ] || fail "a listing never saw a board in $rounds rounds"
    done
    pass
    ;;
  serial-and-keep)
    # A board numbered and its calibration kept, on the real stack: --serial places the number
    # into the image, --keep reads the kept range back before the erase into --backup's file and
    # programs it again. The gadget starts with a calibration table (kept) and stale bytes
    # elsewhere (erased); its memory dump then holds the file, the serial and the kept bytes,
    # blank everywhere else, and the backup exactly the kept bytes.
    # The image fills 0x1000-0x13FF and 0x1600-0x19FF; the rest of the region is blank.
    set_up_memory 1 0x1000 0x1000
    python3 - "$work" <<'MEMORY' || fail "cannot write the device's contents"
import json, sys
work = sys.argv[1]
def record(kind, address, data):
    fields = bytes([len(data), address >> 8 & 0xFF, address & 0xFF, kind]) + data
    return ":" + (fields + bytes([-sum(fields) & 0xFF])).hex().upper() + "\n"
calibration = bytes(range(0xC0, 0xD0))  # at 0x1C00, kept
stale = b"\xAA" * 16                     # at 0x1500, erased
with open(f"{work}/contents.hex", "w") as hex:
    hex.write(record(0, 0x1C00, calibration) + record(0, 0x1500, stale) + record(1, 0, b""))
with open(f"{work}/profile.json") as file:
    profile = json.load(file)
profile["contents"] = "contents.hex"
with open(f"{work}/profile.json", "w") as file:
    json.dump(profile, file)
memory = bytearray(open(f"{work}/expected.bin", "rb").read())
memory[0xC00:0xC10] = calibration
memory[0xE00:0xE04] = (4242).to_bytes(4, "little")
open(f"{work}/expected-serial-keep.bin", "wb").write(memory)
MEMORY
    create_gadget 0x0001
    plug_in --profile="$work/profile.json"
    run_loader --serial 0x1E00:le32 --serial-start 4242 --keep 0x1C00:0x1C10 \
      --backup "$work/backup.hex" "$work/image.hex"
    stop_device
    expect_exit 0 "a download with --serial and --keep"
    both_ended_cleanly
    cmp -s "$work/memory.bin" "$work/expected-serial-keep.bin" ||
      fail "the device's memory is not the file, the serial and the kept bytes:" \
        "$(cmp -l "$work/memory.bin" "$work/expected-serial-keep.bin" | head -n 3 | tr '\n' ' ')"
    python3 - "$work/backup.hex" <<'BACKUP' || fail "the backup is not the kept bytes: $(head -c 300 "$work/backup.hex")"
import sys
placed, upper = {}, 0
for line in open(sys.argv[1]):
    data = bytes.fromhex(line.strip()[1:])
    count, address, kind = data[0], data[1] << 8 | data[2], data[3]
    if kind == 4:
        upper = int.from_bytes(data[4:6], "big") << 16
    elif kind == 0:
        for offset, byte in enumerate(data[4:4 + count]):
            placed[upper + address + offset] = byte
assert placed == {0x1C00 + i: 0xC0 + i for i in range(16)}, placed
BACKUP
    pass
    ;;
  two-loaders-one-device)
    # 300 ms per report, about 22 s of program phase: the first loader is still at it when the
    # second one comes, even in a guest that shares two host cores with a dozen others (at 100 ms
    # the second one once came after the first had ended).
    set_up_memory 1 0x1000 0x1000 300
    create_gadget 0x0001
    plug_in --profile="$work/profile.json" --verbose
    start_loader "$work/image.hex"
    wait_for 60 device_queried || fail "the first loader never queried the device"
    look() {  # NAME OPTION...: a look inside the device, its exit code in $work/NAME.exit
      local name=$1 code=0
      shift
      timeout --kill-after=5 60 "$loader" "$@" --trace "$scratch/$name.trace" \
        >"$work/$name.out" 2>"$work/$name.err" || code=$?
      echo "$code" >"$work/$name.exit"
    }
    look info --info &
    lookPids=$!
    look verify --verify "$work/image.hex" &
    lookPids="$lookPids $!"
    look read --read "$scratch/read.hex" &
    lookPids="$lookPids $!"
    set +e
    timeout --kill-after=5 60 "$loader" --trace "$scratch/trace2.txt" "$work/image.hex" \
      >"$work/loader2.out" 2>"$work/loader2.err"
    secondLoaderExit=$?
    # shellcheck disable=SC2086 # one process ID a word
    wait $lookPids
    set -e
    wait_loader
    stop_device
    expect_exit 0 "the first loader"
    [ "$secondLoaderExit" = 2 ] ||
      fail "the second loader ended with $secondLoaderExit, expected 2 (device in use)"
    grep -qx 'error: The device is in use by another loader.' "$work/loader2.err" ||
      fail "the second loader did not say the device is in use"
    [ ! -s "$scratch/trace2.txt" ] || fail "the second loader wrote to the device"
    # A look inside takes the lock too: never a request in between the download's reports.
    # The three were started beside the second loader, while the first one still downloads.
    for look in info verify read; do
      lookExit=$(cat "$work/$look.exit")
      [ "$lookExit" = 2 ] || fail "--$look ended with $lookExit while the device was in use"
      grep -qx 'error: The device is in use by another loader.' "$work/$look.err" ||
        fail "--$look did not say the device is in use"
      [ ! -s "$scratch/$look.trace" ] || fail "--$look wrote to the device"
    done
    [ ! -e "$scratch/read.hex" ] || fail "--read left a file"
    [ "$(grep -c ': query ' "$scratch/device.log")" = 2 ] ||
      fail "the device took other than the first loader's two queries"
    both_ended_cleanly
    expect_memory_is_image
    pass
    ;;
  *)
    fail "no scenario called $scenario"
    ;;
esac
