#!/usr/bin/env bash
# scripts/deb-src-lists.sh over apt layouts of its own (Dir::Etc through APT_CONFIG; the system's
# apt is never read): Debian 12 installer's one-line sources.list with an empty sources.list.d,
# the deb822 debian.sources, both with options and extra lists, and layouts that list nothing.
# What apt itself makes of the written folder is asked with `apt-get indextargets` (no download).
#   deb-src-lists-test.sh SCRIPT
set -euo pipefail
script=$(realpath "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0

# layout NAME: an empty apt folder of its own, and the config that points apt at it.
layout() {
  root=$work/$1
  mkdir -p "$root/etc/apt/sources.list.d" "$root/etc/apt/apt.conf.d" "$root/lists/partial"
  printf 'Dir::Etc "%s/etc/apt/";\nDir::State::Lists "%s/lists/";\n' "$root" "$root" >"$root/apt.conf"
}

# The source indexes apt would fetch from OUT, one per line, sorted.
# shellcheck disable=SC2016 # apt fills in $(DESCRIPTION)
targets() {
  APT_CONFIG=$root/apt.conf apt-get -o Dir::Etc::sourcelist=/dev/null \
    -o Dir::Etc::sourceparts="$1" indextargets --no-release-info --format '$(DESCRIPTION)' |
    sed '/^$/d' | sort
}

# check NAME EXPECTED-TARGETS: the script succeeds, and apt sees exactly those source indexes.
check() {
  local name=$1 expected=$2 out=$root/out actual
  if ! APT_CONFIG=$root/apt.conf "$script" "$out" 2>"$root/err"; then
    echo "FAIL $name: exit $? ($(cat "$root/err"))"; failed=1; return
  fi
  actual=$(targets "$out")
  if [ "$actual" != "$expected" ]; then
    printf 'FAIL %s: apt sees\n%s\nexpected\n%s\n' "$name" "$actual" "$expected"; failed=1; return
  fi
  echo "ok $name"
}

# refuse NAME: the script ends with 1 and says what it read.
refuse() {
  local name=$1 status=0
  APT_CONFIG=$root/apt.conf "$script" "$root/out" 2>"$root/err" || status=$?
  if [ "$status" != 1 ] || ! grep -q "no archive.*$root/etc/apt/sources.list.d" "$root/err"; then
    echo "FAIL $name: exit $status, said: $(cat "$root/err")"; failed=1; return
  fi
  echo "ok $name"
}

layout installer
cat >"$root/etc/apt/sources.list" <<'LIST'
#deb cdrom:[Debian GNU/Linux 12.5.0 _Bookworm_ - Official amd64 NETINST]/ bookworm main

deb http://deb.debian.org/debian/ bookworm main non-free-firmware
deb-src http://deb.debian.org/debian/ bookworm main non-free-firmware

deb http://security.debian.org/debian-security bookworm-security main non-free-firmware
  deb	http://deb.debian.org/debian/ bookworm-updates main non-free-firmware
LIST
check "one-line sources.list, empty sources.list.d" "\
http://deb.debian.org/debian bookworm-updates/main Sources
http://deb.debian.org/debian bookworm-updates/non-free-firmware Sources
http://deb.debian.org/debian bookworm/main Sources
http://deb.debian.org/debian bookworm/non-free-firmware Sources
http://security.debian.org/debian-security bookworm-security/main Sources
http://security.debian.org/debian-security bookworm-security/non-free-firmware Sources"

layout deb822
cat >"$root/etc/apt/sources.list.d/debian.sources" <<'LIST'
Types: deb
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

types: deb deb-src
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main
LIST
check "deb822 debian.sources" "\
http://deb.debian.org/debian bookworm-updates/main Sources
http://deb.debian.org/debian bookworm/main Sources
http://deb.debian.org/debian-security bookworm-security/main Sources"

layout both
echo 'deb [arch=amd64 trusted=yes] http://mirror.example/debian bookworm main' \
  >"$root/etc/apt/sources.list"
echo 'deb http://extra.example/debian bookworm contrib' >"$root/etc/apt/sources.list.d/extra.list"
echo 'deb http://off.example/debian bookworm main' >"$root/etc/apt/sources.list.d/off.list.disabled"
printf 'Types: deb\nURIs: http://deb.example/debian\nSuites: bookworm\nComponents: main\n' \
  >"$root/etc/apt/sources.list.d/debian.sources"
check "both formats, options, a disabled list" "\
http://deb.example/debian bookworm/main Sources
http://extra.example/debian bookworm/contrib Sources
http://mirror.example/debian bookworm/main Sources"

layout none
refuse "no sources.list, empty sources.list.d"

layout comments
printf '# deb http://deb.debian.org/debian bookworm main\n\n' >"$root/etc/apt/sources.list"
refuse "a sources.list of comments only"

exit "$failed"
