#!/usr/bin/env bash
# Installs those of the named Debian packages that are missing, waiting for another apt to let
# go of its lock. Every script that needs packages goes through here.
#   scripts/install-packages.sh WHO PACKAGE...   (WHO names the caller in its messages)
set -euo pipefail

who="$1"
shift
missing=()
for p in "$@"; do
  # One status per installed architecture, back to back.
  case "$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)" in
    *'install ok installed'*) ;;
    *) missing+=("$p") ;;
  esac
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "$who: installing ${missing[*]}" >&2
sudo=""
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "$who: need root or sudo to install: ${missing[*]}" >&2; exit 1; }
  sudo="sudo"
fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -o DPkg::Lock::Timeout=600 >/dev/null
$sudo apt-get install -y --no-install-recommends -o DPkg::Lock::Timeout=600 "${missing[@]}"
