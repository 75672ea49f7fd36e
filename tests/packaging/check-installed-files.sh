#!/usr/bin/env bash
# Checks what an install put under PREFIX (a prefix folder, or the usr/ of an unpacked package)
# for the desktop and for man: the desktop entry (desktop-file-validate), the MIME type (read by
# update-mime-database as a file manager's database would be built), the AppStream metadata
# (appstreamcli, offline), the manual pages (rendered with man's warnings, and carrying VERSION)
# and the icon sizes, and the station's systemd unit (systemd-analyze verify) with its example
# station file. Prints every fault; exits 1 if there was one.
# Usage: check-installed-files.sh PREFIX VERSION
set -euo pipefail
prefix=${1:?usage: $0 PREFIX VERSION}
version=${2:?usage: $0 PREFIX VERSION}
id=com.mirelta.ApplicationLoader
failed=0
fail() { echo "FAIL: $*" >&2; failed=1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The station's systemd unit, as systemd would load it (the program it runs must be there). An
# unpacked package names /usr/bin: a copy naming the unpacked program is verified instead.
unit=$prefix/lib/systemd/system/application-loader-station.service
case $(sed -n 's/^ExecStart=\([^ ]*\).*/\1/p' "$unit") in
  "$prefix/bin/application-loader-cli") verified=$unit ;;
  /usr/bin/application-loader-cli)
    verified=$work/application-loader-station.service
    sed "s|^ExecStart=/usr/bin/|ExecStart=$prefix/bin/|" "$unit" >"$verified"
    ;;
  *) fail "the station unit runs no installed application-loader-cli"; verified=$unit ;;
esac
if ! messages=$(systemd-analyze verify --man=no "$verified" 2>&1); then
  fail "systemd-analyze verify $unit: $messages"
elif [ -n "$messages" ]; then
  fail "systemd-analyze verify $unit: $messages"
fi
for line in 'StateDirectory=application-loader' 'SupplementaryGroups=plugdev' \
  'DeviceAllow=char-hidraw rw'; do
  grep -qxF "$line" "$unit" || fail "the station unit lacks $line"
done
grep -qF -- '--config /etc/application-loader/station.toml' "$unit" ||
  fail "the station unit reads no station file in /etc/application-loader"
# The example station file that the unit's comment says to copy there logs where the unit keeps
# its state (tests/cli checks that the loader accepts it).
example=$prefix/share/doc/application-loader/examples/station.toml
grep -qxF 'log = "/var/lib/application-loader/station.jsonl"' "$example" ||
  fail "the example station file logs elsewhere"

desktop=$prefix/share/applications/$id.desktop
desktop-file-validate "$desktop" || fail "desktop-file-validate $desktop"
grep -qx 'Exec=application-loader %f' "$desktop" || fail "the desktop entry does not pass a file"
grep -qx 'MimeType=text/x-ihex;' "$desktop" || fail "the desktop entry does not open Intel HEX"

mime=$prefix/share/mime/packages/application-loader.xml
xmllint --noout "$mime" || fail "xmllint $mime"
mkdir -p "$work/mime/packages"
cp "$mime" "$work/mime/packages/"
messages=$(XDG_DATA_HOME=$work XDG_DATA_DIRS=$work update-mime-database "$work/mime" 2>&1) || fail "update-mime-database failed"
[ -z "$messages" ] || fail "update-mime-database: $messages"
for glob in '*.hex' '*.ihex'; do
  grep -qxF "50:text/x-ihex:$glob" "$work/mime/globs2" || fail "no MIME type for $glob"
done
grep -qxF 'text/x-ihex text/plain' "$work/mime/subclasses" || fail "text/x-ihex is not text"

appstreamcli validate --no-net "$prefix/share/metainfo/$id.metainfo.xml" ||
  fail "appstreamcli validate"

for page in application-loader application-loader-cli; do
  file=$prefix/share/man/man1/$page.1.gz
  # As lintian renders them.
  warnings=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 \
    man --warnings -E UTF-8 -l -Tutf8 -Z "$file" 2>&1 >/dev/null) || fail "man cannot render $file"
  [ -z "$warnings" ] || fail "$file: $warnings"
  # Read whole first: grep -q stops at its match, and under pipefail zcat, still writing into the
  # closed pipe, would fail the check now and then.
  text=$(zcat "$file") || fail "zcat $file"
  grep -q "^\.TH .* \"$page $version\"" <<<"$text" || fail "$file does not show version $version"
  grep -q -- '\\-\\-simulate' <<<"$text" || fail "$file has no options from --help"
done

for png in "$prefix"/share/icons/hicolor/*x*/apps/"$id".png; do
  size=$(basename "$(dirname "$(dirname "$png")")")
  [[ $(file -b "$png") == "PNG image data, ${size%x*} x ${size#*x},"* ]] || fail "$png is not $size"
done

exit $failed
