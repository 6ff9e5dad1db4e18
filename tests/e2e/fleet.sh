#!/usr/bin/env bash
# Rolling firmware update across three sites with the Ansible role in ansible/, end to end.
# Each site is a lab of network namespaces of its own (scripts/lab.sh): a bridge, the site's host and
# three simulated units, on its own network (site N: 10.77.N.0/24). Ansible on this machine reaches each
# site as a host: a local connection whose Python interpreter is a wrapper that runs python3 inside the
# site host's namespace, so every module (command, copy, stat) and every varnel it starts runs there,
# on the same file system. Nothing touches the machine's own interfaces.
# Usage: fleet.sh <varnel program> <simulated unit program>
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
source "$root/scripts/lab.sh"
varnel=$1
simulator=$2

skip() {
  echo "fleet end-to-end test skipped: $1"
  exit 77
}
reason=$(lab_unavailable)
[ -z "$reason" ] || skip "$reason (CI runs it as root)"
[ -x "$varnel" ] || skip "no varnel program at '$varnel'"
command -v ansible-playbook >/dev/null || skip "needs ansible-playbook (ansible-core; scripts/setup.sh installs it)"

sites=(1 2 3)
units=(1 2 3)
prefix="vfl-$$"
work=$(mktemp -d)
pids=()
started=$SECONDS

