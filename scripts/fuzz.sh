#!/usr/bin/env bash
# Runs every fuzz target for a while: scripts/fuzz.sh [seconds per target, default 600] [build folder].
# Each starts from its committed seeds (fuzz/corpus/<target>) and grows a working corpus in the build
# folder. Prints `fuzz_execs_<target>: N` per target and `fuzz_crashes: N` at the end; a crash, a
# failed check, a leak or a hang leaves its input in <build folder>/fuzz-artifacts.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-600}
folder=${2:-"$root/build-asan"}
"$root/scripts/build.sh" "$folder" Debug -DCMAKE_CXX_COMPILER=clang++-14 -DVARNEL_FUZZ=ON -DVARNEL_BENCH=OFF

crashes=0
for seeds in "$root"/fuzz/corpus/*/; do
  target=$(basename "$seeds")
  corpus="$folder/fuzz-corpus/$target"
  artifacts="$folder/fuzz-artifacts/$target"
  log="$folder/fuzz-logs/$target.log"
  mkdir -p "$corpus" "$artifacts" "$(dirname "$log")"
  # -timeout: an input that takes this long counts as a hang.
  if "$folder/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
      -artifact_prefix="$artifacts/" "$corpus" "$seeds" >"$log" 2>&1; then
    failed=0
  else
    failed=1
    crashes=$((crashes + 1))
  fi
  # libFuzzer's final count, or its last progress line when it stopped on a finding.
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  [ -n "$execs" ] || execs=$(sed -n 's/^#\([0-9][0-9]*\).*/\1/p' "$log" | tail -n 1)
  echo "fuzz_execs_$target: ${execs:-0}"
  if ((failed)); then
    echo "fuzz_$target failed; the end of $log:" >&2
    tail -n 40 "$log" >&2
  fi
done
echo "fuzz_crashes: $crashes"
((crashes == 0))
