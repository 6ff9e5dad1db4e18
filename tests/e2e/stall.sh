#!/usr/bin/env bash
# A unit that stops taking an upload midway, and a run stopped with Ctrl+C mid-stream, across a network of
# namespaces (scripts/lab.sh). The stall fails its unit at the stall limit, naming a line the unit's side
# took, never one still on its way; Ctrl+C ends the run at once with 130 and resets the unit's connection.
# Usage: stall.sh <varnel program> <varnel-sim program>
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../../scripts/lab.sh"
source "$here/checks.sh"
varnel=$1
simulator=$2

command -v python3 >/dev/null || { echo "stall end-to-end test skipped: needs python3"; exit 77; }
reason=$(lab_unavailable)
if [ -n "$reason" ]; then
  echo "stall end-to-end test skipped: $reason (CI runs it as root)"
  exit 77
fi

prefix="varnel-stall-$$"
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

# 40,000 lines of 33 bytes: far more than the connection holds.
for i in $(seq 1 40000); do printf 'line %05d of the firmware file.\n' "$i"; done >"$work/fw.txt"
# Unit A takes 1,000 lines, then nothing for ten minutes; unit B takes 20 KB/s, a minute for the file.
# Both have an embedded unit's receive buffer.
receive_buffer=4096
ip netns exec "$prefix-u1" "$simulator" --address "${LAB_UNIT_ADDRESSES[0]}" --receive-buffer $receive_buffer \
  --pause-after-lines 1000 --pause-seconds 600 >"$work/sim1.log" 2>&1 &
pids+=($!)
ip netns exec "$prefix-u2" "$simulator" --address "${LAB_UNIT_ADDRESSES[1]}" --read-rate 20000 \
  --receive-buffer $receive_buffer >"$work/sim2.log" 2>&1 &
pids+=($!)
lab_units_listening "$work"/sim{1,2}.log || exit 1
on_host() { ip netns exec "$prefix-host" "$varnel" "$@"; }

started=$SECONDS
on_host upload --json --verbose --stall-timeout 3 "$work/fw.txt" "${LAB_UNIT_ADDRESSES[0]}" >"$work/stall.json" \
  2>"$work/stall.err"
status=$?
took=$((SECONDS - started))
check "a unit that stops taking fails the run (exit 1)" [ $status -eq 1 ]
check "at its stall limit" grep -q '"error":"[0-9.]*: unit took nothing for 3 s after line' "$work/stall.json"
check "within a few seconds of it ($took s)" [ $took -ge 3 -a $took -lt 20 ]
# The unit took 1,000 lines; its side holds at most its receive buffer (which Linux doubles) beyond them.
# Where the system counts what the unit's side acknowledged (varnel --verbose says "exact"), the line is
# at least the 1,000th; where varnel has only a bound, or nothing (Wine), it is no later than the last
# the unit's side can hold.
line=$(grep -o 'after line [0-9,]*' "$work/stall.json" | tr -dc '0-9')
least=0
grep -q '^varnel: what a unit has taken is exact' "$work/stall.err" && least=1000
check "the line it names, ${line:-none}, is one the unit's side took (from $least)" \
  [ "${line:--1}" -ge $least -a "${line:--1}" -le $((1000 + 2 * receive_buffer / 33)) ]

# Ctrl+C with the stream under way. A program started in the background, or by a parent that ignores
# SIGINT, starts ignoring it: this one takes it as in a terminal.
python3 -c 'import os, signal, sys; signal.signal(signal.SIGINT, signal.SIG_DFL); os.execvp(sys.argv[1], sys.argv[1:])' \
  ip netns exec "$prefix-host" "$varnel" upload --json "$work/fw.txt" "${LAB_UNIT_ADDRESSES[1]}" \
  >"$work/interrupted.json" 2>"$work/interrupted.err" &
varnel_pid=$!
for _ in $(seq 100); do grep -q ' connection 1 ' "$work/sim2.log" && break; sleep 0.1; done
connected=$(date +%s.%N)
sleep 3
started=$SECONDS
kill -INT "$varnel_pid"
streamed=$(awk -v from="$connected" -v to="$(date +%s.%N)" 'BEGIN { print to - from }')
wait "$varnel_pid"
status=$?
check "Ctrl+C ends the run with 130" [ $status -eq 130 ]
check "at once ($((SECONDS - started)) s)" [ $((SECONDS - started)) -le 5 ]
check "reporting where it stopped" grep -q '"error":"[0-9.]*: interrupted after line [0-9,]* of 40,000"' \
  "$work/interrupted.json"
# At 20 KB/s since it connected, and its receive buffer.
line=$(grep -o 'interrupted after line [0-9,]*' "$work/interrupted.json" | tr -dc '0-9')
most=$(awk -v s="$streamed" -v b=$receive_buffer 'BEGIN { printf "%d", (s * 20000 + 2 * b) / 33 }')
check "a line the unit's side took, ${line:-none} of at most $most" [ "${line:-0}" -le "$most" ]
for _ in $(seq 50); do grep -q 'connection 1 was reset' "$work/sim2.log" && break; sleep 0.1; done
check "the unit's connection is reset, not closed" grep -q 'connection 1 was reset' "$work/sim2.log"

checks_passed || {
  for f in stall.json stall.err interrupted.json interrupted.err sim1.log sim2.log; do echo "--- $f"; cat "$work/$f"; done
  exit 1
}
