#!/usr/bin/env bash
# A rollout killed at every step of a unit's way, and resumed from its journal each time until it ends:
# 60 simulated units on loopback addresses, which restart into the new version after their upload, and
# varnel killed in turn by SIGKILL, SIGTERM and SIGINT while a unit reads its details, waits for the answer
# to DWN:, takes the stream, waits for its final answer, and waits for its restart. Each kill is aimed at
# one of these steps, and what the journal and the transcript show at the kill says it was hit. Then the
# same command runs to its end. Afterwards every unit holds the whole file and was verified; no unit that
# a journal recorded as having taken the file (acknowledged, or ok) got DWN: again; a unit killed while
# waiting for its restart is verified by the next run and says so; "updated again" is said only where DWN:
# went out again; every journal line parses but a torn last one.
# Usage: crash.sh <varnel program> <simulated unit program>
set -uo pipefail
varnel=$1
simulator=$2
[ -x "$varnel" ] && [ -x "$simulator" ] || { echo "usage: $0 <varnel> <varnel-sim>"; exit 2; }
command -v python3 >/dev/null || { echo "crash test skipped: needs python3"; exit 77; }

# A subnet of the loopback range of this run's own, so that runs side by side do not meet.
net="127.$((RANDOM % 200 + 20)).$((RANDOM % 250 + 1))"
work=$(mktemp -d)
sims=()
cleanup() {
  local pid
  for pid in "${sims[@]}"; do kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null; done
  [ -n "${KEEP_WORK:-}" ] && echo "kept $work" || rm -rf "$work"
}
trap cleanup EXIT INT TERM

source "$(dirname "$0")/checks.sh"

# 2,000 lines of 33 bytes.
for i in $(seq 1 2000); do printf 'line %05d of the firmware file.\n' "$i"; done >"$work/fw.txt"
sed 's/$/\r/' "$work/fw.txt" >"$work/expected.bin"
# Two kinds of unit, 30 each, named by their addresses (they answer no discovery, so no other test's
# query hears them), both gone for 2 s after an upload and back on 2.11:
#  slow: answers DWN: a second late and takes the file at 40 KB/s (2 s), then answers at once;
#  fast: takes the file at 400 KB/s (0.2 s), then answers only after 2 s of quiet.
start_units() {  # start_units KIND FIRST OPTION...
  local kind=$1 first=$2 i addresses=()
  shift 2
  for i in $(seq "$first" $((first + 29))); do addresses+=("$net.$i"); done
  "$simulator" $(printf -- '--address %s ' "${addresses[@]}") --no-discovery --firmware-version 2.10 \
    --firmware-version-after-upload 2.11 --restart-seconds 2 --store "$work/store-$kind" "$@" \
    >"$work/sim-$kind.log" 2>&1 &
  sims+=($!)
  printf '%s\n' "${addresses[@]}" >"$work/$kind.addresses"
}
start_units slow 2 --late DWN: --read-rate 40000 --quiet-ms 300
start_units fast 32 --read-rate 400000 --quiet-ms 2000
for kind in slow fast; do
  for _ in $(seq 100); do [ "$(grep -c listening "$work/sim-$kind.log")" -eq 30 ] && break; sleep 0.1; done
done

started=$SECONDS
python3 - "$varnel" "$work" <<'PY'
import json, os, re, signal, subprocess, sys, time

varnel, work = sys.argv[1], sys.argv[2]
slow = open(os.path.join(work, "slow.addresses")).read().split()
fast = open(os.path.join(work, "fast.addresses")).read().split()
addresses = slow + fast
journal = os.path.join(work, "journal")
VERIFIED_LATER = "took the file in an earlier run, cut off before its restart was verified"
REDONE = "updated again from its first line: an earlier run had begun its upload"


def sim_lines():
    lines = []
    for kind in ("slow", "fast"):
        lines += open(os.path.join(work, "sim-%s.log" % kind)).read().splitlines()
    return lines


