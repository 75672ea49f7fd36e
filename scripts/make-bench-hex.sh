#!/usr/bin/env bash
# Writes the HEX reader's benchmark input: a random image of SIZE_MIB MiB (default 16) as Intel
# HEX written by objcopy. The image starts at 1 MiB, where objcopy gives every 64 KiB segment an
# upper-address (type 0x04) record; below that it would write segment records, which the reader
# ignores.
# Usage: scripts/make-bench-hex.sh OUT.hex [SIZE_MIB]
set -euo pipefail

out=${1:?usage: $0 OUT.hex [SIZE_MIB]}
mib=${2:-16}
objcopy=${OBJCOPY:-objcopy}

image=$(mktemp "${TMPDIR:-/tmp}/bench-image.XXXXXX")
trap 'rm -f "$image"' EXIT
head -c $((mib << 20)) /dev/urandom >"$image"
"$objcopy" -I binary -O ihex --change-addresses 0x100000 "$image" "$out"
echo "$out: $mib MiB image at 0x100000, $(stat -c %s "$out") bytes of HEX"
