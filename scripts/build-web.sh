#!/usr/bin/env bash
# Builds the loader's web page into build/web/: index.html, the form and the simulated device as
# WebAssembly (loader-core.wasm) with its script, the page's own script and style, the icon, the
# simulated device's profiles and the guide as HTML pages. Any static web server can serve the
# folder; scripts/run.sh --web serves it on http://localhost:8080.
#   scripts/build-web.sh
# Installs Debian's emscripten when it is missing, as scripts/setup.sh installs packages.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(emscripten nlohmann-json3-dev ninja-build cmake)
scripts/install-packages.sh build-web "${packages[@]}"

# emcc's JavaScript optimiser needs Debian's acorn, which a Node.js of another origin misses.
export NODE_PATH=/usr/share/nodejs
core=build/web-core
out=build/web
# Only nlohmann/ may come from /usr/include: the rest of it is glibc's, not the page's.
mkdir -p "$core/json-include"
ln -sfn /usr/include/nlohmann "$core/json-include/nlohmann"

emcmake cmake -S web -B "$core" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DLOADER_JSON_INCLUDE="$PWD/$core/json-include" >/dev/null
cmake --build "$core" -j 2

rm -rf "$out"
mkdir -p "$out/guide" "$out/profiles"
cp web/index.html web/loader.js web/loader.css "$core/loader-core.js" "$core/loader-core.wasm" "$out/"
cp packaging/icons/com.mirelta.ApplicationLoader.svg "$out/icon.svg"
cp profiles/one-byte-units.json profiles/two-byte-units.json "$out/profiles/"
cp docs/guide/*.html docs/guide/help.css "$out/guide/"
# The guide's picture of the window: the real screenshot when there is one.
if [ -f docs/main-window.png ]; then
  cp docs/main-window.png "$out/guide/main-window.png"
else
  cp docs/guide/main-window-placeholder.png "$out/guide/main-window.png"
fi

size=$(find "$out" -type f -printf '%s\n' | awk '{ total += $1 } END { print total }')
limit=$((1024 * 1024))
echo "build-web: $out holds $size bytes (limit $limit)"
if [ "$size" -gt "$limit" ]; then
  echo "build-web: the page's files are over 1 MiB" >&2
  exit 1
fi
