#!/usr/bin/env bash
# Builds the loader's web page into build/web/: index.html, the form and the simulated device as
# WebAssembly (loader-core.wasm) with its script, the page's own script and style, the icon, the
# simulated device's profiles and the guide as HTML pages. Any static web server can serve the
# folder; scripts/run.sh --web serves it on http://localhost:8080, compressed. Each file has its
# .gz and .br (Debian's gzip and brotli) beside it.
#   scripts/build-web.sh [--firmware-base=/FOLDER/]
# --firmware-base names a folder of the same site, besides the page's own, that the update page
# may read a manifest and its firmware from (a maker who keeps firmware elsewhere on the site).
# Installs Debian's emscripten when it is missing, as scripts/setup.sh installs packages.
set -euo pipefail
cd "$(dirname "$0")/.."

firmware_base=
for argument in "$@"; do
  case $argument in
    --firmware-base=/*) firmware_base=${argument#--firmware-base=} ;;
    *) echo "usage: $0 [--firmware-base=/FOLDER/] (a path on the page's own site)" >&2; exit 2 ;;
  esac
done
case $firmware_base in
  *'"'* | *'<'* | *'&'* | *'|'*) echo "build-web: --firmware-base may not hold \", <, & or |" >&2; exit 2 ;;
esac

packages=(emscripten nlohmann-json3-dev ninja-build cmake librsvg2-bin brotli)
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
cp web/loader.js web/loader.css web/sw.js web/manifest.webmanifest web/update-button.js \
  "$core/loader-core.js" "$core/loader-core.wasm" "$out/"
sed "s|<meta name=\"mirelta-firmware-base\" content=\"\">|<meta name=\"mirelta-firmware-base\" content=\"$firmware_base\">|" \
  web/index.html > "$out/index.html"
grep -qF "<meta name=\"mirelta-firmware-base\" content=\"$firmware_base\">" "$out/index.html"
# The update page's manifest, as a JSON Schema beside the page.
cp docs/firmware-manifest.schema.json "$out/"
cp packaging/icons/com.mirelta.ApplicationLoader.svg "$out/icon.svg"
# The installed app's icons: Chrome wants PNGs of 192 and 512 pixels.
for px in 192 512; do
  rsvg-convert -w $px -h $px packaging/icons/com.mirelta.ApplicationLoader.svg -o "$out/icon-$px.png"
done
cp profiles/one-byte-units.json profiles/two-byte-units.json "$out/profiles/"
cp docs/guide/*.html docs/guide/help.css "$out/guide/"
# The service worker keeps the guide with the page, for help offline.
guide_files=$(cd "$out/guide" && for name in *.html help.css; do printf "'guide/%s', " "$name"; done)
guide_files="$guide_files'guide/main-window.png'"
sed -i "s|^const GuideFiles = \[\];|const GuideFiles = [$guide_files];|" "$out/sw.js"
grep -q "^const GuideFiles = \['guide/" "$out/sw.js"
# The guide's picture of the window: the real screenshot when there is one.
if [ -f docs/main-window.png ]; then
  cp docs/main-window.png "$out/guide/main-window.png"
else
  cp docs/guide/main-window-placeholder.png "$out/guide/main-window.png"
fi

# Each file also compressed, for a server that sends what the browser accepts
# (scripts/serve-web.py); brotli when Debian's is installed.
find "$out" -type f ! -name '*.gz' ! -name '*.br' ! -name '*.png' -print0 | while IFS= read -r -d '' file; do
  gzip -9 -n -k -f "$file"
  if command -v brotli >/dev/null; then brotli -q 11 -k -f "$file"; fi
done

total() {
  find "$out" -type f "$@" -printf '%s\n' | awk '{ total += $1 } END { print total + 0 }'
}
size=$(total ! -name '*.gz' ! -name '*.br')
limit=$((1024 * 1024))
echo "build-web: $out holds $size bytes (limit $limit); $(total -name '*.gz') gzipped, $(total -name '*.br') with brotli"
if [ "$size" -gt "$limit" ]; then
  echo "build-web: the page's files are over 1 MiB" >&2
  exit 1
fi
