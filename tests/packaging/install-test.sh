#!/usr/bin/env bash
# Installs the build into temporary places, as a user without root would, and checks that every
# file of expected-files.txt is there and nothing else, nor anything outside the prefix: once
# staged with DESTDIR under a system-like prefix, once straight into a prefix of the user's own.
# Then checks the installed desktop files and manual pages, and runs the installed programs from
# their data folder.
# Usage: install-test.sh BUILD_DIR VERSION
set -euo pipefail
build=${1:?usage: $0 BUILD_DIR VERSION}
version=${2:?usage: $0 BUILD_DIR VERSION}
here=$(cd "$(dirname "$0")" && pwd)
failed=0
fail() { echo "FAIL: $*" >&2; failed=1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

grep -v -e '^#' -e '^$' "$here/expected-files.txt" | sort >"$work/expected"
files_under() { (cd "$1" && find . ! -type d | sed 's|^\./||' | LC_ALL=C sort); }
LC_ALL=C sort -o "$work/expected" "$work/expected"

DESTDIR=$work/stage cmake --install "$build" --prefix /opt/loader >/dev/null
sed 's|^|opt/loader/|' "$work/expected" >"$work/expected-staged"
diff -u "$work/expected-staged" <(files_under "$work/stage") ||
  fail "a staged install differs from the expected files (+: unexpected, also outside the prefix)"

prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
diff -u "$work/expected" <(files_under "$prefix") || fail "the install into $prefix differs"
while IFS= read -r file; do
  case $file in "$prefix"/*) ;; *) fail "installed outside the prefix: $file" ;; esac
done <"$build/install_manifest.txt"

"$here/check-installed-files.sh" "$prefix" "$version" || failed=1

cli=$prefix/bin/application-loader-cli
data=$prefix/share/application-loader
[ "$("$cli" --version)" = "application-loader-cli $version" ] || fail "--version: $("$cli" --version)"
"$cli" --check --quiet "$data/sample.hex" >/dev/null || fail "--check of the installed sample image"
for profile in "$data"/profiles/*.json; do
  "$cli" --check --quiet --simulate="$profile" "$data/sample.hex" >/dev/null ||
    fail "the installed profile $profile"
done
"$cli" --simulate --quiet "$data/sample.hex" || fail "a download of the installed sample image"

exit $failed
