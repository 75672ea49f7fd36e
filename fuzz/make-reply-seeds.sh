#!/usr/bin/env bash
# Writes the seed inputs of device-reply-fuzz into fuzz/corpus/replies: downloads that reach the
# end, and the maps, replies and clicks around them that the fuzzer should start from. The input
# format is described in DeviceReplyFuzz.cpp.
# Usage: fuzz/make-reply-seeds.sh
set -euo pipefail
out=$(cd "$(dirname "$0")" && pwd)/corpus/replies
mkdir -p "$out"

# Bytes, given as numbers.
bytes() { for value in "$@"; do printf "\\x$(printf %02x "$value")"; done; }

# Actions.
click() { bytes 0; }
tick() { bytes 1; }
choose() { bytes 2 "$1"; }  # 0 the tiny file, 1 a checksum error, 2 a missing file, 3 cancel
reader_ends() { bytes 3; }
plug() { bytes 4; }
raw() { bytes 5 "$#" "$@"; }  # a read of just these bytes
# query LENGTH BYTES-PER-PACKET BYTES-PER-ADDRESS COUNT, then per region: TYPE START LENGTH
query() {
  local length=$1 packet=$2 unit=$3 count=$4
  shift 4
  bytes 6 "$length" 0 "$packet" "$unit" "$count"
  while [ $# -gt 0 ]; do
    bytes "$1"
    number "$2"
    number "$3"
    shift 3
  done
}
# A number as the fuzzer reads it: a selector, then 1, 2 or 4 bytes, little-endian.
number() {
  local value=$1
  if [ "$value" -lt 256 ]; then
    bytes 0 "$value"
  elif [ "$value" -lt 65536 ]; then
    bytes 3 $((value & 255)) $((value >> 8))
  else
    bytes 7 $((value & 255)) $((value >> 8 & 255)) $((value >> 16 & 255)) $((value >> 24 & 255))
  fi
}
# The top of the address space: UINT32_MAX minus a 16-bit value.
top_number() { bytes 5 $(($1 & 255)) $(($1 >> 8)); }
erase_done() { raw 0 2; }
answer() { bytes 8 0 "${1:-0}"; }  # the read-back request answered from the image; FLIP
# readback FLAGS ...: bit 0 the last request's address plus a signed byte, bit 1 its count.
readback() { bytes 7 0 "$@"; }

# A download of the tiny file into region 0 at 0, with the type 3 region left out.
{
  click
  query 0 56 1 2 1 0 28672 3 3145728 14
  erase_done
  tick
  answer; answer; answer
} >"$out/whole-download"

# The same, with a byte of the first read-back reply changed: "Download Verify Fail".
{
  click
  query 0 56 1 2 1 0 28672 3 3145728 14
  erase_done
  tick
  answer 60
  answer
} >"$out/verify-mismatch"

# Two bytes per address unit, with the region at 0x1400 that takes the image's head.
{
  click
  query 0 56 2 2 0 0 256 0 5120 256
  erase_done
  tick
  answer; answer; answer; answer
} >"$out/two-byte-units-and-head"

# Units as wide as a packet, units of 3 with a last block that crosses the region's end, and
# packets that would split units.
{
  click
  query 0 58 58 1 0 0 3
  erase_done
  tick
  answer; answer; answer; answer
  click
  query 0 57 3 1 0 0 50
  erase_done
  tick
  answer; answer; answer; answer
  click
  query 0 7 3 1 0 0 20
} >"$out/odd-units"

# A region just below the top of the 32-bit address space, and one above 64 KiB.
{
  click
  bytes 6 0 0 56 1 2
  bytes 0
  top_number 256
  number 64
  bytes 0
  number 65536
  number 64
  erase_done
  tick
  answer; answer; answer
} >"$out/top-of-address-space"

# Maps the phases cannot use, one that is too big to hold, then no device at all.
{
  click
  query 0 0 1 1 0 0 16
  click
  query 0 59 1 1 0 0 16
  click
  query 0 8 0 1 0 0 16
  click
  query 0 8 1 0
  click
  query 0 4 8 1 0 0 16
  click
  query 0 56 1 1 0 0 4294967295
  plug
  click
  plug
  click
} >"$out/unusable-maps"

# Replies cut short: the rest of the report keeps the previous one's bytes.
{
  click
  query 12 56 1 1 0 0 4096
  raw 0
  erase_done
  tick
  bytes 8 3 0
  answer
} >"$out/short-replies"

# Replies of an interrupted download: clicks in every phase, stale replies, the reader ending.
{
  click
  query 0 56 1 1 0 0 4096
  click
  erase_done
  query 0 56 1 1 0 0 4096
  tick
  click
  answer
  query 0 56 1 1 0 0 4096
  erase_done
  reader_ends
  tick
  click
  query 0 56 1 1 0 0 4096
  erase_done
  tick
  answer
} >"$out/interrupted"

# The HEX file's errors: a bad checksum, a missing file, a cancelled dialog.
{
  choose 1
  click
  query 0 56 1 1 0 0 4096
  choose 2
  click
  query 0 56 1 1 0 0 4096
  choose 3
  choose 0
  click
  query 0 56 1 1 0 0 4096
} >"$out/file-errors"

# Read-back replies that answer another block, another count, or carry other data.
{
  click
  query 0 16 2 1 0 0 64
  erase_done
  tick
  readback 3 0 16 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16
  click
  query 0 16 2 1 0 0 64
  erase_done
  tick
  readback 3 8 0
  click
  query 0 16 2 1 0 0 64
  erase_done
  tick
  readback 0 0 0 200 0
  click
  query 0 16 2 1 0 0 64
  erase_done
  tick
  readback 2 0 0 16 255 255 255 255 255 255 255 255 255 255 255 255 255 255 255 255
} >"$out/read-back-replies"
