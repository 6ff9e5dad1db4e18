#!/usr/bin/env bash
# The Windows build's checks under Wine, as scripts/test.sh runs them: builds it with its tests and
# packages (scripts/windows.sh --tests), runs its suites and end-to-end tests against the simulated units
# of the Linux build, then checks the MSI. Every Wine prefix it made goes at the end.
# Usage: tests/windows/run.sh LINUX-BUILD
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
linux=${1:?usage: $0 LINUX-BUILD}
out=${VARNEL_WINDOWS_DIR:-$root/build-windows}
build="$out/build"
trap '"$root/scripts/wine.sh" --prefixes="$build/wine" --remove' EXIT

packages=$(VARNEL_LINUX_SIM="$linux/sim/varnel-sim" "$root/scripts/windows.sh" --tests) || exit 1
echo "$packages"
zip=$(sed -n 's/^windows: \(.*\.zip\)$/\1/p' <<<"$packages")
msi=$(sed -n 's/^windows: \(.*\.msi\)$/\1/p' <<<"$packages")

# One Wine server for all the tests that run in this namespace, kept from the first to the last: on its
# own it would end a few seconds after each lull and start again.
# (Its own output, a list of what it still held when it is ended, is of no use here.)
WINEPREFIX=$("$root/scripts/wine.sh" --prefixes="$build/wine" --prefix) /usr/lib/wine/wineserver --persistent \
  >/dev/null 2>&1
# Its services started before the first test, whose listing of cases has half a minute.
"$root/scripts/wine.sh" --prefixes="$build/wine" cmd /c exit </dev/null >/dev/null 2>&1
# And its desktop, held until the end: thirty programs that each started it at once sometimes hung.
coproc holder { "$root/scripts/wine.sh" --prefixes="$build/wine" "$build/desktop_holder.exe" 2>&1; }
ready=
read -r -t 120 -u "${holder[0]}" ready
if [ "${ready%$'\r'}" != holding ]; then
  echo "tests/windows/run.sh: Wine's desktop could not be started${ready:+: $ready}" >&2
  exit 1
fi

# Inside a terminal: a Windows program sends Ctrl+C to another only from a console of its own, which Wine
# gives it only where a terminal is.
status=0
# Plain lines from it, as from a pipe: no colours, no carriage returns.
# A test that fails runs once more, and fails the stage only if it fails again: now and then (twice in a
# dozen stages) a program among the first thirty that Wine starts at once ends within 20 ms, before its
# first line, with nothing on either stream. Both attempts stand in the log.
(cd "$build" && script -qec "TERM=dumb ctest --output-on-failure --repeat until-pass:2 --parallel $((2 * $(nproc))) --timeout 300" /dev/null |
  tr -d '\r') || status=1
echo "== the MSI"
"$root/tests/windows/msi.sh" "$msi" "$zip"
case $? in 0 | 77) ;; *) status=1 ;; esac
exit $status
