#!/usr/bin/env bash
# What bash offers after each command line, with varnel's completion file sourced.
# Usage: BashCompletionTest.sh <completion file> <varnel program>
# Each command's options are also compared with what the program's --help names, so an option added to
# the program and forgotten here fails.
set -uo pipefail
[[ $# -eq 2 && -x $2 ]] || { echo "usage: $0 <completion file> <varnel program>" >&2; exit 2; }
source "$1" || exit 1

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/files" && cd "$work/files" || exit 1
touch fw.hex report.json && mkdir recordings
# A varnel that lists one interface the way the real one does: label, address, broadcast, name, network.
mkdir "$work/bin"
printf '#!/bin/sh\nprintf "LAN0\\t10.0.0.1\\t10.0.0.255\\teth7\\t10.0.0.0/24\\n"\n' >"$work/bin/varnel"
chmod +x "$work/bin/varnel"

# The words bash would offer for a line typed up to the cursor at its end, sorted, on one line.
offered() {
    local line=$1 COMP_WORDS COMP_CWORD COMPREPLY=()
    read -ra COMP_WORDS <<<"$line"
    [[ $line == *' ' ]] && COMP_WORDS+=('')
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    _varnel
    ((${#COMPREPLY[@]})) && printf '%s\n' "${COMPREPLY[@]}" | sort | paste -sd' '
}

upload_options='--allow-downgrade --boot --canary --check-only --dry-run --expect-version --final-timeout --help --journal --json --max-failed --no-hex-check --parallel --product --report --retries --sha256 --skip-version --stall-timeout --timeout --verbose --verify-timeout'
failures=0
# line | what is offered
while IFS='|' read -r line expected; do
    [[ -n $line ]] || continue
    actual=$(PATH="$work/bin:$PATH" offered "$line")
    if [[ $actual != "$expected" ]]; then
        echo "FAILED: '$line' offers '$actual', expected '$expected'"
        failures=$((failures + 1))
    fi
done <<EOF_CASES
varnel |discover info interfaces upload
varnel -|--help --record --record-redact --verbose --version
varnel --record rec up|upload
varnel --record |recordings
varnel --verbose up|upload
varnel --verbose upload --|$upload_options
varnel interfaces --|--help --json --verbose
varnel discover --|--boot --help --json --on --verbose --wait
varnel info --timeout 3 --|--boot --expect-version --help --json --timeout --verbose
varnel upload --expect-version |
varnel discover --on |10.0.0.0/24 LAN0 eth7
varnel discover --on e|eth7
varnel upload --timeout |
varnel upload --sha256 |
varnel upload --parallel 4 |fw.hex recordings report.json
varnel upload --skip-version 2.4 f|fw.hex
varnel upload --report r|recordings report.json
varnel upload fw.hex |
varnel upload fw.hex 10.0.0.7 |
varnel info |
varnel frobnicate --|
EOF_CASES

# Without the program on the path, --on still offers the kernel's interface names.
if [[ -d /sys/class/net/lo ]]; then
    actual=$(PATH=/usr/bin:/bin offered "varnel discover --on l")
    [[ " $actual " == *" lo "* ]] || { echo "FAILED: --on without varnel offers '$actual', expected lo among them"; failures=$((failures + 1)); }
fi

for command in '' interfaces discover info upload; do
    # Qt's parser adds --help-all to every help; it is not worth offering. The program's own help also
    # shows each command's synopsis: only its options section counts.
    named=$("$2" $command --help 2>&1 | sed -n '/^Options:/,$p' | grep -oE -- '--[a-z][a-z0-9-]*' | grep -vx -- '--help-all' | sort -u |
        paste -sd' ')
    actual=$(offered "varnel $command --")
    [[ $actual == "$named" ]] ||
        { echo "FAILED: 'varnel $command --' offers '$actual', its --help names '$named'"; failures=$((failures + 1)); }
done

# The options that take a value, which the completion skips over and offers nothing after: those whose
# --help shows a value ("--timeout <seconds>"), of every command and of the program itself.
takes_value=$(for command in '' interfaces discover info upload; do "$2" $command --help 2>&1; done |
    grep -oE -- '--[a-z][a-z0-9-]* <' | sed 's/ <$//' | sort -u | paste -sd' ')
with_value=$(sed -n "s/^ *local with_value='\(.*\)'$/\1/p" "$1" | tr ' ' '\n' | sort -u | paste -sd' ')
[[ $with_value == "$takes_value" ]] ||
    { echo "FAILED: the completion's options with a value are '$with_value', --help's '$takes_value'"; failures=$((failures + 1)); }

((failures == 0)) && echo "all completion cases passed"
exit $((failures > 0))
