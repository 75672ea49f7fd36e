#!/usr/bin/env bash
# Whole-process CPU per report of application-loader-cli against the simulated device with no link
# delay: the CPU time of a 4 MiB download minus that of a 512 KiB one, over the difference in
# reports. Start-up, the HEX file's first read and the second of waiting for the program tick cancel
# out. Median of RUNS pairs.
# Usage: bench/report-cost.sh BIN_DIR [RUNS]
set -euo pipefail

bin=${1:?usage: $0 BIN_DIR [RUNS]}
runs=${2:-5}
cli="$bin/application-loader-cli"
work=$(mktemp -d "${TMPDIR:-/tmp}/report-cost.XXXXXX")
trap 'rm -rf "$work"' EXIT

cat >"$work/profile.json" <<JSON
{"eraseMs": 0, "reportMs": 0, "regions": [{"type": 1, "start": 0, "length": "0x400000"}]}
JSON
for kib in 512 4096; do
  head -c $((kib << 10)) /dev/urandom >"$work/$kib.bin"
  objcopy -I binary -O ihex "$work/$kib.bin" "$work/$kib.hex"
  # Reports written and read, counted once from a trace (the trace itself costs CPU).
  "$cli" -q --simulate="$work/profile.json" --trace "$work/$kib.trace" "$work/$kib.hex"
  wc -l <"$work/$kib.trace" >"$work/$kib.reports"
done

cpu() {  # user + system seconds of one download
  /usr/bin/time -f '%U %S' -o "$work/time" "$cli" -q --simulate="$work/profile.json" "$1"
  awk '{ printf "%.3f\n", $1 + $2 }' "$work/time"
}

small=$(cat "$work/512.reports")
large=$(cat "$work/4096.reports")
results=()
for ((i = 0; i < runs; i++)); do
  a=$(cpu "$work/512.hex")
  b=$(cpu "$work/4096.hex")
  results+=("$(awk -v a="$a" -v b="$b" -v n=$((large - small)) 'BEGIN { printf "%.2f", (b - a) * 1e6 / n }')")
  echo "run $((i + 1)): 512 KiB $a s, 4 MiB $b s CPU, $((large - small)) reports apart: ${results[-1]} us per report"
done
median=$(printf '%s\n' "${results[@]}" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')
echo "CPU per report: median $median us over $runs runs"
