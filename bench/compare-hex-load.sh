#!/usr/bin/env bash
# Times the HEX reader against objcopy on the same file: hex-load-bench FILE.hex and
# objcopy -I ihex -O binary FILE.hex, run in turn as whole processes, and prints the medians of
# wall time and max RSS with the targets: at most 0.15 of objcopy's time, and max RSS at most the
# image plus 8 MiB above the process's own floor (hex-load-bench on an empty file with a
# one-byte image). Beside them, the floor of the time: cat FILE.hex >/dev/null, which reads the
# file's bytes once.
# Usage: bench/compare-hex-load.sh [FILE.hex]
#   Without a file, a 16 MiB image made by scripts/make-bench-hex.sh (kept in the build folder).
# Environment: BUILD_DIR (default build/bench, configured Release -O2 if new), RUNS (default 9),
#   START (the region start, where the file's data begins; default 0x100000).
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$repo/build/bench}
runs=${RUNS:-9}
start=${START:-0x100000}
objcopy=${OBJCOPY:-objcopy}

if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" >/dev/null
fi
if ! grep -q '^CMAKE_BUILD_TYPE:STRING=Release$' "$build/CMakeCache.txt"; then
  echo "warning: $build is not a Release build; the figures mean little" >&2
fi
ninja -C "$build" hex-load-bench >/dev/null
bench=$build/bin/hex-load-bench

hex=${1:-$build/bench-16mib.hex}
[ -f "$hex" ] || "$repo/scripts/make-bench-hex.sh" "$hex" 16

work=$(mktemp -d "${TMPDIR:-/tmp}/compare-hex-load.XXXXXX")
trap 'rm -rf "$work"' EXIT

# The same image from both, or the times compare nothing.
"$objcopy" -I ihex -O binary "$hex" "$work/objcopy.bin"
imageBytes=$(stat -c %s "$work/objcopy.bin")
"$bench" "$hex" --start "$start" --bytes "$imageBytes" --out "$work/ours.bin"
if ! cmp -s "$work/objcopy.bin" "$work/ours.bin"; then
  echo "hex-load-bench and objcopy give different images" >&2
  exit 1
fi
rm -f "$work/ours.bin"

# measure COMMAND...: prints "SECONDS KIB" for one run.
if [ -x /usr/bin/time ]; then
  measure() {
    local begin=$EPOCHREALTIME
    /usr/bin/time -f '%M' -o "$work/rss" "$@" >/dev/null
    local end=$EPOCHREALTIME
    echo "$begin $end $(cat "$work/rss")" | awk '{ printf "%.6f %d\n", $2 - $1, $3 }'
  }
else
  # Without GNU time: the peak is VmHWM as last seen while the process ran (a close lower bound),
  # and the polling takes a core, so times are rougher.
  measure() {
    local begin=$EPOCHREALTIME hwm=0 key value rest
    "$@" >/dev/null &
    local pid=$!
    while [ -r "/proc/$pid/status" ]; do
      while read -r key value rest; do
        [ "$key" = VmHWM: ] && hwm=$value
      done <"/proc/$pid/status" 2>/dev/null || true
    done
    wait "$pid"
    local end=$EPOCHREALTIME
    echo "$begin $end $hwm" | awk '{ printf "%.6f %d\n", $2 - $1, $3 }'
  }
fi

: >"$work/empty.hex"
ours=() theirs=() reads=() floors=()
measure "$bench" "$hex" --start "$start" --bytes "$imageBytes" >/dev/null  # warm the caches
measure "$objcopy" -I ihex -O binary "$hex" "$work/out.bin" >/dev/null
for ((run = 0; run < runs; run++)); do
  ours+=("$(measure "$bench" "$hex" --start "$start" --bytes "$imageBytes")")
  theirs+=("$(measure "$objcopy" -I ihex -O binary "$hex" "$work/out.bin")")
  reads+=("$(measure cat "$hex")")
  floors+=("$(measure "$bench" "$work/empty.hex" --bytes 1)")
done

median() {  # median FIELD VALUES...
  local field=$1
  shift
  printf '%s\n' "$@" | awk -v f="$field" '{ print $f }' | sort -g |
    awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

fileBytes=$(stat -c %s "$hex")
awk -v ot="$(median 1 "${ours[@]}")" -v or="$(median 2 "${ours[@]}")" \
  -v tt="$(median 1 "${theirs[@]}")" -v tr="$(median 2 "${theirs[@]}")" \
  -v ct="$(median 1 "${reads[@]}")" -v cr="$(median 2 "${reads[@]}")" \
  -v ft="$(median 1 "${floors[@]}")" -v fr="$(median 2 "${floors[@]}")" \
  -v file="$fileBytes" -v image="$imageBytes" -v runs="$runs" -v name="$hex" 'BEGIN {
  mib = 1048576
  limit = fr / 1024 + image / mib + 8
  printf "%s: %.1f MB of HEX, %.1f MiB image, %d runs each\n", name, file / 1e6, image / mib, runs
  printf "%-28s %15s %18s\n", "", "wall (median)", "max RSS (median)"
  printf "%-28s %13.3f s %14.1f MiB\n", "hex-load-bench", ot, or / 1024
  printf "%-28s %13.3f s %14.1f MiB\n", "objcopy", tt, tr / 1024
  printf "%-28s %13.3f s %14.1f MiB\n", "cat (reads the file once)", ct, cr / 1024
  printf "%-28s %13.3f s %14.1f MiB\n", "hex-load-bench, empty file", ft, fr / 1024
  printf "time: %.3f of objcopy (target at most 0.15): %s; %.1f times cat\n", ot / tt,
         ot <= 0.15 * tt ? "met" : "MISSED", ot / ct
  printf "RSS: %.1f MiB, limit image + 8 MiB above the floor = %.1f MiB: %s\n", or / 1024, limit,
         or / 1024 <= limit ? "met" : "MISSED"
}'
