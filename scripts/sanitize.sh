#!/usr/bin/env bash
# Builds everything with clang under AddressSanitizer, UndefinedBehaviorSanitizer and LeakSanitizer and
# runs the whole test suite there: scripts/sanitize.sh [folder]. The same build holds the fuzz targets;
# their seed corpora are replayed as tests of it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
folder=${1:-"$root/build-asan"}
"$root/scripts/build.sh" "$folder" Debug -DCMAKE_CXX_COMPILER=clang++-14 -DVARNEL_FUZZ=ON -DVARNEL_BENCH=ON
cd "$folder"
# Every test runs here, the long streams (label long_stream) too: with the file's lines found in linear
# time they take seconds under the sanitizers, not minutes.
# Twice as many at once as there are cores, as in the plain run: even here the tests mostly wait on
# sockets and timers (one per core kept the cores less than a third busy).
ctest --output-on-failure --parallel $((2 * $(nproc))) --timeout 600