def uploads_begun():
    """How many uploads each unit has begun so far, by its own log."""
    count = {}
    for line in sim_lines():
        match = re.match(r"varnel-sim: (\S+) upload begins on connection", line)
        if match:
            count[match.group(1)] = count.get(match.group(1), 0) + 1
    return count


def journal_events():
    """The journal's whole lines as (time, address, event, entry); a torn last line is left out."""
    if not os.path.exists(journal):
        return []
    raw = open(journal, "rb").read().split(b"\n")
    events = []
    for number, line in enumerate(raw[:-1], 1):
        try:
            entry = json.loads(line)
        except ValueError:
            sys.exit("journal line %d does not parse: %r" % (number, line[:80]))
        events.append((entry["time"], entry.get("address"), entry["event"], entry))
    return events


def this_run(events):
    """The events since the last run line."""
    last = max((i for i, e in enumerate(events) if e[2] == "run"), default=-1)
    return events[last + 1:]


class Transcript:
    """The units that were sent DWN: in the run, read from its --verbose transcript as it grows."""

    def __init__(self, path):
        self.path, self.offset, self.dwn = path, 0, set()

    def update(self):
        with open(self.path, "rb") as text:
            text.seek(self.offset)
            chunk = text.read()
        whole = chunk[: chunk.rfind(b"\n") + 1]
        self.offset += len(whole)
        for line in whole.decode(errors="replace").splitlines():
            match = re.match(r"\s*[0-9.]+ (\S+) > DWN:\\r\\n$", line)
            if match:
                self.dwn.add(match.group(1))
        return self.dwn


def phases(events, dwn, now):
    """Where each unit of the run stood at `now`, by the journal and the transcript."""
    state = {}
    for when, address, event, _ in this_run(events):
        if address is None:
            continue
        unit = state.setdefault(address, {})
        unit[event] = when
    found = {}
    for address, unit in state.items():
        if any(end in unit for end in ("ok", "failed", "skipped", "not-started")):
            continue
        if "acknowledged" in unit:
            found.setdefault("verify", address)
        elif "download-accepted" in unit:
            since = now - unit["download-accepted"]
            if address in slow and since < 1.2:
                found.setdefault("stream", address)
            if address in fast and since > 0.8:
                found.setdefault("final-answer", address)
        elif address in dwn:
            found.setdefault("dwn-answer", address)
        elif "started" in unit:
            found.setdefault("details", address)
    return found


def start(number, report=None):
    # A unit may still be busy with a killed run's lines when the next run asks: Linux resets the killed
    # run's connections at once, but under Wine the bytes it had taken keep reaching the unit (a slow one
    # takes the whole file in about 2.5 s). Five attempts span 7.5 s.
    options = ["--verbose", "upload", "--json", "--parallel", "12", "--expect-version", "2.11",
               "--verify-timeout", "60", "--retries", "4", "--journal", journal]
    if report:
        options += ["--report", report]
    out = open(os.path.join(work, "out.%d.jsonl" % number), "w")
    err_path = os.path.join(work, "err.%d.log" % number)
    err = open(err_path, "w")
    process = subprocess.Popen([varnel] + options + [os.path.join(work, "fw.txt")] + addresses,
                               stdout=out, stderr=err)
    return process, Transcript(err_path)


failures = []
def check(what, ok):
    print(("ok: " if ok else "FAILED: ") + what)
    if not ok:
        failures.append(what)


signals = [signal.SIGKILL, signal.SIGTERM, signal.SIGINT]
# Each step once, by whichever signal comes in turn; the wait for the restart by each of the three, since
# only SIGKILL leaves no end line in the journal.
plan = [("details", None), ("dwn-answer", None), ("stream", None), ("final-answer", None),
        ("verify", signal.SIGKILL), ("verify", signal.SIGTERM), ("verify", signal.SIGINT)]
hit = {}
runs = []  # (number, uploads begun before, units that had taken the file before, units killed verifying)
number = 0


