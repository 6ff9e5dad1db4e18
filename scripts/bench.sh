#!/usr/bin/env bash
# Builds in Release and runs every benchmark program; each prints `name: value` lines.
#   scripts/bench.sh            the Linux build's
#   scripts/bench.sh --windows  the Windows build's bench_upload under Wine (in build-windows/bench): its
#                               upload against Linux's nc, and its memory
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
case ${1-} in
  --windows) windows=1 ;;
  "") windows=0 ;;
  *) echo "usage: $0 [--windows]" >&2; exit 2 ;;
esac
"$root/scripts/setup.sh"
export QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen}

if [ $windows = 1 ]; then
  prefixes=$("$root/scripts/windows-deps.sh")
  gtest=$(sed -n 1p <<<"$prefixes")
  qt=$(sed -n 2p <<<"$prefixes")
  build=${VARNEL_WINDOWS_DIR:-$root/build-windows}/bench
  "$root/scripts/build.sh" "$build" Release -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
    -DCMAKE_PREFIX_PATH="$qt;$gtest" -DVARNEL_TESTS=OFF -DVARNEL_BENCH=ON >/dev/null
  # Its Wine prefix goes at the end.
  trap '"$root/scripts/wine.sh" --prefixes="$build/wine" --remove' EXIT
  echo "== bench_upload (Windows, under Wine)"
  "$build/bench/run/bench_upload"
  exit
fi

# The folder is scripts/test.sh's Release build, configured alike (tests included) so that neither undoes
# the other's work; only the benchmark programs are built here.
cmake -S "$root" -B "$root/build-release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVARNEL_TESTS=ON \
  -DVARNEL_BENCH=ON >/dev/null
cmake --build "$root/build-release" --parallel "$(nproc)" --target benchmarks
status=0
for program in "$root"/build-release/bench/bench_*; do
  [ -f "$program" ] && [ -x "$program" ] || continue  # not the autogen folders
  echo "== $(basename "$program")"
  "$program" || status=1
done
exit $status
