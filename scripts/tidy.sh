#!/usr/bin/env bash
# Runs clang-tidy with the checks of .clang-tidy on every source file of the project: scripts/tidy.sh
# [build folder]. The folder's compile database is a clang one (scripts/sanitize.sh makes it), so
# clang-tidy sees exactly the flags the code compiles with.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
folder=${1:-"$root/build-asan"}
# Generated headers (moc) must exist before clang-tidy reads the sources that include them.
"$root/scripts/build.sh" "$folder" Debug -DCMAKE_CXX_COMPILER=clang++-14 -DVARNEL_FUZZ=ON -DVARNEL_BENCH=ON
# Our own folders only: moc's generated files and Qt's headers are not ours to check.
run-clang-tidy-14 -quiet -p "$folder" -j "$(nproc)" \
  "^$root/(app|bench|cli|cmake|discovery|engine|fuzz|platform|protocol|sim|tests)/.*\.cpp$"
