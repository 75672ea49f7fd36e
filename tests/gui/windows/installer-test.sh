#!/usr/bin/env bash
# The installer's round trip under Wine, in a fresh prefix of its own: a silent install with the
# command-line loader in PATH; the files, Start menu entries and registry entries it makes; the
# installed command-line loader's download to the simulated device (by its full path and by name
# through PATH); then a silent removal, after which nothing of ours is left: no file, no
# shortcut, no registry key or value, PATH as it was.
#   tests/gui/windows/installer-test.sh [BUILD-DIR]     (default build/windows)
# Build first with scripts/build-windows.sh.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(realpath "${1:-build/windows}")
setup=$(ls "$build"/application-loader-*-windows-x64-setup.exe 2>/dev/null | head -1)
[ -n "$setup" ] || { echo "installer-test: no installer in $build; run scripts/build-windows.sh" >&2; exit 2; }
version=$(sed -nE 's/^CMAKE_PROJECT_VERSION:STATIC=(.+)$/\1/p' "$build/CMakeCache.txt")

export WINEPREFIX=$build/wine-installer
export WINEDEBUG=-all
rm -rf "$WINEPREFIX"
mkdir -p "$WINEPREFIX"
wineserver=/usr/lib/wine/wineserver64
[ -x "$wineserver" ] || wineserver=$(command -v wineserver)
trap '"$wineserver" -k 2>/dev/null || true' EXIT
wine() { "$here/wine-run.sh" "$@"; }
# Waits until every program of the prefix has ended and the registry is on disk.
settle() { "$wineserver" -w; }

failed=0
fail() { echo "installer-test: $*" >&2; failed=1; }
# Our names in the prefix's registry files, one line each.
ours_in_registry() {
  grep -h -i -E 'mirelta|application-loader|\\\\\.i?hex\]' "$WINEPREFIX"/system.reg "$WINEPREFIX"/user.reg || true
}
reg_value() {  # KEY NAME: the value's data, or nothing
  wine reg query "$1" /v "$2" 2>/dev/null | tr -d '\r' |
    sed -nE "s/^ +$2 +REG_[A-Z_]+ *(.*)$/\1/p" || true
}

start=$SECONDS
wine wineboot --init > "$build/wine-installer.log" 2>&1 || { cat "$build/wine-installer.log" >&2; exit 1; }
settle
before=$(ours_in_registry)
[ -z "$before" ] || fail "a fresh prefix already names us: $before"
path_before=$(reg_value 'HKCU\Environment' Path)

# --- install ------------------------------------------------------------------------------------
wine "$setup" /S /PATH || fail "the silent install ended with $?"
settle
dir="$WINEPREFIX/drive_c/Program Files/MIRELTA Application Loader"
windir='C:\Program Files\MIRELTA Application Loader'
for file in application-loader.exe application-loader-cli.exe application-loader.chm sample.hex \
            uninstall.exe profiles/one-byte-units.json profiles/two-byte-units.json; do
  [ -f "$dir/$file" ] || fail "not installed: $file"
done
menu="$WINEPREFIX/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/MIRELTA Application Loader"
for link in "MIRELTA Application Loader.lnk:application-loader.exe" \
            "MIRELTA Application Loader Help.lnk:application-loader.chm"; do
  file=$menu/${link%%:*}
  if [ ! -f "$file" ]; then
    fail "no Start menu entry ${link%%:*}"
  # A shortcut keeps its target's name (8-bit or UTF-16).
  elif ! /usr/bin/python3 -c 'import sys; d=open(sys.argv[1],"rb").read(); n=sys.argv[2];
sys.exit(0 if n.encode() in d or n.encode("utf-16-le") in d else 1)' "$file" "${link#*:}"; then
    fail "the Start menu entry ${link%%:*} does not lead to ${link#*:}"
  fi
done
uninstall='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\MIRELTA Application Loader'
[ "$(reg_value "$uninstall" DisplayName)" = "MIRELTA Application Loader" ] || fail "Apps & features: DisplayName"
[ "$(reg_value "$uninstall" DisplayVersion)" = "$version" ] || fail "Apps & features: DisplayVersion"
[ "$(reg_value "$uninstall" QuietUninstallString)" = "\"$windir\\uninstall.exe\" /S" ] ||
  fail "Apps & features: QuietUninstallString $(reg_value "$uninstall" QuietUninstallString)"
wine reg query 'HKCR\.hex\OpenWithProgids' /v Mirelta.ApplicationLoader.hex > /dev/null 2>&1 ||
  fail "no Open with for .hex"
command=$(wine reg query 'HKCR\Mirelta.ApplicationLoader.hex\shell\open\command' 2>/dev/null | tr -d '\r' |
  sed -nE 's/^ +\(Default\) +REG_SZ +(.*)$/\1/p')
[ "$command" = "\"$windir\\application-loader.exe\" \"%1\"" ] || fail "Open with command: $command"
case ";$(reg_value 'HKCU\Environment' Path);" in
  *";$windir;"*) ;;
  *) fail "the installation folder is not in the user's PATH: $(reg_value 'HKCU\Environment' Path)" ;;
esac

# --- the installed loader -----------------------------------------------------------------------
out=$(wine "$windir\\application-loader-cli.exe" --simulate "$windir\\sample.hex" 2>&1 | tr -d '\r') ||
  fail "the installed loader's download ended with $?"
grep -q '^Verify Complete$' <<< "$out" || fail "the installed loader did not verify: $out"
# A new program finds it by name through PATH (a fresh wineserver reads the environment again).
settle
out=$(wine cmd /c application-loader-cli --version 2>&1 | tr -d '\r') || true
grep -q "$version" <<< "$out" || fail "application-loader-cli not found through PATH: $out"
# The window keeps its last folder in the registry: the removal takes it too.
wine reg add 'HKCU\Software\MIRELTA\Application Loader' /v LastFolder /t REG_SZ /d 'C:\' /f > /dev/null 2>&1
settle
[ -n "$(ours_in_registry)" ] || fail "the install left no trace in the registry files"

# --- silent removal -----------------------------------------------------------------------------
wine "$windir\\uninstall.exe" /S || fail "the silent removal ended with $?"
# The uninstaller runs on from a copy of itself: wait for it.
settle
[ ! -e "$dir" ] || fail "left behind: $(cd "$dir" && find . | tr '\n' ' ')"
[ ! -e "$menu" ] || fail "the Start menu folder is left"
after=$(ours_in_registry)
[ -z "$after" ] || fail "left in the registry: $after"
[ "$(reg_value 'HKCU\Environment' Path)" = "$path_before" ] ||
  fail "PATH is '$(reg_value 'HKCU\Environment' Path)', was '$path_before'"

[ "$failed" -eq 0 ] || exit 1
echo "installer-test: installed, downloaded, removed without a trace ($((SECONDS - start)) s)"
