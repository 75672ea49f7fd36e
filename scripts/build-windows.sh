#!/usr/bin/env bash
# Cross-builds the loader for 64-bit Windows with Debian's MinGW-w64 (cmake/mingw-w64-x86_64.cmake)
# into build/windows/, and packs what users get into a zip.
#
#   scripts/build-windows.sh
#
# 1. Installs the Debian packages it needs, as scripts/setup.sh does (root or sudo; only missing
#    ones): the cross compiler, CMake and Ninja, chmcmd for the help file, GoogleTest's sources,
#    rsvg-convert and icotool for the icon, makensis for the installer, pefile and chmlib's tools
#    for the tests that read the programs' resources and the help file back, and Wine (with its
#    own fonts: Tahoma) and Xvfb, which run the Windows programs here
#    (tests/gui/windows/run-wine-tests.sh).
# 2. Fetches Debian's source package of hidapi, the release the Linux build links, into a cache
#    outside the repository ($MIRELTA_CACHE, default ~/.cache/mirelta-loader), through a sources
#    list and apt state folder of its own: no root needed, the system's apt setup is left alone.
#    Once unpacked, it is not fetched again. The build compiles its Windows backend
#    (windows/hid.c) from a copy in build/windows/hidapi/ with our patch applied
#    (cmake/patches/hidapi-windows-setupapi-fallback.patch: the device search works under Wine,
#    where cfgmgr32 lacks calls that hidapi needs).
# 3. Configures and builds. build/windows/bin/ then holds application-loader.exe (the window),
#    application-loader-cli.exe, the help file application-loader.chm, the sample image
#    sample.hex and the test programs (*.exe); the programs are linked statically (C and C++
#    runtimes, winpthread) and need no DLL.
# 4. The zip, build/windows/application-loader-<version>-windows-x64.zip: the user-facing files
#    of bin/ (the two programs, the help file and the sample image) and the example profiles/
#    copied into a folder of that name under build/windows/package/, then packed by CMake's own
#    zip writer (cmake -E tar --format=zip), so that unpacking gives that one folder.
# 5. The installer, build/windows/application-loader-<version>-windows-x64-setup.exe: the same
#    folder's files, built by Debian's makensis from packaging/windows/application-loader.nsi
#    (Program Files, Start menu, "Open with" for .hex, the command-line loader in PATH on
#    request, an uninstaller in Apps & features, /S for silent installs and removals).
set -euo pipefail
cd "$(dirname "$0")/.."

build=build/windows
jobs=${JOBS:-$(nproc)}
cache=${MIRELTA_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/mirelta-loader}

# --- 1. packages -------------------------------------------------------------------------------
packages=(
  cmake ninja-build dpkg-dev
  g++-mingw-w64-x86-64-posix
  fp-utils nlohmann-json3-dev libtomlplusplus-dev
  googletest
  librsvg2-bin icoutils nsis python3-pefile libchm-bin
  wine64 fonts-wine xvfb
)
scripts/install-packages.sh build-windows "${packages[@]}"

