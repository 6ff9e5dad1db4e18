#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the tools need, skipping those already present.
# Not run as root, it installs through sudo; without sudo it says what to run as root, and stops.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  qt6-base-dev qt6-base-dev-tools libgl-dev
  libgtest-dev googletest
  fonts-liberation fonts-dejavu-core
  # `xvfb-run scripts/run.sh` on a machine without a display: xvfb-run needs xauth, which xvfb only
  # recommends.
  xvfb xauth
  iproute2 socat netcat-openbsd
  clang-14 libclang-rt-14-dev clang-tidy-14 python3
  dpkg-dev file lintian desktop-file-utils appstream man-db groff-base librsvg2-bin
  ansible-core
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
((${#missing[@]})) || exit 0

install=(apt-get install -y --no-install-recommends "${missing[@]}")
sudo=()
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null; then
    echo "setup: these Debian packages are missing: ${missing[*]}" >&2
    echo "setup: installing them needs root, and there is no sudo here. Run this as root, then try again:" >&2
    echo "  apt-get update && ${install[*]}" >&2
    exit 1
  fi
  sudo=(sudo)
fi
echo "setup: installing ${missing[*]}"
# Through env, as sudo would drop an exported variable: no question of debconf waits on a terminal.
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive "${install[@]}" -qq >/dev/null
