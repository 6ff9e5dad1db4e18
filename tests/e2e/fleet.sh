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

source "$(dirname "$0")/checks.sh"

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

# One Python wrapper per site: modules run inside the site host's namespace, with a temporary folder of
# the site's own, so that what a run leaves behind there can be seen.
cat >"$work/inventory.yml" <<EOF
varnel_sites:
  vars:
    ansible_connection: local
    varnel_program: $varnel
    varnel_control_program: $varnel
    varnel_firmware: $work/fw.hex
    varnel_firmware_sha256: $(sha "$work/fw.hex")
    varnel_version: "2.11"
    varnel_parallel: 4
    varnel_timeout: 5
    varnel_report_dir: $work/reports
  hosts:
EOF
for s in "${sites[@]}"; do
  mkdir "$work/site$s-tmp"
  printf '#!/bin/sh\nTMPDIR=%s exec ip netns exec %s /usr/bin/python3 "$@"\n' "$work/site$s-tmp" "$prefix-s$s-host" \
    >"$work/python-s$s"
  chmod +x "$work/python-s$s"
  cat >>"$work/inventory.yml" <<EOF
    site$s:
      ansible_python_interpreter: $work/python-s$s
      varnel_work_dir: $work/site$s-host
EOF
  # Site 2 finds its units by discovery on its host's interface; the others name them. Site 2's interface
  # and site 3's units are given as single strings, as an operator may write them.
  case $s in
  1) echo "      varnel_units: [10.77.1.11, 10.77.1.12, 10.77.1.13]"
     echo "      varnel_program: $work/varnel-site1" ;;
  2) echo "      varnel_discover_on: eth0" ;;
  3) echo "      varnel_units: 10.77.3.11, 10.77.3.12, 10.77.3.13" ;;
  esac >>"$work/inventory.yml"
done

# Site1's varnel notes each command line it was started with, so that what the role passed can be seen.
printf '#!/bin/sh\nprintf "%%s\\n" "$*" >>%s\nexec %s "$@"\n' "$work/site1-varnel.args" "$varnel" >"$work/varnel-site1"
chmod +x "$work/varnel-site1"
# upload_args: the options of site1's last varnel upload, up to the first path
upload_args() { grep '^upload ' "$work/site1-varnel.args" | tail -n 1 | sed 's| /.*||'; }
# passed PATTERN: site1's last upload options match the pattern; shown when they do not
passed() {
  [[ "$(upload_args)" == $1 ]] || { echo "  (site1 ran: $(upload_args))"; return 1; }
}

