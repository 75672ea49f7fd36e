#!/bin/bash
# The web page in Chromium against the USB gadget in the QEMU guest (browser-scenario.sh): builds
# the page (scripts/build-web.sh), installs the driver's playwright-core (tests/web's lock file)
# and what the guest's Chromium needs, then boots the guest once for all browser scenarios.
#   browser-test.sh --bin-dir DIR --work-dir DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)

# Chromium for the page, udevd for the unplug to reach it as a disconnect event.
"$root/scripts/install-packages.sh" browser-test chromium udev

"$root/scripts/build-web.sh" >/dev/null
(cd "$root/tests/web" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error)
exec "$here/qemu-test.sh" "$@" --web-dir "$root/build/web" browser
