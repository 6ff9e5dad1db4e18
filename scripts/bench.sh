#!/usr/bin/env bash
# Builds in Release and runs every benchmark program; each prints `name: value` lines.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
"$root/scripts/build.sh" "$root/build-release" Release -DVARNEL_TESTS=OFF
export QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen}
status=0
for program in "$root"/build-release/bench/bench_*; do
  [ -f "$program" ] && [ -x "$program" ] || continue  # not the autogen folders
  echo "== $(basename "$program")"
  "$program" || status=1
done
exit $status
