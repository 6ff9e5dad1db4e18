#!/usr/bin/env bash
# Checks an installed tree as a Linux desktop and Debian see it: every program has a manual page that
# renders without warnings, the desktop entry and the AppStream metainfo validate and name programs and
# icons that are there, the icons have their sizes, the completion parses.
#   scripts/check-install.sh ROOT        a tree installed with DESTDIR=ROOT and the prefix /usr
#   scripts/check-install.sh --deb FILE  the package's files, then lintian on the package itself
set -uo pipefail

failures=0
fail() { echo "check-install: FAILED: $*"; failures=$((failures + 1)); }
# item NAME starts the checks of one file; passed says ok for it when none of them failed.
item() { item_name=$1 item_failures=$failures; }
passed() { ((failures > item_failures)) || echo "check-install: ok: $item_name"; }

if [ "${1:-}" = "--deb" ]; then
  deb=$2
  root=$(mktemp -d)
  trap 'rm -rf "$root"' EXIT
  dpkg-deb -x "$deb" "$root" || { echo "check-install: cannot unpack $deb"; exit 1; }
else
  deb=""
  root=${1:?usage: check-install.sh ROOT | --deb FILE}
fi
usr=$root/usr
[ -d "$usr/bin" ] || { echo "check-install: no programs in $usr/bin"; exit 1; }

# Manual pages: one per program, and none for a program that is not there.
programs=$(cd "$usr/bin" && ls | LC_ALL=C sort)
pages=$(cd "$usr/share/man/man1" 2>/dev/null && ls | sed 's/\.1\.gz$//' | LC_ALL=C sort)
[ "$programs" = "$pages" ] || fail "programs (${programs//$'\n'/ }) and manual pages (${pages//$'\n'/ }) differ"
for page in "$usr"/share/man/man1/*.1.gz; do
  # The same strict rendering lintian does: any message from groff or man is a fault of the page.
  item "manual page $(basename "$page")"
  warnings=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "$page renders with warnings: $warnings"
  passed
done

# The desktop entry: valid, starting a program that is installed, with an icon in both forms.
for entry in "$usr"/share/applications/*.desktop; do
  [ -e "$entry" ] || { fail "no desktop entry in $usr/share/applications"; break; }
  item "desktop entry $(basename "$entry")"
  # Hints and warnings count too: a clean entry prints nothing.
  if ! messages=$(desktop-file-validate "$entry" 2>&1) || [ -n "$messages" ]; then
    fail "desktop-file-validate: $messages"
  fi
  exec=$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$entry")
  [ -x "$usr/bin/$exec" ] || fail "$entry starts $exec, which is not in $usr/bin"
  icon=$(sed -n 's/^Icon=//p' "$entry")
  id=$(basename "$entry" .desktop)
  [ "$icon" = "$id" ] || fail "$entry names the icon $icon, not its own id $id"
  png=$usr/share/icons/hicolor/48x48/apps/$icon.png
  file -b "$png" 2>/dev/null | grep -q '^PNG image data, 48 x 48,' || fail "$png is not a 48x48 PNG"
  file -b "$usr/share/icons/hicolor/scalable/apps/$icon.svg" 2>/dev/null | grep -q 'SVG' || fail "no scalable $icon.svg"
  passed
done

# The metainfo: valid, of the desktop entry's id, providing exactly the installed programs.
for metainfo in "$usr"/share/metainfo/*.metainfo.xml; do
  [ -e "$metainfo" ] || { fail "no metainfo in $usr/share/metainfo"; break; }
  item "metainfo $(basename "$metainfo")"
  appstreamcli validate --no-net --explain "$metainfo" || fail "appstreamcli validate: $metainfo"
  id=$(sed -n 's|.*<id>\(.*\)</id>.*|\1|p' "$metainfo")
  [ "$id.metainfo.xml" = "$(basename "$metainfo")" ] || fail "$metainfo holds the id $id"
  launchable=$(sed -n 's|.*<launchable type="desktop-id">\(.*\)</launchable>.*|\1|p' "$metainfo")
  [ -e "$usr/share/applications/$launchable" ] || fail "$metainfo launches $launchable, which is not installed"
  binaries=$(sed -n 's|.*<binary>\(.*\)</binary>.*|\1|p' "$metainfo" | LC_ALL=C sort)
  [ "$binaries" = "$programs" ] ||
    fail "$metainfo provides (${binaries//$'\n'/ }), installed are (${programs//$'\n'/ })"
  passed
done

# Shell completion: parses, and completes a program that is installed.
for completion in "$usr"/share/bash-completion/completions/*; do
  [ -e "$completion" ] || continue
  item "bash completion $(basename "$completion")"
  bash -n "$completion" || fail "$completion does not parse"
  [ -x "$usr/bin/$(basename "$completion")" ] || fail "$completion completes a program that is not installed"
  passed
done

if [ -n "$deb" ]; then
  # Warnings fail too: each one is either fixed or overridden, with its reason, in the package's overrides.
  item lintian
  lintian --fail-on error,warning --display-info "$deb" || fail "lintian"
  passed
fi

if ((failures)); then
  echo "check-install: $failures check(s) failed"
  exit 1
fi
echo "check-install: all checks passed"
