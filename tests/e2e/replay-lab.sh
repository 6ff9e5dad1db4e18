#!/usr/bin/env bash
# The replayed intake across real network devices: the host and the unit each in a network namespace of
# its own, joined by veth pairs and a bridge (scripts/lab.sh), and replay_intake_tests run between them.
# Nothing touches the machine's own interfaces.
# Usage: replay-lab.sh <replay_intake_tests program>
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../../scripts/lab.sh"
program=$1

reason=$(lab_unavailable)
if [ -n "$reason" ]; then
  echo "replay lab skipped: $reason (CI runs it as root)"
  exit 77
fi
prefix="varnel-rpl-$$"
trap 'lab_down "$prefix"' EXIT INT TERM
lab_up "$prefix" 10.77.9 || exit 1
VARNEL_LAB_HOST="$prefix-host" VARNEL_LAB_UNIT="$prefix-u1" VARNEL_LAB_ADDRESS=10.77.9.11 "$program"
