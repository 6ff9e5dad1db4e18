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
# A folder configured before with the same arguments is left as it is: ninja configures again by itself
# when a CMakeLists.txt changes, and configuring anew would rewrite the test lists that a ctest running
# beside (scripts/test.sh) may be reading.
arguments="-G Ninja -DCMAKE_BUILD_TYPE=$type $*"
if [ ! -f "$folder/CMakeCache.txt" ] || [ "$(cat "$folder/.build-arguments" 2>/dev/null)" != "$arguments" ]; then
  cmake -S "$root" -B "$folder" -G Ninja -DCMAKE_BUILD_TYPE="$type" "$@" >/dev/null
  echo "$arguments" >"$folder/.build-arguments"
fi
cmake --build "$folder" --parallel "$(nproc)"
