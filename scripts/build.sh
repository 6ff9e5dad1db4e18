#!/usr/bin/env bash
# Configures and builds one build folder: scripts/build.sh [folder] [build type] [extra cmake arguments...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
folder=${1:-"$root/build"}
type=${2:-RelWithDebInfo}
shift $(($# < 2 ? $# : 2))
# Scripts that run side by side (scripts/test.sh) may build one folder at once: they take turns, since two
# configures or two ninjas in one folder would spoil each other's files.
mkdir -p "$folder"
exec 9>"$folder/.build-lock"
flock 9
cmake -S "$root" -B "$folder" -G Ninja -DCMAKE_BUILD_TYPE="$type" "$@" >/dev/null
cmake --build "$folder" --parallel "$(nproc)"
