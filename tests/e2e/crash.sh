#!/usr/bin/env bash
# A rollout killed outright, again and again, and resumed from its journal each time until it ends: 60
# simulated units on loopback addresses, varnel SIGKILLed at random moments of the run (several times, each
# at a moment of its own), then run to its end with the same journal. Afterwards every unit holds the
# whole file, no unit the journal recorded as ok was contacted again, and every journal line parses but a
# torn last one.
# Usage: crash.sh <varnel program> <simulated unit program>
set -uo pipefail
varnel=$1
simulator=$2
[ -x "$varnel" ] && [ -x "$simulator" ] || { echo "usage: $0 <varnel> <varnel-sim>"; exit 2; }
command -v python3 >/dev/null || { echo "crash test skipped: needs python3"; exit 77; }

units=60
kills=4
# A subnet of the loopback range of this run's own, so that runs side by side do not meet.
net="127.$((RANDOM % 200 + 20)).$((RANDOM % 250 + 1))"
work=$(mktemp -d)
sim_pid=
cleanup() {
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
  [ -n "${KEEP_WORK:-}" ] && echo "kept $work" || rm -rf "$work"
}
trap cleanup EXIT INT TERM

source "$(dirname "$0")/checks.sh"

# 2,000 lines of 33 bytes; each unit takes them at 40 KB/s, under 2 s a unit after its details.
for i in $(seq 1 2000); do printf 'line %05d of the firmware file.\n' "$i"; done >"$work/fw.txt"
sed 's/$/\r/' "$work/fw.txt" >"$work/expected.bin"
addresses=()
for i in $(seq 1 $units); do addresses+=("$net.$((i + 1))"); done
# Named by their addresses, the units answer no discovery: no other test's query hears them.
"$simulator" $(printf -- '--address %s ' "${addresses[@]}") --no-discovery --quiet-ms 300 --read-rate 40000 \
  --store "$work/store" >"$work/sim.log" 2>&1 &
sim_pid=$!
for _ in $(seq 50); do [ "$(grep -c listening "$work/sim.log")" -eq $units ] && break; sleep 0.1; done

# connections: each contacted unit's count of connections so far, "ADDRESS COUNT" per line
connections() { awk '$3 == "connection" { n[$2]++ } END { for (a in n) print a, n[a] }' "$work/sim.log"; }
# contacted_again: of the units done before a run ($journal_ok), those with more connections after it
contacted_again() {
  local a
  for a in $journal_ok; do
    [ "$(grep "^$a " "$work/before")" = "$(grep "^$a " "$work/after")" ] || echo "$a"
  done
}
# journal_check: every line of the journal parses but a torn last one; prints the addresses it records ok
journal_check() {
  python3 - "$work/journal" <<'PY'
import json, sys
lines = open(sys.argv[1], "rb").read().split(b"\n")
whole, last = lines[:-1], lines[-1]
done = set()
for number, line in enumerate(whole, 1):
    try:
        entry = json.loads(line)
    except ValueError:
        # Only the last line may be torn, and a whole line ends with its line end.
        if number == len(whole) and not last:
            continue
        sys.exit("line %d does not parse: %r" % (number, line[:80]))
    if entry.get("event") in ("ok", "skipped"):
        done.add(entry["address"])
for address in sorted(done):
    print(address)
PY
}

run() {  # run: varnel upload with the journal, in the background; its pid in $varnel_pid
  "$varnel" upload --parallel 12 --journal "$work/journal" --json "$work/fw.txt" "${addresses[@]}" \
    >>"$work/out.jsonl" 2>>"$work/err.log" &
  varnel_pid=$!
}

started=$SECONDS
for k in $(seq 1 $kills); do
  # Each kill at a moment of its own: the first among the details queries of the first units, the later
  # ones further into the run, among streams and answers.
  moment=$(awk -v seed="$RANDOM" -v k="$k" 'BEGIN { srand(seed); printf "%.2f", (k - 1) * 1.5 + 0.3 + rand() * 2.5 }')
  connections >"$work/before"
  journal_ok=$( [ -e "$work/journal" ] && journal_check)
  run
  sleep "$moment"
  kill -KILL "$varnel_pid" 2>/dev/null
  wait "$varnel_pid" 2>/dev/null
  echo "run $k: killed after $moment s"
  check "run $k: the journal parses, a torn last line aside" journal_check >/dev/null
  # Units the journal had as ok before this run were not contacted by it.
  connections >"$work/after"
  again=$(contacted_again)
  check "run $k contacted no unit done before it ($(echo "$journal_ok" | grep -c .) done)" [ -z "$again" ]
done

connections >"$work/before"
journal_ok=$(journal_check)
echo "before the last run: $(echo "$journal_ok" | grep -c .) of $units units done"
run
wait "$varnel_pid"
status=$?
check "the resumed run ends well" [ "$status" -eq 0 ]
connections >"$work/after"
again=$(contacted_again)
check "the last run contacted no unit done before it" [ -z "$again" ]
check "the whole journal parses" journal_check >/dev/null
check "the journal records every unit done" [ "$(journal_check | grep -c .)" -eq $units ]
whole=0
for i in $(seq 1 $units); do
  file="$work/store"
  [ "$i" -gt 1 ] && file="$work/store.$i"
  cmp -s "$work/expected.bin" "$file" && whole=$((whole + 1))
done
check "every unit stored the whole file" [ "$whole" -eq $units ]
# Every upload ended, and a unit drops the lines of one cut off: none is left half written beside its copy.
check "no unit holds part of an upload" [ -z "$(find "$work" -name 'store*.part')" ]
echo "crash test: $kills kills and a last run in $((SECONDS - started)) s; $(grep -c '"result":"ok"' "$work/out.jsonl") updates reported ok"
checks_passed || { tail -n 20 "$work/err.log"; exit 1; }
