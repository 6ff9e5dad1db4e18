#!/usr/bin/env bash
# Builds the Debian package in build-package (Release, no tests) and checks it: lintian, the desktop
# entry, the AppStream metainfo and the manual pages (scripts/check-install.sh). Prints the package's
# path at the end. Install it with: apt-get install ./build-package/<file>.deb
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
folder=$root/build-package
"$root/scripts/setup.sh"

# Debian's own compiler and linker flags (fortified functions, stack protector, read-only relocations,
# immediate binding), as a package built with Debian's tools gets them.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cxxflags="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
ldflags=$(dpkg-buildflags --get LDFLAGS)
"$root/scripts/build.sh" "$folder" Release -DVARNEL_TESTS=OFF -DVARNEL_BENCH=OFF -DVARNEL_DEBIAN_PACKAGE=ON \
  -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags"

rm -f "$folder"/*.deb
(cd "$folder" && cpack -G DEB)
deb=$(ls "$folder"/*.deb)
"$root/scripts/check-install.sh" --deb "$deb"
echo "package: $deb"
