#!/bin/bash
# shellcheck disable=SC2317 # shellcheck cannot tell that the sourced helpers return before their scenarios
# The web page in Debian's Chromium inside the test guest, against the USB gadget as a real
# kernel HID device: one Chromium start carries every browser scenario (browser-driver.js).
# The device is allowed to the page by a managed policy written to a tmpfs over /etc/chromium,
# so the host's own settings are never changed. Writes "pass" or "fail: why" to WORK/result.
#
#   browser-scenario.sh BIN-DIR WORK-DIR WEB-DIR
set -euo pipefail
binDir=$1
work=$2
webDir=$3
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)

# The gadget, the device program and the result helpers of the other scenarios.
LOADER_GUEST_HELPERS_ONLY=1
# shellcheck source-path=SCRIPTDIR source=guest-scenario.sh
source "$here/guest-scenario.sh" browser "$binDir" "$work"

serverPid=
udevdPid=
# The pipes to the driver stay out of the scratch folder, whose files are copied at the end.
pipes=/run/browser-pipes
stop_browser_helpers() {
  [ -z "$serverPid" ] || kill "$serverPid" 2>/dev/null || true
  [ -z "$udevdPid" ] || kill "$udevdPid" 2>/dev/null || true
  rm -rf "$pipes"
}
# The script's status first: the helpers' commands would replace it.
trap 'status=$?; stop_browser_helpers; finish "$status"' EXIT

# What Chromium needs in the guest: loopback, a shared-memory tmpfs, a writable home.
ip link set lo up
mkdir -p /dev/shm
mount -t tmpfs tmpfs /dev/shm
mount -t tmpfs tmpfs /etc/chromium
mkdir -p /etc/chromium/policies/managed /run/home /run/tmp
# The gadget's vendor and product IDs, in decimal as the policy wants them.
cat >/etc/chromium/policies/managed/hid.json <<'POLICY'
{"WebHidAllowDevicesForUrls": [{"devices": [{"vendor_id": 1240, "product_id": 51113}],
  "urls": ["http://127.0.0.1:8080"]}]}
POLICY
export HOME=/run/home TMPDIR=/run/tmp

# Chromium hears of a device plugged or unplugged while it runs only through udevd.
udevd=$(command -v systemd-udevd || echo /lib/systemd/systemd-udevd)
if [ -x "$udevd" ]; then
  "$udevd" >"$scratch/udevd.log" 2>&1 &
  udevdPid=$!
  echo "udevd: running" >"$work/udevd"
else
  echo "udevd: not installed" >"$work/udevd"
fi

# One program region of 32 KiB, 20 ms a report: a program phase of about 12 s, long enough to
# unplug the device in its middle.
set_up_memory 1 0x1000 0x8000 20
"$loader" --simulate="$work/profile.json" --trace "$work/cli-trace.txt" "$work/image.hex" \
  >"$work/cli.out" 2>&1 || fail "the command-line loader's simulated download failed"

create_gadget 0x0001
plug_in --profile="$work/profile.json" --verbose

# The site: the page's folder, with a maker's page beside it that holds the update element, its
# manifest and the image as its firmware. The host's folder is read-only here: a copy.
site=/run/site
cp -r "$webDir" "$site"
cp "$work/image.hex" "$site/firmware.hex"
printf '{"product": "Bootloader gadget", "version": "1.0", "file": "firmware.hex", "sha256": "%s"}\n' \
  "$(sha256sum "$site/firmware.hex" | cut -d' ' -f1)" >"$site/firmware.json"
cat >"$site/maker.html" <<'PAGE'
<!DOCTYPE html><html lang="en"><head><meta charset="utf-8"><title>Gadget support</title>
<script type="module" src="update-button.js"></script></head><body>
<h1>Bootloader gadget</h1><mirelta-update-button manifest="firmware.json"></mirelta-update-button>
</body></html>
PAGE
python3 "$root/scripts/serve-web.py" "$site" 8080 >"$scratch/server.log" 2>&1 &
serverPid=$!

# The driver stops between scenarios for the device's side: "verified" (the memory is looked
# at, then a fresh device program), "programming" (the device is unplugged when the program
# phase is under way), "unplugged" (the unplug is looked at, then the device is plugged in again
# with a fresh memory for the maker's page).
mkdir -p "$pipes"
mkfifo "$pipes/to-driver" "$pipes/from-driver"
NODE_PATH="$root/tests/web/node_modules" node "$here/browser-driver.js" \
  "$work/image.hex" "$work/cli-trace.txt" "$work" \
  <"$pipes/to-driver" >"$pipes/from-driver" 2>"$work/driver.log" &
driverPid=$!
exec 7>"$pipes/to-driver" 8<"$pipes/from-driver"

while read -r -u 8 step; do
  echo "$(date +%T) driver: $step" >>"$work/steps.log"
  case $step in
    verified)
      stop_device
      expect_memory_is_image
      "$device" --device=/dev/hidg0 --dump-memory="$work/memory-after-unplug.bin" \
        --profile="$work/profile.json" --verbose 2>"$scratch/device.log" &
      devicePid=$!
      echo go >&7
      ;;
    programming)
      wait_for 120 programming_under_way || fail "the page's program phase did not start"
      unplug
      echo go >&7
      ;;
    unplugged)
      stop_device
      ! grep -q ': read-back ' "$scratch/device.log" || fail "the unplug came after the program phase"
      ! cmp -s "$work/memory-after-unplug.bin" "$work/expected.bin" ||
        fail "the whole image was programmed before the unplug"
      mv "$scratch/device.log" "$scratch/device-unplug.log"
      rm -f "$work/memory.bin"
      plug_in --profile="$work/profile.json" --verbose
      echo go >&7
      ;;
    pass)
      break
      ;;
    fail*)
      fail "${step#fail }"
      ;;
  esac
done
set +e
wait "$driverPid"
driverExit=$?
set -e
if [ "$step" != pass ] || [ "$driverExit" != 0 ]; then
  fail "the browser driver ended with status $driverExit ($(tail -n 3 "$work/driver.log" | tr '\n' ' '))"
fi
# The maker's page's update through the element.
stop_device
expect_memory_is_image
pass