stop_units() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
  pids=()
}
cleanup() {
  stop_units
  for s in "${sites[@]}"; do lab_down "$prefix-s$s"; done
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

failures=0
check() {  # check DESCRIPTION COMMAND...: one assertion; the test fails at the end when any failed
  local what=$1
  shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; failures=$((failures + 1)); fi
}

for s in "${sites[@]}"; do lab_up "$prefix-s$s" "10.77.$s" || exit 1; done

# The firmware: Intel HEX records with correct checksums, as a release would ship it; and the same file
# with one data digit changed on line 200, as a damaged copy would have it.
python3 - "$work/fw.hex" "$work/broken.hex" <<'EOF'
import sys
def record(kind, address, data):
    body = bytes([len(data), address >> 8, address & 0xFF, kind]) + bytes(data)
    return ":" + (body + bytes([-sum(body) & 0xFF])).hex().upper()
lines = [record(4, 0, [0x08, 0x00])]
lines += [record(0, 16 * i, [(i * 7 + j) & 0xFF for j in range(16)]) for i in range(400)]
lines += [record(5, 0, [0x08, 0x00, 0x01, 0x31]), record(1, 0, [])]
open(sys.argv[1], "w", newline="").write("\n".join(lines) + "\n")
damaged = lines[199]
lines[199] = damaged[:20] + ("0" if damaged[20] != "0" else "1") + damaged[21:]
open(sys.argv[2], "w", newline="").write("\n".join(lines) + "\n")
EOF
# A unit stores each line followed by CR LF.
sed 's/$/\r/' "$work/fw.hex" >"$work/expected.bin"
sha() { sha256sum "$1" | cut -d' ' -f1; }

# One Python wrapper per site: modules run inside the site host's namespace.
cat >"$work/inventory.yml" <<EOF
varnel_sites:
  vars:
    ansible_connection: local
    varnel_program: $varnel
    varnel_firmware: $work/fw.hex
    varnel_firmware_sha256: $(sha "$work/fw.hex")
    varnel_version: "2.11"
    varnel_parallel: 4
    varnel_timeout: 5
    varnel_report_dir: $work/reports
  hosts:
EOF
for s in "${sites[@]}"; do
  printf '#!/bin/sh\nexec ip netns exec %s /usr/bin/python3 "$@"\n' "$prefix-s$s-host" >"$work/python-s$s"
  chmod +x "$work/python-s$s"
  cat >>"$work/inventory.yml" <<EOF
    site$s:
      ansible_python_interpreter: $work/python-s$s
      varnel_work_dir: $work/site$s-host
EOF
  # Site 2 finds its units by discovery on its host's interface; the others name them.
  if [ "$s" = 2 ]; then
    echo "      varnel_discover_on: [eth0]" >>"$work/inventory.yml"
  else
    echo "      varnel_units: [10.77.$s.11, 10.77.$s.12, 10.77.$s.13]" >>"$work/inventory.yml"
  fi
done

# start_units [SITE UNIT OPTION...]: fresh units on 2.10 that report 2.11 once updated; the unit named
# gets the extra options. Each logs one line per connection it accepts.
start_units() {
  stop_units
  rm -rf "$work/store" "$work/logs"
  mkdir -p "$work/store" "$work/logs"
  local s u extra
  for s in "${sites[@]}"; do
    for u in "${units[@]}"; do
      extra=()
      if [ $# -ge 3 ] && [ "$1" = "$s" ] && [ "$2" = "$u" ]; then extra=("${@:3}"); fi
      ip netns exec "$prefix-s$s-u$u" "$simulator" --address "10.77.$s.1$u" --name "Site $s unit $u" \
        --firmware-version 2.10 --firmware-version-after-upload 2.11 --store "$work/store/s$s-u$u.bin" "${extra[@]}" \
        >"$work/logs/s$s-u$u.log" 2>&1 &
      pids+=($!)
    done
  done
  for s in "${sites[@]}"; do
    for u in "${units[@]}"; do
      for _ in $(seq 100); do grep -q listening "$work/logs/s$s-u$u.log" 2>/dev/null && break; sleep 0.05; done
      grep -q listening "$work/logs/s$s-u$u.log" || { cat "$work/logs/s$s-u$u.log"; exit 1; }
    done
  done
}

export ANSIBLE_CONFIG="$work/ansible.cfg" ANSIBLE_LOCAL_TEMP="$work/ansible-local" \
  ANSIBLE_REMOTE_TEMP="$work/ansible-remote" ANSIBLE_NOCOLOR=1 ANSIBLE_RETRY_FILES_ENABLED=0 \
  ANSIBLE_PIPELINING=1 ANSIBLE_FORKS=5
: >"$ANSIBLE_CONFIG"

# rollout NAME [ansible-playbook argument...]: runs the example playbook against the three sites, two
# sites at a time, stopping at the first failed site unless told otherwise. Output in $work/NAME.log.
rollout() {
  local name=$1 t0=$SECONDS
  shift
  failures_before=$failures
  ansible-playbook -i "$work/inventory.yml" "$root/ansible/fleet.yml" -e varnel_serial=2 \
    -e varnel_max_fail_percentage=0 "$@" >"$work/$name.log" 2>&1
  status=$?
  echo "$name: ansible-playbook exit $status after $((SECONDS - t0)) s"
}
# recap HOST FIELD: a number from the play recap ("site1 : ok=9 changed=1 ..."); "none" if it did not run
recap() {
  local value
  value=$(sed -n "s/^$1 *:.* $2=\([0-9]*\).*/\1/p" "$work/$log.log" | tail -n 1)
  echo "${value:-none}"
}
stored_whole() { cmp -s "$work/expected.bin" "$work/store/s$1-u$2.bin"; }
untouched() { ! grep -q connection "$work/logs/s$1-u$2.log"; }
every_unit() {  # every_unit SITES PREDICATE: the predicate holds for each unit of each site named
  local s u
  for s in $1; do for u in "${units[@]}"; do "$2" "$s" "$u" || { echo "  (site $s unit $u)"; return 1; }; done; done
}
# report_results SITE: the units' results in the newest report fetched for that site, sorted
report_results() {
  python3 -c 'import json,sys; print(" ".join(sorted(u["address"]+"="+u["result"] for u in json.load(open(sys.argv[1]))["units"])))' \
    "$(ls -t "$work/reports/site$1-"*.json 2>/dev/null | head -n 1)" 2>/dev/null
}
shows() { grep -q -- "$2" "$work/$1.log"; }

dump_on_failure() {  # the run's whole output when one of its checks failed
  if ((failures > failures_before)); then
    echo "--- $1.log"
    cat "$work/$1.log"
  fi
}

# 1. Every unit of every site takes the file.
start_units
log=first
rollout first
check "first run succeeds" [ "$status" -eq 0 ]
for s in "${sites[@]}"; do check "site$s reports changed" [ "$(recap "site$s" changed)" = 1 ]; done
check "every unit of every site stored the file byte-exact" every_unit "${sites[*]}" stored_whole
check "site2's units were found by discovery and updated" \
  [ "$(report_results 2)" = "10.77.2.11=ok 10.77.2.12=ok 10.77.2.13=ok" ]
dump_on_failure first

# 2. The same playbook once more: every unit is on the new version, nothing changes.
log=second
rollout second
check "second run succeeds" [ "$status" -eq 0 ]
for s in "${sites[@]}"; do check "site$s reports nothing changed" [ "$(recap "site$s" changed)" = 0 ]; done
for s in "${sites[@]}"; do
  check "site$s: every unit skipped" [ "$(report_results "$s")" = "10.77.$s.11=skipped 10.77.$s.12=skipped 10.77.$s.13=skipped" ]
done
echo "second run reported: $(grep -o '"msg": "[0-9]* updated[^;]*' "$work/second.log" | sed 's/"msg": "//' | sort | uniq -c | sed 's/^ *\([0-9]*\) \(.*\)/\2 (\1 sites)/' | paste -sd';')"
dump_on_failure second

# 3. A unit that answers ERR fails its site; with max_fail_percentage 0 no further batch starts.
start_units 2 2 --final-reply ERR:
log=err_stop
rollout err_stop
check "a failed site fails the run" [ "$status" -ne 0 ]
check "site1 was updated" eval '[ "$(recap site1 changed)" = 1 ] && [ "$(recap site1 failed)" = 0 ]'
check "site2 failed" [ "$(recap site2 failed)" = 1 ]
check "site2's failure names the unit" shows err_stop "1 of 3 units failed: 10.77.2.12"
check "site2's other units were updated" eval 'stored_whole 2 1 && stored_whole 2 3'
check "site3, in the next batch, never started" [ "$(recap site3 ok)" = none ]
check "no unit of site3 saw a connection" every_unit 3 untouched
dump_on_failure err_stop

# 4. The same failure with max_fail_percentage 50: one site of two failed is not more than 50 %, so the
#    next batch goes ahead.
start_units 2 2 --final-reply ERR:
log=err_go_on
rollout err_go_on -e varnel_max_fail_percentage=50
check "site2 failed again" [ "$(recap site2 failed)" = 1 ]
check "site3 was updated after all" every_unit 3 stored_whole
dump_on_failure err_go_on

# 5. Files that must not go out, one per site of the first batch: on site1 a file with a broken
#    checksum (given with its own digest, so that the record check is what refuses it), on site2 the
#    right file with a wrong digest. Both sites fail, no unit anywhere is contacted. The wrong digest is
#    caught first, on the control machine; with max_fail_percentage 0 Ansible would then stop site1 as
#    well before its varnel ran, so this run allows half a batch to fail.
start_units
rm -rf "$work"/site*-host
cat >"$work/refused.yml" <<EOF
varnel_sites:
  hosts:
    site1:
      varnel_firmware: $work/broken.hex
      varnel_firmware_sha256: $(sha "$work/broken.hex")
    site2:
      varnel_firmware_sha256: $(sha "$work/broken.hex")
EOF
log=refused
rollout refused -i "$work/refused.yml" -e varnel_max_fail_percentage=50
check "bad files fail the run" [ "$status" -ne 0 ]
check "both sites of the first batch failed" eval '[ "$(recap site1 failed)" = 1 ] && [ "$(recap site2 failed)" = 1 ]'
check "site3, in the next batch, never started" [ "$(recap site3 ok)" = none ]
check "site1's failure names the bad line" shows refused "broken.hex:200: checksum is 0x"
check "site2's failure says the digest differs" shows refused "SHA-256 is $(sha "$work/fw.hex")"
check "the file with the wrong digest was not copied" eval '[ ! -e "$work/site2-host/fw.hex" ]'
check "no unit anywhere saw a connection" every_unit "${sites[*]}" untouched
dump_on_failure refused

echo "fleet_e2e_seconds: $((SECONDS - started))"
((failures == 0))
