#!/usr/bin/env bash
# The MSI under Wine, in a fresh prefix: a network namespace of its own gets one (scripts/wine.sh), with
# Xvfb there as its display. Installed silently, it puts exactly the zip's files under Program Files, a
# Start-menu entry and its folder on PATH; the programs run from there, loading the DLLs it brought and
# no other; a newer version replaces it; uninstalled, it leaves nothing behind.
# Usage: msi.sh MSI ZIP
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
if [ "${1-}" != --inside ]; then
  [ $# -eq 2 ] || { echo "usage: $0 MSI ZIP" >&2; exit 2; }
  command -v xvfb-run >/dev/null || { echo "msi test skipped: needs xvfb-run"; exit 77; }
  "$root/tests/support/own-network.sh" true 2>/dev/null || { echo "msi test skipped: no network namespace here"; exit 77; }
  exec "$root/tests/support/own-network.sh" xvfb-run -a "$0" --inside "$(realpath "$1")" "$(realpath "$2")"
fi
msi=$2
zip=$3
source "$root/tests/e2e/checks.sh"

prefixes=$(mktemp -d)
work=$(mktemp -d)
trap '"$root/scripts/wine.sh" --prefixes="$prefixes" --remove; rm -rf "$work"' EXIT
wine() { "$root/scripts/wine.sh" --prefixes="$prefixes" "$@"; }
prefix=$(wine --prefix)
folder="$prefix/drive_c/Program Files/Varnel Utility"
environment='HKLM\System\CurrentControlSet\Control\Session Manager\Environment'
uninstall='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall'
# What the machine holds that an installation may touch: every file and folder of drive C (the installer's
# own cache of packages aside, which it empties), the system's PATH and the list of installed programs.
snapshot() {
  (cd "$prefix/drive_c" && find . ! -path './windows/Installer*' | LC_ALL=C sort)
  wine reg query "$environment" /v PATH | tr -d '\r' | grep PATH
  wine reg query "$uninstall" | tr -d '\r'
}
installed_versions() {  # the DisplayVersion of every installed program named Varnel Utility
  local key
  for key in $(wine reg query "$uninstall" | tr -d '\r' | grep -i '^HKEY'); do
    wine reg query "$key" /v DisplayName 2>/dev/null | grep -q 'Varnel Utility' &&
      wine reg query "$key" /v DisplayVersion | tr -d '\r' | awk '/DisplayVersion/ { print $3 }'
  done
}
property() { msiinfo export "$msi" Property | tr -d '\r' | awk -F'\t' -v name="$1" '$1 == name { print $2 }'; }
version=$(property ProductVersion)
upgrade_code=$(property UpgradeCode)

snapshot >"$work/before"
wine msiexec /i "$(wine winepath -w "$msi" | tr -d '\r')" /qn
check "msiexec /i installs" [ $? -eq 0 ]
check "the installation holds exactly the zip's files" \
  diff <(cd "$folder" && find . -type f | sed 's|^\./||' | LC_ALL=C sort) \
  <(unzip -Z1 "$zip" | grep -v '/$' | sed 's|^[^/]*/||' | LC_ALL=C sort)
check "a Start-menu entry \"Varnel Utility\"" \
  test -n "$(find "$prefix/drive_c" -path '*Start Menu/Programs/Varnel Utility.lnk')"
contains() { [[ $1 == *"$2"* ]]; }
check "its folder is on the system's PATH" \
  contains "$(wine reg query "$environment" /v PATH)" 'C:\Program Files\Varnel Utility'
check "installed as version $version" [ "$(installed_versions)" = "$version" ]

# From PATH, in a console of their own, as a user would type them. (A program that showed its answer in a
# message box would wait for a click: each gets a minute.)
for program in varnel varnel-sim; do
  timeout 60 "$root/scripts/wine.sh" --prefixes="$prefixes" cmd /c "cd /d C:\\ && $program --version" \
    >"$work/$program.out" 2>&1
  check "$program --version, found on PATH, says $version" grep -q "$version" "$work/$program.out"
done
# The DLLs the programs load from the installation are exactly those it holds: the window runs a few
# seconds on Xvfb, varnel and varnel-sim start a command each.
loaded() {  # the files Wine loaded from the installation folder, as paths within it
  grep -o 'Loaded L"C:\\\\Program Files\\\\Varnel Utility\\\\[^"]*"' | sed -E 's/^Loaded L"C:(\\\\[^\\]+){2}\\\\//; s/"$//; s/\\\\/\//g'
}
# Into files: programs that Wine starts for them (its desktop) keep a pipe open as long as the server runs.
# The window itself, not a shell around it, so that it is the window that ends.
WINEDEBUG=-all,+loaddll "$root/scripts/wine.sh" --prefixes="$prefixes" \
  'C:\Program Files\Varnel Utility\varnel-utility.exe' >"$work/window.log" 2>&1 &
window=$!
sleep 5
check "the window starts and stays up" kill -0 $window
kill $window
wait $window
WINEDEBUG=-all,+loaddll timeout 60 "$root/scripts/wine.sh" --prefixes="$prefixes" \
  'C:\Program Files\Varnel Utility\varnel.exe' interfaces >"$work/varnel.log" 2>&1
WINEDEBUG=-all,+loaddll timeout 60 "$root/scripts/wine.sh" --prefixes="$prefixes" \
  'C:\Program Files\Varnel Utility\varnel-sim.exe' --help >"$work/varnel-sim.log" 2>&1
cat "$work"/{window,varnel,varnel-sim}.log | loaded | LC_ALL=C sort -u >"$work/loaded"
check "the programs load exactly the DLLs and plugins installed" \
  diff "$work/loaded" <(cd "$folder" && find . -type f \( -name '*.dll' -o -name '*.exe' \) | sed 's|^\./||' | LC_ALL=C sort)

# A newer version of the same product (its upgrade code) replaces this one: the same package with a
# higher version, a product and package code of its own, and the upgrade rules of that version (the
# Upgrade table's keys cannot be updated, only its rows replaced).
newer=$(echo "$version" | awk -F. -v OFS=. '{ $NF += 1; print }')
cp "$msi" "$work/newer.msi"
msibuild "$work/newer.msi" -s "Varnel Utility $newer" "The Varnel Utility developers" "x64;1033" \
  "{$(cat /proc/sys/kernel/random/uuid)}"
msibuild "$work/newer.msi" \
  -q "UPDATE \`Property\` SET \`Value\` = '$newer' WHERE \`Property\` = 'ProductVersion'" \
  -q "UPDATE \`Property\` SET \`Value\` = '{$(cat /proc/sys/kernel/random/uuid)}' WHERE \`Property\` = 'ProductCode'" \
  -q "DELETE FROM \`Upgrade\`" \
  -q "INSERT INTO \`Upgrade\` (\`UpgradeCode\`, \`VersionMax\`, \`Attributes\`, \`ActionProperty\`)
      VALUES ('$upgrade_code', '$newer', 1, 'WIX_UPGRADE_DETECTED')" \
  -q "INSERT INTO \`Upgrade\` (\`UpgradeCode\`, \`VersionMin\`, \`Attributes\`, \`ActionProperty\`)
      VALUES ('$upgrade_code', '$newer', 2, 'WIX_DOWNGRADE_DETECTED')"
wine msiexec /i "$(wine winepath -w "$work/newer.msi" | tr -d '\r')" /qn
check "a newer MSI installs over it" [ $? -eq 0 ]
check "and replaces it: $newer alone is installed" [ "$(installed_versions)" = "$newer" ]
check "the programs are still in place" test -f "$folder/varnel.exe"

wine msiexec /x "$(wine winepath -w "$work/newer.msi" | tr -d '\r')" /qn
check "msiexec /x uninstalls" [ $? -eq 0 ]
snapshot >"$work/after"
# Wine takes the folder out of PATH but leaves the separator before it (once for the upgrade, once for
# the uninstall); Windows takes both out.
sed -i -E '/REG_EXPAND_SZ/ s/;+$//' "$work/after"
check "nothing is left behind" diff "$work/before" "$work/after"
checks_passed
