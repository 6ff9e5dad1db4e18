#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test; checks the installed tree; then the same suite
# under the sanitizers, each fuzz target for about a minute, clang-tidy, and the Windows build's suites,
# end-to-end tests and MSI under Wine. Ends with a summary of every stage and its time.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
summary=()
# Set-up and the first build stop the script when they fail: nothing after them could run.
start=$SECONDS
"$root/scripts/setup.sh"
summary+=("$(printf '%-16s %-7s %5ds' setup passed $((SECONDS - start)))")
# One optimised build with debug information serves every later stage that needs GCC's: it runs the
# suite, and at Release's optimisation level (-O3) it shows the warnings only the optimiser finds, so no
# second whole-tree build in Release is needed. Tests and benchmarks are part of it.
start=$SECONDS
"$root/scripts/build.sh" "$root/build" RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O3 -g -DNDEBUG" \
  -DVARNEL_TESTS=ON -DVARNEL_BENCH=ON
summary+=("$(printf '%-16s %-7s %5ds' build passed $((SECONDS - start)))")

status=0
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
# stage NAME COMMAND...: runs one stage, its output shown as it comes, keeping its result and time for the
# summary.
stage() {
  local name=$1 start=$SECONDS result
  shift
  echo "== $name"
  if "$@" 2>&1 | tee "$logs/$name.log"; then result=passed; else result=FAILED; fi
  echo "$result $((SECONDS - start))" >"$logs/$name.result"
  summarise "$name"
}

# beside NAME COMMAND...: starts a stage that keeps the processors busy (a build, clang-tidy) at the
# lowest priority, beside the stages that mostly wait on sockets and timers; collect NAME waits for it and
# shows its output. The waiting stages keep the processors they ask for, so their timing is not disturbed,
# and the busy stage takes what they leave.
beside() {
  local name=$1
  shift
  (
    start=$SECONDS
    if nice -n 19 "$@" >"$logs/$name.log" 2>&1; then result=passed; else result=FAILED; fi
    echo "$result $((SECONDS - start))" >"$logs/$name.result"
  ) &
  echo $! >"$logs/$name.pid"
}
collect() {
  wait "$(cat "$logs/$1.pid")" || true
  echo "== $1 (ran beside the others)"
  cat "$logs/$1.log"
  summarise "$1"
}

# summarise NAME: adds a finished stage to the summary, with ctest's and the fuzz script's own one-line
# verdicts when the stage printed one.
summarise() {
  local name=$1 result seconds detail
  read -r result seconds <"$logs/$name.result"
  [ "$result" = passed ] || status=1
  detail=$(grep -E '^[0-9]+% tests passed|^fuzz_crashes:' "$logs/$name.log" | tail -n 1 || true)
  count_tests "$logs/$name.log"
  summary+=("$(printf '%-16s %-7s %5ds  %s' "$name" "$result" "$seconds" "$detail")")
}

# Adds up ctest's verdicts ("N% tests passed, F tests failed out of T") and its skipped tests.
passed=0 failed=0 skipped=0
count_tests() {
  local line total fails
  line=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests failed out of [0-9]+' "$1" | tail -n 1) || return 0
  fails=$(sed -E 's/.* ([0-9]+) tests failed.*/\1/' <<<"$line")
  total=$(sed -E 's/.*out of ([0-9]+).*/\1/' <<<"$line")
  local skips
  skips=$(grep -cE '\*\*\*Skipped|Not Run' "$1" || true)
  passed=$((passed + total - fails - skips)) failed=$((failed + fails)) skipped=$((skipped + skips))
}

# Twice as many at once as there are cores: the tests spend most of their time waiting on sockets and
# timers (their processor time is about a tenth of their run time).
ctest_in() { (cd "$1" && ctest --output-on-failure --parallel $((2 * $(nproc))) --timeout 300); }

# What `cmake --install` puts in place, installed into a scratch folder and checked as a desktop and
# Debian see it: the same checks the package gets (scripts/check-install.sh), lintian aside.
install_check() {
  local dest status
  dest=$(mktemp -d)
  DESTDIR="$dest" cmake --install "$1" --prefix /usr >/dev/null && "$root/scripts/check-install.sh" "$dest"
  status=$?
  rm -rf "$dest"
  return $status
}

# The clang build under the sanitizers compiles while the first suite runs, and so does the Windows build
# (Qt for Windows first, when the cache lacks it); clang-tidy reads the sources while the suite runs again
# under the sanitizers, and the fuzz targets after it. The Windows suites run under Wine at the end.
asan="$root/build-asan"
beside clang-build "$root/scripts/build.sh" "$asan" Debug -DCMAKE_CXX_COMPILER=clang++-14 -DVARNEL_FUZZ=ON \
  -DVARNEL_BENCH=ON
beside windows-build env VARNEL_LINUX_SIM="$root/build/sim/varnel-sim" "$root/scripts/windows.sh" --tests
stage tests ctest_in "$root/build"
stage install install_check "$root/build"
collect clang-build
beside clang-tidy "$root/scripts/tidy.sh" "$asan"
stage sanitizers "$root/scripts/sanitize.sh" "$asan"
stage fuzz "$root/scripts/fuzz.sh" 60 "$asan"
collect clang-tidy
collect windows-build
stage windows "$root/tests/windows/run.sh" "$root/build"

echo "== summary"
printf '%s\n' "${summary[@]}"
printf '%-16s %-7s %5ds\n' total "" "$SECONDS"
reason=$(source "$root/scripts/lab.sh" && lab_unavailable)
[ -z "$reason" ] || echo "end-to-end tests in network namespaces skipped: $reason"
echo "tests: $passed passed, $failed failed, $skipped skipped"
exit $status
