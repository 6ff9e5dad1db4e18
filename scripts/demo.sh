#!/usr/bin/env bash
# A demonstration without hardware: two simulated units, a third running its boot loader, and the
# utility, each in a network namespace of its own on a private bridge (10.77.0.0/24), with the window on
# the current display. Everything is torn down when the window closes or the script is interrupted.
# Needs root (it re-runs itself with sudo).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null; then
    echo "demo: needs root, and there is no sudo here; run it as root: su -c scripts/demo.sh" >&2
    exit 1
  fi
  exec sudo --preserve-env=DISPLAY,WAYLAND_DISPLAY,XAUTHORITY,XDG_RUNTIME_DIR "$0" "$@"
fi
source "$root/scripts/lab.sh"
reason=$(lab_unavailable)
[ -z "$reason" ] || { echo "demo: $reason" >&2; exit 1; }
# The set-up first: it installs xvfb, which the advice below relies on.
"$root/scripts/setup.sh"
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "demo: the utility needs a graphical session (DISPLAY or WAYLAND_DISPLAY); try: xvfb-run scripts/demo.sh" >&2
  exit 1
fi
"$root/scripts/build.sh" "$root/build"

prefix="varnel-demo-$$"
store=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  lab_down "$prefix"
  echo "demo: network removed; uploads the units received were in $store (now removed)"
  rm -rf "$store"
}
trap cleanup EXIT INT TERM

lab_up "$prefix"
names=("Press line 1" "Press line 2" "Press line 3")
modes=("" "" "--boot-loader")
for i in 0 1 2; do
  ip netns exec "$prefix-u$((i + 1))" "$root/build/sim/varnel-sim" --address "${LAB_UNIT_ADDRESSES[$i]}" \
    --name "${names[$i]}" --serial "SN-10$((i + 1))" --store "$store/unit$((i + 1)).bin" ${modes[$i]} \
    >"$store/sim$((i + 1)).log" 2>&1 &
  pids+=($!)
done
lab_units_listening "$store"/sim{1,2,3}.log || { cat "$store"/sim*.log >&2; exit 1; }
echo "demo: units at ${LAB_UNIT_ADDRESSES[0]} and ${LAB_UNIT_ADDRESSES[1]}, a boot loader at ${LAB_UNIT_ADDRESSES[2]}"
echo "demo: choose Discover > LAN0 - $LAB_HOST_ADDRESS in the window; for the boot loader, Unit > Boot Mode, then Discover again"
# X11's abstract socket belongs to the machine's own network namespace; the path socket works from any.
ip netns exec "$prefix-host" "$root/build/app/varnel-utility"
