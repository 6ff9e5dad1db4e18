#!/usr/bin/env bash
# own-network.sh COMMAND [ARG...]: runs COMMAND in a network namespace of its own, whose one interface is
# its loopback, up. A query sent to the loopback broadcast (127.255.255.255) there reaches only the units
# that COMMAND started, and no other program's units, a test's or not, can answer it.
#
# As root the namespace is made directly. Otherwise a user namespace in which this user is root makes it,
# and a second one maps the user back, so that COMMAND runs with the user's own rights and is refused
# whatever the user is refused. Where neither can be made, it says why and fails: tests/CMakeLists.txt
# asks `own-network.sh true` at configure time, and falls back to a lock where it fails.
set -euo pipefail

case ${1-} in
--inside)
  shift
  ip link set lo up
  exec "$@"
  ;;
--inside-as)
  uid=$2 gid=$3
  shift 3
  ip link set lo up
  exec unshare --user --map-user="$uid" --map-group="$gid" -- "$@"
  ;;
esac

(($#)) || { echo "usage: own-network.sh COMMAND [ARG...]" >&2; exit 2; }
command -v ip >/dev/null || { echo "own-network.sh: needs iproute2 (the ip command)" >&2; exit 1; }
if [ "$(id -u)" -eq 0 ]; then
  exec unshare --net -- "$0" --inside "$@"
fi
exec unshare --map-root-user --net -- "$0" --inside-as "$(id -u)" "$(id -g)" "$@"