# start_units [SITE UNIT OPTION...]: fresh units on 2.10 that report 2.11 once updated; the unit named
# gets the extra options. Each logs one line per connection it accepts. With KEEP_JOURNALS set, the
# sites' journals stay: the same units, flashed back to 2.10 since the rollout that updated them.
start_units() {
  stop_units
  # Fresh units are a fresh rollout, unless they are the last one's flashed back.
  rm -rf "$work/store" "$work/logs"
  [ -n "${KEEP_JOURNALS:-}" ] || rm -f "$work"/site*-host/*.journal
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
connections_of() { grep -c connection "$work/logs/s$1-u$2.log"; }
declare -A seen_before
remember_connections() {
  local s u
  for s in "${sites[@]}"; do for u in "${units[@]}"; do seen_before["$s-$u"]=$(connections_of "$s" "$u"); done; done
}
asked_again() { [ "$(connections_of "$1" "$2")" -gt "${seen_before["$1-$2"]}" ]; }
untouched() { ! grep -q connection "$work/logs/s$1-u$2.log"; }
contacted() { grep -q connection "$work/logs/s$1-u$2.log"; }
no_dwn() { ! grep -q "upload begins" "$work/logs/s$1-u$2.log"; }  # said when a unit accepts DWN:
# UDP datagrams sent from a site host's namespace so far (discovery queries are the only ones)
udp_sent() { ip netns exec "$prefix-s$1-host" awk '/^Udp:/ { if (++n == 2) print $5 }' /proc/net/snmp; }
# nothing_left SITE: no firmware anywhere on the site's host: its work folder holds reports at most, and
# its temporary folder is empty again
nothing_left() {
  [ -z "$(ls -A "$work/site$1-tmp")" ] && [ -z "$(find "$work/site$1-host" -name '*.hex' 2>/dev/null)" ]
}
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
# site_says SITE TEXT: the run's closing line for that site (after VARNEL SITES) starts with TEXT
site_says() {
  local line
  line=$(sed -n '/^VARNEL SITES/,$p' "$work/$log.log" | grep "^$1: ")
  [[ "$line" == "$1: $2"* ]] || { echo "  (site line: ${line:-none})"; return 1; }
}

dump_on_failure() {  # the run's whole output when one of its checks failed
  if ((failures > failures_before)); then
    echo "--- $1.log"
    cat "$work/$1.log"
  fi
}

# 0. Check mode, before the rollout: units are read, none is sent DWN:, and each site says which of its
#    units would be updated and which are already on the version. Site1's third unit already is; site3
#    has no varnel, which check mode reports as the rollout would.
start_units 1 3 --firmware-version 2.11
cat >"$work/check.yml" <<EOF
varnel_sites:
  hosts:
    site3:
      varnel_program: $work/no-such-varnel
EOF
log=check
rollout check --check -i "$work/check.yml"
check "check mode fails the site without varnel" eval '[ "$status" -ne 0 ] && [ "$(recap site3 failed)" = 1 ]'
check "site1 and site2 pass" eval '[ "$(recap site1 failed)" = 0 ] && [ "$(recap site2 failed)" = 0 ]'
check "site1 and site2 would change" eval '[ "$(recap site1 changed)" = 1 ] && [ "$(recap site2 changed)" = 1 ]'
check "site1 names the units that would be updated and the one already on 2.11" \
  shows check "2 would be updated (10.77.1.11, 10.77.1.12), 1 already on 2.11 (10.77.1.13)"
check "site2, its interface given as one string, would update the units it found" \
  shows check "3 would be updated (10.77.2.11, 10.77.2.12, 10.77.2.13), 0 already on 2.11"
check "site3's failure says varnel is missing and names the variable" \
  shows check "varnel is not installed on site3: there is no program '$work/no-such-varnel' (varnel_program"
check "site1's and site2's units were read" every_unit "1 2" contacted
check "no unit was sent DWN:" every_unit "${sites[*]}" no_dwn
check "no unit of site3 saw a connection" every_unit 3 untouched
check "nothing is left on any site's host" eval 'nothing_left 1 && nothing_left 2 && nothing_left 3'
check "no report was written" eval '[ ! -e "$work/reports" ] && [ -z "$(ls "$work"/site*-host 2>/dev/null)" ]'
dump_on_failure check

# 1. Every unit of every site takes the file. Site1 is given upload's optional limits, which the role
#    passes on as they are.
start_units
cat >"$work/limits.yml" <<EOF
varnel_sites:
  hosts:
    site1: {varnel_final_timeout: 60, varnel_stall_timeout: 10, varnel_retries: 1, varnel_verify_timeout: 30, varnel_max_failed: "50%", varnel_canary: 1}
EOF
log=first
rollout first -i "$work/limits.yml"
check "site1's upload got the limits it was given" \
  passed '* --timeout 5 --final-timeout 60 --stall-timeout 10 --retries 1 --verify-timeout 30 --max-failed 50% --canary 1 --report'
check "site1's upload verifies the version the rollout aims at" passed 'upload --json --expect-version 2.11 *'
# journaled SITE: the site's journal, named after the firmware's digest, was fetched and records 3 units ok
journaled() { [ "$(grep -c '"event":"ok"' "$work/reports/site$1-$(sha "$work/fw.hex").journal")" = 3 ]; }
check "each site's journal was fetched with its report" eval 'journaled 1 && journaled 2 && journaled 3'
check "first run succeeds" [ "$status" -eq 0 ]
for s in "${sites[@]}"; do check "site$s reports changed" [ "$(recap "site$s" changed)" = 1 ]; done
check "every unit of every site stored the file byte-exact" every_unit "${sites[*]}" stored_whole
check "site2's units were found by discovery and updated" \
  [ "$(report_results 2)" = "10.77.2.11=ok 10.77.2.12=ok 10.77.2.13=ok" ]
check "site3's units, given as one string, were updated" \
  [ "$(report_results 3)" = "10.77.3.11=ok 10.77.3.12=ok 10.77.3.13=ok" ]
check "no firmware is left on any site's host" eval 'nothing_left 1 && nothing_left 2 && nothing_left 3'
dump_on_failure first

# 2. The same playbook once more: every unit is on the new version, nothing changes; yet each unit is
#    asked its version again, its journal notwithstanding.
log=second
remember_connections
rollout second
check "second run succeeds" [ "$status" -eq 0 ]
check "unset limits are left to varnel" passed '* --timeout 5 --report'
for s in "${sites[@]}"; do check "site$s reports nothing changed" [ "$(recap "site$s" changed)" = 0 ]; done
# The report covers the whole rollout: each unit as the run that updated it left it.
for s in "${sites[@]}"; do
  check "site$s: the report says the rollout updated every unit" \
    [ "$(report_results "$s")" = "10.77.$s.11=ok 10.77.$s.12=ok 10.77.$s.13=ok" ]
done
for s in "${sites[@]}"; do
  check "site$s's second run left its units alone" site_says "site$s" "ok, units reached: 0 updated and verified, 3 already on 2.11, 0 failed"
done
echo "second run reported: $(grep -o '"msg": "[0-9]* updated[^;]*' "$work/second.log" | sed 's/"msg": "//' | sort | uniq -c | sed 's/^ *\([0-9]*\) \(.*\)/\2 (\1 sites)/' | paste -sd';')"
check "the second run asked every unit its version" every_unit "${sites[*]}" asked_again
dump_on_failure second

# 2b. The units are flashed back to 2.10 (or swapped) since; the journals still call them done. Check mode
#     and the real run agree that each must be updated, and the real run updates them.
KEEP_JOURNALS=1 start_units
log=reflashed_check
rollout reflashed_check --check
for s in 1 3; do
  check "check mode: site$s would update its three units again" \
    shows reflashed_check "3 would be updated (10.77.$s.11, 10.77.$s.12, 10.77.$s.13), 0 already on 2.11"
done
dump_on_failure reflashed_check
log=reflashed
rollout reflashed
check "the run after the re-flash succeeds" [ "$status" -eq 0 ]
for s in "${sites[@]}"; do check "site$s reports changed again" [ "$(recap "site$s" changed)" = 1 ]; done
check "every unit stored the file again" every_unit "${sites[*]}" stored_whole
dump_on_failure reflashed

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
check "the run ends with a line per site that says whether its units were reached" eval \
  'site_says site1 "ok, units reached: 3 updated" && site_says site2 "failed, units reached: 1 of 3 units failed" &&
   site_says site3 "not started, units not reached"'
dump_on_failure err_stop

# 3b. A site stopped by its failure limit says so on its closing line, with the units it did not start;
#     with --max-failed 0 its units go one at a time, and the first one's failure stops the site.
start_units 1 1 --final-reply ERR:
cat >"$work/limit.yml" <<EOF
varnel_sites:
  hosts:
    site1: {varnel_max_failed: 0}
EOF
log=limit
rollout limit -l site1 -i "$work/limit.yml"
check "the stopped site says what stopped it and how many units it did not start" site_says site1 \
  "failed, units reached: 1 of 3 units failed: 10.77.1.11: unit answered ERR after the last line; stopped by its failure limit (the run stopped after 1 failure: --max-failed 0): 2 units not started (0 updated and verified, 0 already on 2.11, 1 failed, 2 not started; report:"
check "the units after the failure were never contacted" eval 'untouched 1 2 && untouched 1 3'
dump_on_failure limit

# 3c. The work folder holds the journal that decides what later runs do: one another user owns, or a link
#     planted as the journal's name, stops the site before any unit is contacted; nothing behind the link
#     is written.
start_units
rm -rf "$work/site1-host" && mkdir -m 0700 "$work/site1-host" && chown nobody "$work/site1-host"
log=foreign
rollout foreign -l site1
check "a work folder of another user's stops the site" site_says site1 \
  "failed, units not reached: $work/site1-host is owned by nobody (uid $(id -u nobody)), not by the user the role runs as (uid $(id -u)); no unit was contacted"
dump_on_failure foreign
rm -rf "$work/site1-host" && mkdir -m 0700 "$work/site1-host"
echo "another file" >"$work/victim"
ln -s "$work/victim" "$work/site1-host/site1-$(sha "$work/fw.hex").journal"
log=planted
rollout planted -l site1
check "a link planted as the journal's name stops the site" site_says site1 \
  "failed, units not reached: $work/site1-host/site1-$(sha "$work/fw.hex").journal is a symbolic link, not a file of its own; no unit was contacted"
check "the file behind it is untouched" [ "$(cat "$work/victim")" = "another file" ]
check "no unit of site1 saw a connection" every_unit 1 untouched
dump_on_failure planted
rm -rf "$work/site1-host"

# 4. A unit that takes the file and answers ACK but keeps running its old version fails its site as well,
#    named with that version; with max_fail_percentage 50, one site of two failed is not more than 50 %,
#    so the next batch goes ahead.
start_units 2 2 --no-restart
log=err_go_on
rollout err_go_on -e varnel_max_fail_percentage=50 -e varnel_verify_timeout=3
check "site2 failed again" [ "$(recap site2 failed)" = 1 ]
check "site2's failure names the unit that stayed on its old version" \
  shows err_go_on "10.77.2.12: unit took the file but did not restart within 3 s (still runs 2.10)"
check "site2 counts only its verified units as changed" shows err_go_on "2 updated and verified, 0 already on"
check "site3 was updated after all" every_unit 3 stored_whole
dump_on_failure err_go_on

# 5. Files that must not go out, all three sites in one batch, each finding its units by discovery: on
#    site1 a file with a broken checksum (given with its own digest, so that the record check is what
#    refuses it), refused by varnel on the control machine; on site2 the right file with a wrong digest;
#    on site3 the broken file again, with no varnel on the control machine, so that the site's host
#    checks its copy. Every site fails; no file is left on any site, no discovery query went out and no
#    unit saw a connection.
start_units
rm -rf "$work"/site*-host
cat >"$work/refused.yml" <<EOF
varnel_sites:
  hosts:
    site1:
      varnel_units: []
      varnel_discover_on: [eth0]
      varnel_firmware: $work/broken.hex
      varnel_firmware_sha256: $(sha "$work/broken.hex")
    site2:
      varnel_firmware_sha256: $(sha "$work/broken.hex")
    site3:
      varnel_units: []
      varnel_discover_on: [eth0]
      varnel_firmware: $work/broken.hex
      varnel_firmware_sha256: $(sha "$work/broken.hex")
      varnel_control_program: $work/no-such-varnel
EOF
udp_before=()
for s in "${sites[@]}"; do udp_before[s]=$(udp_sent "$s"); done
log=refused
rollout refused -i "$work/refused.yml" -e varnel_serial=3 -e varnel_max_fail_percentage=100
check "bad files fail the run" [ "$status" -ne 0 ]
check "every site failed" \
  eval '[ "$(recap site1 failed)" = 1 ] && [ "$(recap site2 failed)" = 1 ] && [ "$(recap site3 failed)" = 1 ]'
check "site1's failure names the bad line, found on the control machine" \
  shows refused "varnel on the control machine refused the run: $work/broken.hex:200: checksum is 0x"
check "site2's failure says the digest differs" shows refused "SHA-256 is $(sha "$work/fw.hex")"
check "site3's failure names the bad line, found on the site's host" \
  shows refused "varnel on site3 refused $work/broken.hex: .*broken.hex:200: checksum is 0x"
check "only site3 copied the file" \
  eval '[ "$(sed -n "/TASK \[varnel_fleet : Copy/,/^TASK/p" "$work/refused.log" | grep -oE "site[0-9]" | sort -u | paste -sd" ")" = site3 ]'
check "nothing is left on any site's host" eval 'nothing_left 1 && nothing_left 2 && nothing_left 3'
for s in "${sites[@]}"; do
  check "site$s sent no discovery query" [ "$(udp_sent "$s")" = "${udp_before[s]}" ]
done
check "no unit anywhere saw a connection" every_unit "${sites[*]}" untouched
dump_on_failure refused

# 5b. One site's wrong digest in a batch of three stops the other two partway, before their units: the
#     recap shows them failed=0 changed=0; their closing lines say they were stopped, units not reached.
cat >"$work/stopped.yml" <<EOF
varnel_sites:
  hosts:
    site2: {varnel_firmware_sha256: $(sha "$work/broken.hex")}
EOF
log=stopped
rollout stopped -e varnel_serial=3 -i "$work/stopped.yml"
check "the other sites show nothing failed" eval '[ "$(recap site1 failed)" = 0 ] && [ "$(recap site3 failed)" = 0 ]'
check "their closing lines say they were stopped before their units" \
  eval 'site_says site1 "stopped, units not reached" && site_says site3 "stopped, units not reached"'
check "site2's says it failed" site_says site2 "failed, units not reached: $work/fw.hex: SHA-256 is"
check "no unit anywhere saw a connection" every_unit "${sites[*]}" untouched
dump_on_failure stopped

# Addresses in a site's messages go in numeric order, the first 20 and a count of the rest.
listed() {  # what the role's filter makes of 10.0.0.25 down to 10.0.0.1
  ANSIBLE_FILTER_PLUGINS="$root/ansible/roles/varnel_fleet/filter_plugins" ansible localhost -c local -o -m debug \
    -a "msg={{ range(25, 0, -1) | map('regex_replace', '^', '10.0.0.') | varnel_fleet_addresses }}" 2>/dev/null |
    sed -n 's/.*"msg": "\(.*\)"}$/\1/p'
}
check "addresses are listed in numeric order, at most 20" \
  [ "$(listed)" = "$(seq -f '10.0.0.%g' 1 20 | paste -sd, | sed 's/,/, /g') and 5 more" ]

# 6. --tags discover: the checks and discovery alone, here on every site (site1 names its units' network);
#    site3's units are gone, so no unit answers there. Nothing is copied and no unit is updated.
for pid in "${pids[@]:6:3}"; do kill "$pid"; wait "$pid" 2>/dev/null; done
cat >"$work/discover.yml" <<EOF
varnel_sites:
  hosts:
    site1: {varnel_units: [], varnel_discover_on: 10.77.1.0/24}
    site3: {varnel_units: [], varnel_discover_on: eth0}
EOF
log=discover
rollout discover --tags discover -i "$work/discover.yml" -e varnel_serial=3 -e varnel_max_fail_percentage=100
check "site1 names the units that answered" shows discover "3 units answered at site1: 10.77.1.11, 10.77.1.12, 10.77.1.13"
check "site3 says no unit answered there" shows discover "no unit answered at site3 within 2 s"
check "only site3 failed" eval '[ "$(recap site1 failed)" = 0 ] && [ "$(recap site2 failed)" = 0 ] && [ "$(recap site3 failed)" = 1 ]'
check "nothing was copied or updated" eval '! grep -qE "TASK \[varnel_fleet : (Copy|Update)" "$work/discover.log"'
check "no unit saw a connection" every_unit "1 2" untouched
dump_on_failure discover

[ -n "${FLEET_E2E_KEEP_LOGS:-}" ] && cp "$work"/*.log "$FLEET_E2E_KEEP_LOGS"/
echo "fleet_e2e_seconds: $((SECONDS - started))"
checks_passed
