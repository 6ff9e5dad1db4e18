#!/usr/bin/env bash
# Builds everything with clang under AddressSanitizer, UndefinedBehaviorSanitizer and LeakSanitizer and
# runs the whole test suite there: scripts/sanitize.sh [folder]. The same build holds the fuzz targets;
# their seed corpora are replayed as tests of it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
folder=${1:-"$root/build-asan"}
"$root/scripts/build.sh" "$folder" Debug -DCMAKE_CXX_COMPILER=clang++-14 -DVARNEL_FUZZ=ON -DVARNEL_BENCH=OFF
cd "$folder"
# Left out here: the upload tests that first fill the kernel's socket buffers to make the stream pause.
# Under the sanitizers each takes around 100 s, most of CI's time, and they cover the same code paths as
# the upload tests that do run here (closing the window mid-stream and the fault matrix among them).
ctest --output-on-failure --parallel "$(nproc)" --timeout 600 \
  -E 'FirmwareUploadEnding|FirmwareUpload\.(ARefusedLineIsOffered|AnAckMidStream|AnErrMidStream)|SecondFileOverAStream\..*/StreamPauses'

