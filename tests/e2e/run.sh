#!/usr/bin/env bash
# End-to-end run across real network devices: three simulated units (the third running its boot loader)
# and the utility's window logic, each in a network namespace of its own, joined by a bridge
# (scripts/lab.sh). Nothing touches the machine's own interfaces.
# Usage: run.sh <end-to-end test program> <unit-sim program>
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../../scripts/lab.sh"
program=$1
simulator=$2

reason=$(lab_unavailable)
if [ -n "$reason" ]; then
  echo "end-to-end tests skipped: $reason (CI runs them as root)"
  exit 77
fi

prefix="varnel-e2e-$$"
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  wait 2>/dev/null
  lab_down "$prefix"
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

lab_up "$prefix" || exit 1
names=("Unit A" "Unit B" "Unit C")
modes=("" "" "--boot-loader")
for i in 0 1 2; do
  ip netns exec "$prefix-u$((i + 1))" "$simulator" --address "${LAB_UNIT_ADDRESSES[$i]}" --name "${names[$i]}" \
    --serial "SN-$((i + 1))" --store "$work/unit$((i + 1)).bin" ${modes[$i]} >"$work/sim$((i + 1)).log" 2>&1 &
  pids+=($!)
done
# The units are ready once they say they listen.
lab_units_listening "$work"/sim{1,2,3}.log

VARNEL_E2E_UNITS="${LAB_UNIT_ADDRESSES[0]}=${names[0]},${LAB_UNIT_ADDRESSES[1]}=${names[1]}" \
VARNEL_E2E_BOOT_UNIT="${LAB_UNIT_ADDRESSES[2]}" \
VARNEL_E2E_STORE="$work" \
  ip netns exec "$prefix-host" "$program"
status=$?
[ $status -eq 0 ] || { echo "--- unit logs"; cat "$work"/sim*.log; }
exit $status
