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
# The same goes for varnel's uploads that wait for a full connection (a unit that stops reading, closes
# mid-stream or answers before the last line) and for its Ctrl+C test, whose fixed wait for the first
# lines a sanitized program under load can miss; the other varnel upload tests run here.
ctest --output-on-failure --parallel "$(nproc)" --timeout 600 \
  -E 'FirmwareUploadEnding|FirmwareUpload\.(ARefusedLineIsOffered|AnAckMidStream|AnErrMidStream)|SecondFileOverAStream\..*/StreamPauses|VarnelUpload\.AUnitThatStopsReading|VarnelUploadFailure\..*/(ClosedMidStreamIsNeverTriedAgain|AckBeforeTheLastLine)|VarnelProcess\.CtrlCMidUpload'

