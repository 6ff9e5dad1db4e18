#!/usr/bin/env bash
# End-to-end run across real network devices: three simulated units (the third running its boot loader)
# and the utility's window logic, each in a network namespace of its own, joined by a bridge
# (scripts/lab.sh). Nothing touches the machine's own interfaces.
# Usage: run.sh <end-to-end test program> <varnel-sim program> [<varnel program>]
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../../scripts/lab.sh"
program=$1
simulator=$2
varnel=${3:-}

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

# varnel on the same network: discover (normal and boot), read the units found, update them from a pipe.
check() {  # check <what> <expected> <actual>
  if [ "$2" != "$3" ]; then
    echo "varnel $1: expected"; printf '%s\n' "$2"; echo "got"; printf '%s\n' "$3"
    status=1
  fi
}
if [ -n "$varnel" ] && [ $status -eq 0 ]; then
  on_host() { ip netns exec "$prefix-host" "$varnel" "$@"; }
  tab=$'\t'
  check "discover" "${LAB_UNIT_ADDRESSES[0]}${tab}${names[0]}${tab}LAN0${tab}eth0
${LAB_UNIT_ADDRESSES[1]}${tab}${names[1]}${tab}LAN0${tab}eth0" "$(on_host discover --wait 1 | sort)"
  # The interface by its name and by its network, forms that stay when the host gains an interface.
  check "discover --boot" "${LAB_UNIT_ADDRESSES[2]}${tab}${tab}LAN0${tab}eth0" "$(on_host discover --boot --on eth0 --wait 1)"
  check "discover | info -" "${LAB_UNIT_ADDRESSES[0]}${tab}ok${tab}VX-200${tab}SN-1
${LAB_UNIT_ADDRESSES[1]}${tab}ok${tab}VX-200${tab}SN-2" \
    "$(on_host discover --on "${LAB_UNIT_ADDRESSES[0]}/24" --wait 1 | on_host info - | cut -f1-4 | sort)"
  # Sound Intel HEX records (upload checks them first): the checksum makes each record's bytes add up to
  # zero; the data bytes 00 to 0F add up to 0x78.
  for i in $(seq 0 999); do
    a=$((i * 16 % 65536))
    printf ':10%04X00000102030405060708090A0B0C0D0E0F%02X\n' $a $(((0x100 - ((0x10 + (a >> 8) + (a & 0xFF) + 0x78) & 0xFF)) & 0xFF))
  done >"$work/fw.hex"
  echo ":00000001FF" >>"$work/fw.hex"
  on_host discover --wait 1 | on_host upload --json "$work/fw.hex" - >"$work/upload.json" 2>"$work/upload.log"
  check "upload exit code" 0 $?
  check "upload results" 2 "$(grep -c '"result":"ok"' "$work/upload.json")"
  sed 's/$/\r/' "$work/fw.hex" >"$work/expected.bin"
  for i in 1 2; do cmp -s "$work/expected.bin" "$work/unit$i.bin" || { echo "varnel upload: unit$i.bin differs"; status=1; }; done
  [ $status -eq 0 ] && echo "varnel: discover, info and upload passed in the lab"
fi
[ $status -eq 0 ] || { echo "--- unit logs"; cat "$work"/sim*.log; }
exit $status