def aimed(target, sent):
    return target if sent is None else "%s by %s" % (target, sent.name)


for target, chosen in plan:
    for attempt in range(4):
        if aimed(target, chosen) in hit:
            break
        number += 1
        sent = chosen or signals[(number - 1) % len(signals)]
        before = uploads_begun()
        took = {a for _, a, e, _ in journal_events() if e in ("acknowledged", "ok") and a}
        process, transcript = start(number)
        deadline = time.time() + 60
        killed, seen = False, {}
        while time.time() < deadline and process.poll() is None:
            seen = phases(journal_events(), transcript.update(), time.time())
            if target in seen:
                killed = True
                process.send_signal(sent)
                break
            time.sleep(0.01)
        process.wait()
        if not killed:
            seen = {}
        # What stood at the signal: a SIGTERM or SIGINT has each unit end in order after it.
        for phase in seen:
            hit.setdefault(phase, number)
            hit.setdefault(aimed(phase, sent), number)
        print("run %d: %s at %s (aimed at %s)" % (number, sent.name, ", ".join(sorted(seen)) or "nothing",
                                                 target))
        runs.append((number, before, took, {seen["verify"]} if "verify" in seen else set()))

for target, chosen in plan:
    check("a kill hit a unit at its %s" % aimed(target, chosen), aimed(target, chosen) in hit)

# The same command, run to its end.
number += 1
before = uploads_begun()
took = {a for _, a, e, _ in journal_events() if e in ("acknowledged", "ok") and a}
report = os.path.join(work, "report.json")
process, _ = start(number, report)
check("the last run ends well", process.wait(timeout=240) == 0)
runs.append((number, before, took, set()))

after = uploads_begun()
ends = [before for _, before, _, _ in runs[1:]] + [after]
verified_later = set()
for (run, before, took, killed_verifying), end in zip(runs, ends):
    again = sorted(a for a in took if end.get(a, 0) > before.get(a, 0))
    check("run %d sent no DWN: to a unit that had taken the file before it (%d had)" % (run, len(took)),
          not again)
    results = [json.loads(line) for line in open(os.path.join(work, "out.%d.jsonl" % run)) if line.strip()]
    for result in results:
        if result.get("note") == REDONE:
            check("run %d: %s, updated again, was sent DWN: again" % (run, result["address"]),
                  end.get(result["address"], 0) > before.get(result["address"], 0))
        if result.get("note") == VERIFIED_LATER:
            verified_later.add(result["address"])
for run, _, _, killed_verifying in runs:
    for address in killed_verifying:
        check("run %d's unit waiting for its restart (%s) was verified after, saying so" % (run, address),
              address in verified_later)

units = json.load(open(report))["units"]
check("the report names every unit", sorted(u["address"] for u in units) == sorted(addresses))
check("the report has every unit ok, verified on 2.11, its firmware touched",
      all(u["result"] == "ok" and u.get("version_after") == "2.11" and u["firmware_touched"] for u in units))
journal_events()  # every whole line parses
print("crash test: %d kills, then a last run" % (number - 1))
sys.exit(1 if failures else 0)
PY
status=$?
check "the kills and the resumed runs told the truth" [ "$status" -eq 0 ]
whole=0
for kind in slow fast; do
  for i in $(seq 1 30); do
    file="$work/store-$kind"
    [ "$i" -gt 1 ] && file="$work/store-$kind.$i"
    cmp -s "$work/expected.bin" "$file" && whole=$((whole + 1))
  done
done
check "every unit stored the whole file" [ "$whole" -eq 60 ]
# Every upload ended, and a unit drops the lines of one cut off: none is left half written beside its copy.
check "no unit holds part of an upload" [ -z "$(find "$work" -name 'store*.part')" ]
echo "crash test took $((SECONDS - started)) s"
checks_passed || { tail -n 20 "$(ls -t "$work"/err.*.log | head -n 1)"; exit 1; }
