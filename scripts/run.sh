#!/usr/bin/env bash
# Installs what is missing, builds, and starts the utility.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
"$root/scripts/build.sh" "$root/build"
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
  echo "varnel-utility is a desktop program and needs a graphical session: no DISPLAY or WAYLAND_DISPLAY is set." >&2
  echo "Run it from a desktop session, or under a virtual display: xvfb-run scripts/run.sh" >&2
  exit 1
fi
exec "$root/build/app/varnel-utility" "$@"