# --- 2. hidapi's sources -----------------------------------------------------------------------
# The release of the Linux build when its package is installed, else the archive's current one.
hidapi_version=$(dpkg-query -W -f='${source:Version}' libhidapi-dev 2>/dev/null || true)
hidapi_src=$cache/hidapi/${hidapi_version:-current}
if [ ! -f "$hidapi_src/.unpacked" ]; then
  echo "build-windows: fetching Debian's source package hidapi ${hidapi_version}" >&2
  apt_dir=$cache/apt
  rm -rf "$apt_dir" "$hidapi_src"
  mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/download"
  # The archives the system lists (deb822 or one-line), as source archives, in a folder of ours.
  scripts/deb-src-lists.sh "$apt_dir/sources" ||
    { echo "build-windows: cannot fetch hidapi's source without a Debian archive" >&2; exit 1; }
  apt_options=(
    -o Dir::Etc::sourcelist=/dev/null -o Dir::Etc::sourceparts="$apt_dir/sources"
    -o Dir::State::Lists="$apt_dir/lists" -o Dir::Cache="$apt_dir/cache"
  )
  # As root, apt would hand the download to its own user, who may not reach the cache folder.
  [ "$(id -u)" -eq 0 ] && apt_options+=(-o APT::Sandbox::User=root)
  # An archive that cannot be reached (a third-party one without sources, say) is only a warning
  # here: what counts is whether one of them has the source package.
  apt-get "${apt_options[@]}" update >/dev/null ||
    echo "build-windows: apt could not read every archive (above); trying those it read" >&2
  if ! (cd "$apt_dir/download" &&
    apt-get "${apt_options[@]}" source --download-only "hidapi${hidapi_version:+=$hidapi_version}" >/dev/null); then
    archives=$(grep -ohE '[a-z+]+://[^ ]+' "$apt_dir"/sources/* | sort -u | tr '\n' ' ' || true)
    echo "build-windows: none of the archives apt lists (${archives% }) gave the source package" \
      "hidapi ${hidapi_version}" >&2
    exit 1
  fi
  # apt checked every file against the archive's signed index; dpkg-source unpacks the upstream
  # tarball and applies Debian's patches.
  mkdir -p "$(dirname "$hidapi_src")"
  dpkg-source --no-check -x "$apt_dir"/download/hidapi_*.dsc "$hidapi_src" >/dev/null
  touch "$hidapi_src/.unpacked"
  rm -rf "$apt_dir"
fi

# The cache keeps Debian's source as it came; the patched copy is made again only when the
# source or the patch changed, so an unchanged hid.c is not rebuilt.
hidapi_patch=cmake/patches/hidapi-windows-setupapi-fallback.patch
hidapi_build=$build/hidapi
hidapi_stamp="$(realpath "$hidapi_src") $(sha256sum < "$hidapi_patch")"
if [ "$(cat "$hidapi_build/.patched" 2>/dev/null)" != "$hidapi_stamp" ]; then
  rm -rf "$hidapi_build"
  mkdir -p "$hidapi_build"
  cp -r "$hidapi_src/hidapi" "$hidapi_src/windows" "$hidapi_build/"
  patch -d "$hidapi_build" -p1 --quiet --no-backup-if-mismatch < "$hidapi_patch"
  echo "$hidapi_stamp" > "$hidapi_build/.patched"
fi

# --- 3. the build ------------------------------------------------------------------------------
cmake -S . -B "$build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
  -DCMAKE_BUILD_TYPE=Release -DLOADER_WERROR=ON \
  -DLOADER_HIDAPI_SOURCE_DIR="$(realpath "$hidapi_build")" >/dev/null
cmake --build "$build" -j "$jobs"

# --- 4. the zip --------------------------------------------------------------------------------
version=$(sed -nE 's/^project\([^)]*VERSION ([0-9.]+).*/\1/p' CMakeLists.txt)
name=application-loader-$version-windows-x64
rm -rf "$build/package" "$build/$name.zip"
mkdir -p "$build/package/$name"
for file in application-loader.exe application-loader-cli.exe application-loader.chm sample.hex; do
  cp "$build/bin/$file" "$build/package/$name/"
done
mkdir -p "$build/package/$name/profiles"
cp profiles/*.json "$build/package/$name/profiles/"

(cd "$build/package" && cmake -E tar cf "../$name.zip" --format=zip "$name")

# --- 5. the installer --------------------------------------------------------------------------
# Windows wants four numbers for a file version: 1.00 is 1.0.0.0.
major=${version%%.*}
minor=$((10#${version#*.}))
makensis -V2 -INPUTCHARSET UTF8 \
  -DVERSION="$version" -DVERSION_QUAD="$major.$minor.0.0" \
  -DPACKAGE_DIR="$(realpath "$build/package/$name")" \
  -DICON="$(realpath "$build/application-loader.ico")" \
  -DOUTFILE="$(realpath -m "$build/$name-setup.exe")" \
  packaging/windows/application-loader.nsi
echo "build-windows: $build/bin/, $build/$name.zip and $build/$name-setup.exe"
