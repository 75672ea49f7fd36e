#!/usr/bin/env bash
# Checks the Debian package that scripts/package.sh built: its control fields and dependencies,
# lintian (no errors), its files (dpkg-deb --contents) against expected-files.txt, its maintainer
# scripts (with a stand-in udevadm), and the desktop files and manual pages it holds
# (check-installed-files.sh). Prints every fault; exits 1 if there was one.
# Usage: check-package.sh PACKAGE.deb VERSION
set -euo pipefail
deb=${1:?usage: $0 PACKAGE.deb VERSION}
version=${2:?usage: $0 PACKAGE.deb VERSION}
here=$(cd "$(dirname "$0")" && pwd)
failed=0
fail() { echo "FAIL: $*" >&2; failed=1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

[ "$(basename "$deb")" = "application-loader_${version}_amd64.deb" ] || fail "file name $deb"
[ "$(dpkg-deb -f "$deb" Package)" = application-loader ] || fail "Package"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "Version: $(dpkg-deb -f "$deb" Version)"
[ "$(dpkg-deb -f "$deb" Architecture)" = amd64 ] || fail "Architecture"

# Dependencies are the shared libraries the programs link, never a build or test tool.
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
names=$(tr ',' '\n' <<<"$depends" | sed 's/^ *//; s/ .*//')
for library in libhidapi-hidraw0 libchm1 libelf1 libqt6widgets6 libqt6gui6 libqt6core6 libstdc++6 libc6; do
  grep -qxF "$library" <<<"$names" || fail "Depends lacks $library"
done
grep -v '^lib' <<<"$names" && fail "Depends names packages that are not libraries"

echo "=== lintian"
lintian --info --display-info --fail-on error "$deb" || fail "lintian reports errors"

# Regular files only, owned by root, programs 0755 and the rest 0644.
dpkg-deb --contents "$deb" >"$work/contents"
awk '$1 !~ /^d/ { print $6 }' "$work/contents" | sed 's|^\./usr/||' | LC_ALL=C sort >"$work/files"
grep -v -e '^#' -e '^$' "$here/expected-files.txt" | LC_ALL=C sort >"$work/expected"
diff -u "$work/expected" "$work/files" || fail "the package's files differ from expected-files.txt"
awk '$2 != "root/root"' "$work/contents" | grep . && fail "files not owned by root"
awk '$1 !~ /^d/ && $1 != "-rw-r--r--" && !($1 == "-rwxr-xr-x" && $6 ~ /^\.\/usr\/bin\//)' \
  "$work/contents" | grep . && fail "files with unexpected modes"

# The maintainer scripts reload udev's rules when udev runs, and do nothing, quietly, where it
# does not. They run here whether this machine's udev runs or not, with a stand-in udevadm that
# logs its calls (the real udev is never told): without any udevadm they call nothing; with one,
# they call it exactly when udev's socket is there, for an install or a removal only.
dpkg-deb -e "$deb" "$work/control"
for script in postinst postrm; do
  [ -x "$work/control/$script" ] || fail "no executable $script"
done
mkdir -p "$work/no-udevadm" "$work/udevadm"
# shellcheck disable=SC2016 # the stand-in expands them
printf '#!/bin/sh\necho "udevadm $*" >>"$UDEVADM_LOG"\n' >"$work/udevadm/udevadm"
chmod +x "$work/udevadm/udevadm"
udev_running=no
[ -S /run/udev/control ] && udev_running=yes
reload=$'udevadm control --reload-rules\nudevadm trigger --subsystem-match=hidraw --action=change'
# script, action, whether it tells a running udev
for call in "postinst configure yes" "postinst abort-upgrade no" "postrm remove yes" \
  "postrm purge yes" "postrm upgrade no"; do
  read -r script action tells <<<"$call"
  for tool in no-udevadm udevadm; do
    rm -f "$work/udevadm.log"
    output=$(PATH=$work/$tool UDEVADM_LOG=$work/udevadm.log /bin/sh "$work/control/$script" \
      "$action" 2>&1) || fail "$script $action ($tool) failed: $output"
    [ -z "$output" ] || fail "$script $action ($tool) printed: $output"
    expected=""
    [ "$tool" = udevadm ] && [ "$tells" = yes ] && [ "$udev_running" = yes ] && expected=$reload
    calls=$(cat "$work/udevadm.log" 2>/dev/null || true)
    [ "$calls" = "$expected" ] ||
      fail "$script $action ($tool, udev running: $udev_running) called: ${calls:-nothing}"
  done
done
echo "maintainer scripts: checked (udev running: $udev_running)"
# The station's unit is installed, never enabled nor started by the package.
grep -l systemctl "$work/control"/* && fail "a maintainer script calls systemctl"

dpkg-deb -x "$deb" "$work/root"
"$here/check-installed-files.sh" "$work/root/usr" "$version" || failed=1
rule=$work/root/usr/lib/udev/rules.d/70-mirelta-bootloader.rules
[ -f "$rule" ] || fail "udev rule"
# The seat's user and the plugdev group (a station over SSH or run as a service), no one else.
for part in 'TAG+="uaccess"' 'GROUP="plugdev"' 'MODE="0660"'; do
  grep -qF "$part" <<<"$(grep -v '^#' "$rule")" || fail "the udev rule lacks $part"
done

[ $failed = 0 ] && echo "package $(basename "$deb"): all checks pass"
exit $failed
