#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test; checks the installed tree; builds the whole tree
# once more in Release; then the same suite under the sanitizers, each fuzz target for about a minute, and
# clang-tidy. Ends with a summary of every stage.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
"$root/scripts/build.sh" "$root/build"

summary=()
status=0
# stage NAME COMMAND...: runs one stage, keeping its result and time for the summary.
stage() {
  local name=$1 start=$SECONDS log result detail
  shift
  log=$(mktemp)
  echo "== $name"
  if "$@" 2>&1 | tee "$log"; then result=passed; else result=FAILED status=1; fi
  # ctest's and the fuzz script's own one-line verdicts, when the stage printed one.
  detail=$(grep -E '^[0-9]+% tests passed|^fuzz_crashes:' "$log" | tail -n 1 || true)
  count_tests "$log"
  rm -f "$log"
  summary+=("$(printf '%-16s %-7s %5ds  %s' "$name" "$result" $((SECONDS - start)) "$detail")")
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

ctest_in() { (cd "$1" && ctest --output-on-failure --parallel "$(nproc)" --timeout 300); }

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

stage tests ctest_in "$root/build"
stage install install_check "$root/build"
# Every build type must build with the tests: optimisers warn where the default build does not. Release
# is the one packagers and benchmarks use (its folder is scripts/bench.sh's).
stage release-build "$root/scripts/build.sh" "$root/build-release" Release -DVARNEL_TESTS=ON -DVARNEL_BENCH=ON
stage sanitizers "$root/scripts/sanitize.sh" "$root/build-asan"
stage fuzz "$root/scripts/fuzz.sh" 60 "$root/build-asan"
stage clang-tidy "$root/scripts/tidy.sh" "$root/build-asan"

echo "== summary"
printf '%s\n' "${summary[@]}"
reason=$(source "$root/scripts/lab.sh" && lab_unavailable)
[ -z "$reason" ] || echo "end-to-end tests in network namespaces skipped: $reason"
echo "tests: $passed passed, $failed failed, $skipped skipped"
exit $status
