#!/usr/bin/env bash
# The web page's tests: Debian's Chromium, headless, driven by playwright-core (pinned in
# package-lock.json, installed with npm ci; no browser is downloaded), against the page served on
# localhost. The reports of the page's downloads are compared with the command-line loader's
# --trace, so that loader and its sample image must be built.
#   tests/web/run-web-tests.sh WEB-DIR LINUX-BIN-DIR
# WEB-DIR is scripts/build-web.sh's build/web; LINUX-BIN-DIR holds application-loader-cli and
# sample.hex (any Linux build). Installs chromium when it is missing, as scripts/setup.sh
# installs packages.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
[ $# -eq 2 ] || { echo "usage: $0 WEB-DIR LINUX-BIN-DIR" >&2; exit 2; }
web_dir=$(realpath "$1")
bin_dir=$(realpath "$2")

packages=(chromium nodejs npm)
wanted=()
for p in "${packages[@]}"; do
  # A Node.js from elsewhere will do; Chromium must be Debian's.
  if [ "$p" != chromium ] && command -v "${p/nodejs/node}" >/dev/null; then continue; fi
  wanted+=("$p")
done
"$here/../../scripts/install-packages.sh" "web tests" "${wanted[@]}"

cd "$here"
# The lock file pins playwright-core; it never fetches a browser of its own.
PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error
# The test files run side by side, each with a browser of its own: their tests wait on the page
# and the device much of the time (node's default is one file at a time on a host of two cores).
LOADER_WEB_DIR="$web_dir" LOADER_BIN_DIR="$bin_dir" CHROMIUM=/usr/bin/chromium \
  node --test --test-concurrency=4
