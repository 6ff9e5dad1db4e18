#!/usr/bin/env bash
# Builds everything with clang under AddressSanitizer, UndefinedBehaviorSanitizer and LeakSanitizer and
# runs the whole test suite there: scripts/sanitize.sh [folder]. The same build holds the fuzz targets;
# their seed corpora are replayed as tests of it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
folder=${1:-"$root/build-asan"}
"$root/scripts/build.sh" "$folder" Debug -DCMAKE_CXX_COMPILER=clang++-14 -DVARNEL_FUZZ=ON -DVARNEL_BENCH=ON
cd "$folder"
# Left out here: the cases labelled long_stream (tests/CMakeLists.txt names them beside each program). They
# stream until the kernel's socket buffers are full, or for many seconds at a slow unit's pace: around
# 100 s each under the sanitizers, most of CI's time, over code paths that the other upload tests cover
# here (closing the window mid-stream, the fault matrix, varnel's other uploads and its short Ctrl+C).
echo "sanitize: leaving out $(ctest -N -L long_stream | sed -n 's/^Total Tests: //p') long-stream tests"
ctest --output-on-failure --parallel "$(nproc)" --timeout 600 -LE long_stream
