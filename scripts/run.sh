#!/usr/bin/env bash
# Installs what is missing, builds, and starts the loader: on the real bootloader when one is
# plugged in, otherwise on the simulated one. Extra arguments go to the program.
#   scripts/run.sh --web   builds the web page and serves it on http://localhost:8080, each file
#                          compressed as the browser accepts (brotli or gzip)
set -euo pipefail
cd "$(dirname "$0")/.."

# --web: the loader as a web page, built and served on localhost (a secure context: WebHID works).
if [ "${1:-}" = --web ]; then
  scripts/build-web.sh
  echo "The loader's page: http://localhost:8080/ (Chrome, Edge or Opera for a real device; Ctrl+C stops)" >&2
  exec python3 scripts/serve-web.py build/web 8080
fi

scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DLOADER_BUILD_TESTS=OFF \
  -DLOADER_BUILD_BENCH=OFF >/dev/null
cmake --build build/release

bootloader_present() {
  local device
  for device in /sys/bus/usb/devices/*; do
    [ -r "$device/idVendor" ] || continue
    if [ "$(cat "$device/idVendor")" = 04d8 ] && [ "$(cat "$device/idProduct")" = c7a9 ] &&
       [ "$(cat "$device/bcdDevice" 2>/dev/null)" = 0001 ]; then
      return 0
    fi
  done
  return 1
}

args=("$@")
if [ ${#args[@]} -eq 0 ] && ! bootloader_present; then
  echo "No MIRELTA bootloader attached: starting on the simulated device." >&2
  echo "Load the sample image: $PWD/build/release/bin/sample.hex" >&2
  args=(--simulate)
fi
exec build/release/bin/application-loader "${args[@]}"
