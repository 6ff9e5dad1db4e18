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

source "$(dirname "$0")/packages.sh"
install_packages setup "${packages[@]}"
