#!/usr/bin/env bash
# Runs a Windows program under Wine as it would run on Windows, for the Windows build's tests and checks:
#   scripts/wine.sh [--path=DIR:DIR...] [--prefixes=DIR] PROGRAM [ARGUMENTS...]
#   scripts/wine.sh [--prefixes=DIR] --prefix    prints this network namespace's prefix, made if need be
#   scripts/wine.sh [--prefixes=DIR] --remove    ends the prefixes' servers and removes them all
#   --path      folders where the program's DLLs are (Qt's, MinGW's runtime), searched as Windows
#               searches PATH
#   --prefixes  the folder of the Wine prefixes; default $VARNEL_WINE_PREFIXES, else one in /tmp for this
#               user
# A Wine prefix's wineserver makes the sockets of all its programs, in the network namespace where the
# server started: so each network namespace gets a prefix of its own, made from a template prefix (made
# once, the slow part) by hard links, its registry copied.
set -euo pipefail
wine=/usr/lib/wine/wine64
path=
prefixes=${VARNEL_WINE_PREFIXES:-/tmp/varnel-wine-$(id -u)}
while (($#)); do
  case $1 in
    --path=*) path=${1#--path=} ;;
    --prefixes=*) prefixes=${1#--prefixes=} ;;
    *) break ;;
  esac
  shift
done
(($#)) || { echo "usage: $0 [--path=DIRS] [--prefixes=DIR] PROGRAM [ARGUMENTS...] | --prefix | --remove" >&2; exit 2; }

if [ "$1" = --remove ]; then
  [ -d "$prefixes" ] || exit 0
  # Every server ended first: asked about a prefix with no server, wineserver makes its folder again.
  sockets=()
  for prefix in "$prefixes"/*/; do
    prefix=${prefix%/}
    [ -e "$prefix/.complete" ] || continue
    WINEPREFIX=$prefix /usr/lib/wine/wineserver -k 2>/dev/null || true
    # Debian's Wine keeps a prefix's server sockets in a folder of /tmp that the prefix names.
    folder=$(cat "$prefix/wineserver" 2>/dev/null || true)
    if [[ $folder =~ ^wine-[A-Za-z0-9]+$ ]]; then sockets+=("/tmp/$folder"); fi
  done
  for prefix in "$prefixes"/*/; do WINEPREFIX=${prefix%/} /usr/lib/wine/wineserver -w 2>/dev/null || true; done
  rm -rf "${sockets[@]}"
  rm -rf "$prefixes"
  exit 0
fi

export WINEDEBUG=${WINEDEBUG:--all}
# No Mono or Gecko: nothing here is .NET or HTML, and Wine would offer to download them. No menu
# builder: Wine would copy Start-menu entries and file types into the Linux desktop of the user.
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml,winemenubuilder.exe=}

# wine_prefix_template DIR: a new prefix in which a program that fails ends at once, without Wine's
# debugger (which would take minutes to write its report).
wine_prefix_template() {
  WINEPREFIX=$1 "$wine" wineboot --init >/dev/null 2>&1
  WINEPREFIX=$1 "$wine" reg delete 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' /v Debugger /f \
    >/dev/null 2>&1
  WINEPREFIX=$1 /usr/lib/wine/wineserver --wait
}

# The prefix of this network namespace, made on first use; several programs starting at once make it once.
mkdir -p "$prefixes"
namespace=$(stat -L -c %i /proc/self/ns/net)
export WINEPREFIX="$prefixes/net-$namespace"
if [ ! -e "$WINEPREFIX/.complete" ]; then
  exec 9>"$prefixes/.lock"
  flock 9
  if [ ! -e "$prefixes/template/.complete" ]; then
    rm -rf "$prefixes/template"
    wine_prefix_template "$prefixes/template"
    touch "$prefixes/template/.complete"
  fi
  if [ ! -e "$WINEPREFIX/.complete" ]; then
    rm -rf "$WINEPREFIX" "$WINEPREFIX.new"
    cp -al "$prefixes/template" "$WINEPREFIX.new"
    # Wine rewrites the registry files in place; the rest it only reads.
    for f in "$WINEPREFIX.new"/*.reg "$WINEPREFIX.new/.update-timestamp"; do
      cp --remove-destination "$prefixes/template/${f##*/}" "$f"
    done
    mv "$WINEPREFIX.new" "$WINEPREFIX"
  fi
  exec 9>&-
fi

[ "$1" != --prefix ] || { echo "$WINEPREFIX"; exit 0; }

# Wine hands the Unix environment on to Windows programs, but for Qt's variables, which it hands on only
# when named with WINE in front.
for name in $(compgen -e); do
  if [[ $name == QT_* ]]; then export "WINE$name=${!name}"; fi
done
[ -z "$path" ] || export WINEPATH="${path//:/;}"
exec "$wine" "$@"
