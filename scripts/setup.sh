#!/usr/bin/env bash
# Installs the Debian packages the loader needs. Safe to run again: only missing packages are
# installed.
#   scripts/setup.sh            building and running the loader
#   scripts/setup.sh --package  the same, and building its Debian package (scripts/package.sh)
#   scripts/setup.sh --test     all of that, and the tests, checks and analysis tools
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  qt6-base-dev libgl-dev
  libhidapi-dev nlohmann-json3-dev nettle-dev libelf-dev libtomlplusplus-dev
  libchm-dev fp-utils
  help2man librsvg2-bin
  fonts-dejavu-core fonts-liberation2
)
package_tools=(file dpkg-dev)
test_tools=(
  # test.sh compares the work tree before and after the suite with git, which a bare system lacks.
  git
  clang libclang-rt-14-dev clang-tidy
  libgtest-dev libgmock-dev libbenchmark-dev
  binutils
  # The guests of the real HID stack; the browser's brings its loopback up with ip (iproute2).
  qemu-system-x86 busybox-static chromium udev iproute2
  lintian desktop-file-utils appstream libxml2-utils man-db bash-completion
  # systemd-analyze verify checks the station's unit; it needs no running systemd.
  systemd
  # The firmware manifest's schema against the table of manifests the core's check takes.
  python3-jsonschema
)
# The browser's tests install their driver with npm (the normal suite's browser guest as well
# as the web stage); a Node.js of another origin, with its own npm, will do.
if ! command -v npm >/dev/null; then
  test_tools+=(nodejs npm)
fi
case "${1:-}" in
  "") ;;
  --package) packages+=("${package_tools[@]}") ;;
  --test) packages+=("${package_tools[@]}" "${test_tools[@]}") ;;
  *) echo "usage: $0 [--package|--test]" >&2; exit 1 ;;
esac
# For looking at the window by hand (screenshots); the Windows guest scenario installs them itself.
if [ "${WITH_X11_TOOLS:-0}" = 1 ]; then
  packages+=(xvfb imagemagick xdotool)
fi

"$(dirname "$0")/install-packages.sh" setup "${packages[@]}"
