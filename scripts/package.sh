#!/usr/bin/env bash
# Builds the Debian package: build/package/application-loader_<version>_amd64.deb. Its
# dependencies come from the shared libraries the programs link (dpkg-shlibdeps).
# Install it with: sudo apt install ./build/package/application-loader_*.deb
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh --package
build=build/package
# Debian's compiler and linker flags (hardening), as a package build gets them; the last commit's
# date in the manual pages and the changelog, so the same sources give the same package.
eval "$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --export=sh)"
# shellcheck disable=SC2153 # CPPFLAGS comes from dpkg-buildflags
export CXXFLAGS="$CPPFLAGS $CXXFLAGS"
SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || date +%s)}
export SOURCE_DATE_EPOCH
# LOADER_WERROR=ON (scripts/test.sh) makes a warning of this Release build an error.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DLOADER_BUILD_TESTS=OFF -DLOADER_BUILD_BENCH=OFF -DLOADER_WERROR="${LOADER_WERROR:-OFF}" >/dev/null
cmake --build "$build" -j "$(nproc)"
rm -f "$build"/application-loader_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
ls "$build"/application-loader_*.deb
