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
missing=()
for p in "${packages[@]}"; do
  # A Node.js from elsewhere will do; Chromium must be Debian's.
  if [ "$p" != chromium ] && command -v "${p/nodejs/node}" >/dev/null; then continue; fi
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "web tests: installing ${missing[*]}" >&2
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null || { echo "web tests: need root or sudo to install: ${missing[*]}" >&2; exit 1; }
    sudo="sudo"
  fi
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -o DPkg::Lock::Timeout=600 >/dev/null
  $sudo apt-get install -y --no-install-recommends -o DPkg::Lock::Timeout=600 "${missing[@]}"
fi

cd "$here"
# The lock file pins playwright-core; it never fetches a browser of its own.
PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error
LOADER_WEB_DIR="$web_dir" LOADER_BIN_DIR="$bin_dir" CHROMIUM=/usr/bin/chromium node --test
