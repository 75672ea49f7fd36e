#!/usr/bin/env bash
# Builds every fuzz target (clang, libFuzzer, AddressSanitizer, UBSan) and runs each for SECONDS
# (default 60), starting from a copy of its committed seed corpus in a temporary folder, so that
# a run never writes into the source tree. Prints the executions of each target; exits non-zero
# when any target finds a fault (a crash, a sanitizer report, a leak, a time-out, an allocation
# beyond the limits), after all have run. The input that caused it is kept in the build folder
# under artifacts/.
# Usage: fuzz/run-fuzz.sh [SECONDS]
# Environment: BUILD_DIR (default build/fuzz), JOBS (targets run at once, default: the cores).
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
build=${BUILD_DIR:-$repo/build/fuzz}

# name, corpus folder, then the target's own options
targets=(
  "hex-reader-fuzz|hex|-max_len=4096 -timeout=10 -dict=$repo/fuzz/hex.dict"
  # The same seeds: the input has the same form.
  "hex-stream-fuzz|hex|-max_len=4096 -timeout=10 -dict=$repo/fuzz/hex.dict"
  # A reply may make the form allocate an image of up to 256 MiB; the target keeps each input
  # within a budget of 8 MiB, so a larger single allocation is a fault.
  "device-reply-fuzz|replies|-max_len=1024 -timeout=30"
  "station-file-fuzz|station|-max_len=4096 -timeout=10"
  "manifest-fuzz|manifest|-max_len=4096 -timeout=10"
  # Hand-made broken ELF files and small linked ones.
  "elf-reader-fuzz|elf|-max_len=4096 -timeout=10"
)
limits=(-rss_limit_mb=1024 -malloc_limit_mb=64)

# A unity build (each target's sources compiled as one): a third less build time.
CXX=clang++ cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_UNITY_BUILD=ON -DLOADER_BUILD_FUZZ=ON -DLOADER_BUILD_BENCH=OFF -DLOADER_WERROR=ON >/dev/null
names=()
for target in "${targets[@]}"; do names+=("${target%%|*}"); done
cmake --build "$build" --target "${names[@]}"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$build/artifacts"
# fuzz NAME CORPUS OPTIONS: one target's run; its verdict in WORK/NAME.result.
fuzz() {
  local name=$1 corpus=$2 options=$3 log=$work/$1.log
  mkdir -p "$work/$name"
  cp "$repo/fuzz/corpus/$corpus"/* "$work/$name/"
  # shellcheck disable=SC2086 # the options are words
  if "$build/bin/$name" -max_total_time="$seconds" -print_final_stats=1 "${limits[@]}" $options \
    -artifact_prefix="$build/artifacts/$name-" "$work/$name" >"$log" 2>&1; then
    echo "no fault" >"$work/$name.result"
  else
    echo FAULT >"$work/$name.result"
  fi
}

# Each target uses one core: as many run side by side as there are cores (JOBS), each for the
# whole SECONDS, so a run finds as much as one after another, in less time.
jobs=${JOBS:-$(nproc)}
running=0
for target in "${targets[@]}"; do
  IFS='|' read -r name corpus options <<<"$target"
  if [ "$running" -ge "$jobs" ]; then
    wait -n
    running=$((running - 1))
  fi
  fuzz "$name" "$corpus" "$options" &
  running=$((running + 1))
done
wait

failed=0
for name in "${names[@]}"; do
  log=$work/$name.log
  result=$(cat "$work/$name.result" 2>/dev/null || echo "FAULT (no result)")
  if [ "$result" != "no fault" ]; then
    failed=1
    tail -n 60 "$log"
  fi
  executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  echo "$name: ${executions:-?} executions in $seconds s, $result"
done
exit $failed
