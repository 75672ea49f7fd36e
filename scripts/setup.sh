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
  libhidapi-dev nlohmann-json3-dev nettle-dev
  libchm-dev fp-utils
  help2man librsvg2-bin
  fonts-dejavu-core fonts-liberation2
)
package_tools=(file dpkg-dev)
test_tools=(
  clang libclang-rt-14-dev clang-tidy
  libgtest-dev libgmock-dev libbenchmark-dev
  binutils
  qemu-system-x86 busybox-static
  lintian desktop-file-utils appstream libxml2-utils man-db bash-completion
)
case "${1:-}" in
  "") ;;
  --package) packages+=("${package_tools[@]}") ;;
  --test) packages+=("${package_tools[@]}" "${test_tools[@]}") ;;
  *) echo "usage: $0 [--package|--test]" >&2; exit 1 ;;
esac
# Only for looking at the window by hand (screenshots): not needed by the tests.
if [ "${WITH_X11_TOOLS:-0}" = 1 ]; then
  packages+=(xvfb imagemagick xdotool)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "setup: installing ${missing[*]}" >&2
sudo=""
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "setup: need root or sudo to install: ${missing[*]}" >&2; exit 1; }
  sudo="sudo"
fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -o DPkg::Lock::Timeout=600 >/dev/null
$sudo apt-get install -y --no-install-recommends -o DPkg::Lock::Timeout=600 "${missing[@]}"
