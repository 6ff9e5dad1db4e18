#!/usr/bin/env bash
# A unit that comes back from its restart on another address, end to end: a simulated unit in a network
# namespace of its own behind a veth (scripts/lab.sh), varnel upload --expect-version on the lab's host.
# While the unit is away after its upload, the test moves its address to another one on the same network;
# varnel must find it there by discovery and report it verified at the new address. Nothing touches the
# machine's own interfaces, and the namespaces (with their veths) are gone afterwards.
# Usage: moved.sh <varnel program> <simulated unit program>
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../../scripts/lab.sh"
source "$here/checks.sh"
varnel=$1
simulator=$2

reason=$(lab_unavailable)
[ -z "$reason" ] || { echo "moved-unit test skipped: $reason (CI runs it as root)"; exit 77; }

prefix="vmv-$$"
work=$(mktemp -d)
sim_pid=
cleanup() {
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
  lab_down "$prefix"
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

lab_up "$prefix" || exit 1
old=${LAB_UNIT_ADDRESSES[0]}
new=$LAB_NET.21
# Listening on every address of its namespace, the unit answers wherever its address goes, as a unit
# that takes a new lease does.
ip netns exec "$prefix-u1" "$simulator" --address 0.0.0.0 --mac 0050C2000001 --firmware-version 2.10 \
  --firmware-version-after-upload 2.11 --restart-seconds 2 >"$work/sim.log" 2>&1 &
sim_pid=$!
lab_units_listening "$work/sim.log" || exit 1
printf 'one\ntwo\nthree\n' >"$work/fw.txt"

# While the unit is away, its address moves.
(
  for _ in $(seq 100); do grep -q restarting "$work/sim.log" && break; sleep 0.05; done
  ip -n "$prefix-u1" addr del "$old/24" dev eth0
  ip -n "$prefix-u1" addr add "$new/24" dev eth0
) &
mover=$!
started=$SECONDS
ip netns exec "$prefix-host" "$varnel" upload --json --timeout 1 --expect-version 2.11 --verify-timeout 20 \
  --report "$work/report.json" "$work/fw.txt" "$old" >"$work/upload.json" 2>"$work/upload.log"
status=$?
wait "$mover"
field() { python3 -c 'import json,sys; print(json.loads(open(sys.argv[1]).readline()).get(sys.argv[2]))' "$work/upload.json" "$1"; }

check "varnel exits 0" [ "$status" -eq 0 ]
check "the unit is ok" [ "$(field result)" = ok ]
check "it was verified at its new address" [ "$(field address_after)" = "$new" ]
check "on the version expected" [ "$(field version_after)" = 2.11 ]
check "the report names the new address too" [ "$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["units"][0]["address_after"])' "$work/report.json")" = "$new" ]
check "so does the progress on standard error" grep -q "verified .* after the final ACK, at $new)" "$work/upload.log"
check "the unit's address did move" grep -q restarting "$work/sim.log"
echo "moved_unit_seconds: $((SECONDS - started))"
checks_passed || { echo "--- varnel"; cat "$work/upload.json" "$work/upload.log"; echo "--- unit"; cat "$work/sim.log"; }

kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
sim_pid=
lab_down "$prefix"
check "the lab's namespaces are gone" eval '! ip netns list | grep -q "^$prefix-"'
check "no veth of the lab is left in this namespace" eval '! ip -o link show type veth | grep -q "v${prefix: -6}"'
checks_passed
