#!/usr/bin/env bash
# Runs every fuzz target for a while: scripts/fuzz.sh [seconds per target, default 600] [build folder].
# Each starts from its committed seeds (fuzz/corpus/<target>) and grows a working corpus in the build
# folder. Prints `fuzz_execs_<target>: N` per target and `fuzz_crashes: N` at the end; a crash, a
# failed check, a leak or a hang leaves its input in <build folder>/fuzz-artifacts.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-600}
folder=${2:-"$root/build-asan"}
"$root/scripts/build.sh" "$folder" Debug -DCMAKE_CXX_COMPILER=clang++-14 -DVARNEL_FUZZ=ON -DVARNEL_BENCH=ON

# As many targets at once as there are cores, each for the full time: on two cores two at a time get as
# many runs each as one alone would.
at_once=$(nproc)

# fuzz_one TARGET SEEDS: one target's run; its exit status is kept beside its log, so a crash never stops
# the others.
fuzz_one() {
  local target=$1 seeds=$2 corpus="$folder/fuzz-corpus/$1" artifacts="$folder/fuzz-artifacts/$1"
  local log="$folder/fuzz-logs/$1.log" status=0
  mkdir -p "$corpus" "$artifacts" "$(dirname "$log")"
  # -timeout: an input that takes this long counts as a hang.
  "$folder/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$artifacts/" "$corpus" "$seeds" >"$log" 2>&1 || status=$?
  echo "$status" >"$log.status"
}

targets=()
for seeds in "$root"/fuzz/corpus/*/; do
  target=$(basename "$seeds")
  targets+=("$target")
  while (($(jobs -rp | wc -l) >= at_once)); do wait -n || true; done
  fuzz_one "$target" "$seeds" &
done
wait

crashes=0
for target in "${targets[@]}"; do
  log="$folder/fuzz-logs/$target.log"
  failed=0
  [ "$(cat "$log.status")" = 0 ] || { failed=1; crashes=$((crashes + 1)); }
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
