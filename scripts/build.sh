#!/usr/bin/env bash
# Configures and builds one build folder: scripts/build.sh [folder] [build type] [extra cmake arguments...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
folder=${1:-"$root/build"}
type=${2:-RelWithDebInfo}
shift $(($# < 2 ? $# : 2))
cmake -S "$root" -B "$folder" -G Ninja -DCMAKE_BUILD_TYPE="$type" "$@" >/dev/null
cmake --build "$folder" --parallel "$(nproc)"
