#!/usr/bin/env bash
# Writes the archives the system's apt lists, as source archives, into DIR, for apt to read as its
# sources.list.d (Dir::Etc::sourceparts=DIR), so that a source package can be fetched without
# touching the system's apt setup or needing root:
#   DIR/deb-src.sources  the deb822 files (*.sources, Debian 12's debian.sources), types deb-src
#   DIR/deb-src.list     the one-line lists (the sources.list Debian's installer writes, *.list),
#                        each deb line as a deb-src line
# Where apt keeps its lists is apt's own setting (Dir::Etc, also through APT_CONFIG). Exits 1,
# naming what it read, when none of them lists an archive.
#   scripts/deb-src-lists.sh DIR
set -euo pipefail

out=${1:?usage: $0 DIR}
list=
parts=
eval "$(apt-config shell list Dir::Etc::sourcelist/f parts Dir::Etc::sourceparts/d)"
mkdir -p "$out"
rm -f "$out/deb-src.sources" "$out/deb-src.list"

shopt -s nullglob
oneLine=()
[ -n "$list" ] && [ -f "$list" ] && oneLine+=("$list")
oneLine+=("${parts%/}"/*.list)
deb822=("${parts%/}"/*.sources)

# A stanza's types become deb-src; stanzas stay apart (blank lines between files).
for file in "${deb822[@]}"; do
  sed -E 's/^Types:.*/Types: deb-src/I' "$file"
  echo
done > "$out/deb-src.sources"
# Options in brackets, the archive, suite and components stay as they are.
if [ ${#oneLine[@]} -gt 0 ]; then
  sed -nE 's/^[[:space:]]*deb(-src)?([[:space:]])/deb-src\2/p' "${oneLine[@]}" | sort -u
fi > "$out/deb-src.list"

grep -qi '^Types:' "$out/deb-src.sources" || rm -f "$out/deb-src.sources"
[ -s "$out/deb-src.list" ] || rm -f "$out/deb-src.list"
if [ ! -e "$out/deb-src.sources" ] && [ ! -e "$out/deb-src.list" ]; then
  echo "deb-src-lists: apt lists no archive to fetch sources from: ${list:-no sources.list}," \
    "${parts%/}/*.list and ${parts%/}/*.sources have none" >&2
  exit 1
fi
