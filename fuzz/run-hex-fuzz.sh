#!/usr/bin/env bash
# Builds the HEX reader's fuzz target (clang, libFuzzer, AddressSanitizer, UBSan) and runs it for
# SECONDS (default 60), starting from the committed seed corpus. New inputs go to a corpus in
# the build folder, never into the committed one. Exits non-zero when the fuzzer finds a fault;
# the input that caused it is left in the build folder as crash-* (or leak-*, timeout-*).
# Usage: fuzz/run-hex-fuzz.sh [SECONDS]
# Environment: BUILD_DIR (default build/fuzz).
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
build=${BUILD_DIR:-$repo/build/fuzz}

if [ ! -f "$build/build.ninja" ]; then
  CXX=clang++ cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DLOADER_BUILD_FUZZ=ON -DLOADER_BUILD_BENCH=OFF >/dev/null
fi
ninja -C "$build" hex-reader-fuzz

corpus=$build/hex-corpus
mkdir -p "$corpus"
"$build/bin/hex-reader-fuzz" \
  -max_total_time="$seconds" -max_len=4096 -timeout=10 -print_final_stats=1 \
  -dict="$repo/fuzz/hex.dict" -artifact_prefix="$build/" \
  "$corpus" "$repo/fuzz/corpus/hex"
