#!/usr/bin/env bash
# Builds in Release and runs every benchmark program; each prints `name: value` lines.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
# The folder is scripts/test.sh's Release build, configured alike (tests included) so that neither undoes
# the other's work; only the benchmark programs are built here.
cmake -S "$root" -B "$root/build-release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVARNEL_TESTS=ON \
  -DVARNEL_BENCH=ON >/dev/null
cmake --build "$root/build-release" --parallel "$(nproc)" --target benchmarks
export QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen}
status=0
for program in "$root"/build-release/bench/bench_*; do
  [ -f "$program" ] && [ -x "$program" ] || continue  # not the autogen folders
  echo "== $(basename "$program")"
  "$program" || status=1
done
exit $status
