#!/usr/bin/env bash
# What a Windows build needs and Debian has no package of, built once with MinGW into a cache outside the
# work tree, which later runs and CI reuse:
#   scripts/windows-deps.sh qt      Qt for Windows (qtbase), from Debian's own source of the host's Qt
#   scripts/windows-deps.sh gtest   GoogleTest for Windows, from Debian's source in /usr/src/googletest
#   scripts/windows-deps.sh         both, after installing the Debian packages a Windows build needs
# Each prints the prefix it built or found last, on a line of its own. Each prefix is a folder named by
# what was built and a hash of how (the options, the source's version, the compiler's), so a change of
# either builds anew beside the old; a manifest of its files is written last, so that a build cut short, or
# a prefix that lost or truncated a file since, is noticed and built again.
# The cache: ${VARNEL_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/varnel}.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
toolchain="$root/cmake/mingw-w64-x86_64.cmake"
cache=${VARNEL_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/varnel}
# The packages a Windows build and its tests need beyond those of scripts/setup.sh: the compilers (C for
# Qt's bundled libraries), Wine to run the programs, wixl for the MSI, and what unpacks Debian's source.
packages=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix wine64 wixl msitools
  dpkg-dev xz-utils zip unzip cmake ninja-build googletest qt6-base-dev qt6-base-dev-tools)

# The host's Qt provides the build tools (moc, rcc, uic) of the Windows build, so both are the same
# version: the source is the one Debian built the host's Qt from.
qt_debian_version() { dpkg-query -W -f='${Version}' qt6-base-dev-tools; }
qt_options=(
  -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=ON
  -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake
  -DQT_BUILD_TESTS=OFF -DQT_BUILD_EXAMPLES=OFF
  -DFEATURE_sql=OFF -DFEATURE_dbus=OFF -DFEATURE_printsupport=OFF -DFEATURE_concurrent=OFF
  -DFEATURE_xml=OFF -DFEATURE_vulkan=OFF -DFEATURE_icu=OFF
  # Debian's source leaves out the Wintab header.
  -DFEATURE_tabletevent=OFF
  # The Windows platform plugin of 6.4 does not compile without OpenGL.
  -DFEATURE_opengl_desktop=ON
  # Nothing of the build machine's: no pkg-config answers from the host, Qt's own copies of its
  # third-party libraries.
  -DFEATURE_pkg_config=OFF
  # Debian's source enables it for cross builds; a Windows build has no use for it.
  -DFEATURE_androiddeployqt=OFF
  # Nothing the programs use: JPEG and GIF, TUIO touch. (Without Direct2D, FreeType or TLS, 6.4 does not
  # build.)
  -DFEATURE_jpeg=OFF -DFEATURE_gif=OFF -DFEATURE_tuiotouch=OFF
)

# The compiler and the toolchain file's settings (its comments aside) are part of every key.
compiler_version() { x86_64-w64-mingw32-g++-posix --version | head -n 1 && grep -v '^ *#' "$toolchain"; }

# key NAME TEXT...: the prefix folder's name, NAME and a hash of TEXT.
key() {
  local name=$1
  shift
  echo "$name-$(printf '%s\n' "$@" | sha256sum | cut -c1-12)"
}

# The manifest: every file's size and path, so a missing or cut file shows.
manifest() { (cd "$1" && find . -path ./.manifest -prune -o -type f -printf '%s %p\n' | LC_ALL=C sort); }
intact() { [ -f "$1/.manifest" ] && [ "$(manifest "$1")" = "$(cat "$1/.manifest")" ]; }

# cached NAME BUILDER: makes sure $cache/NAME is a complete prefix, building it with BUILDER PREFIX
# WORKDIR when not, and prints it. A lock lets two runs at once share one build.
cached() {
  local name=$1 builder=$2 prefix="$cache/$1"
  mkdir -p "$cache"
  exec 8>"$cache/$name.lock"
  flock 8
  if ! intact "$prefix"; then
    [ -e "$prefix" ] && echo "windows-deps: $prefix is incomplete or damaged: building it again" >&2
    rm -rf "$prefix" "$prefix.work"
    mkdir -p "$prefix.work"
    local start=$SECONDS
    "$builder" "$prefix" "$prefix.work"
    manifest "$prefix" >"$prefix.work/manifest"
    mv "$prefix.work/manifest" "$prefix/.manifest"
    rm -rf "$prefix.work"
    echo "windows-deps: built $name in $((SECONDS - start)) s" >&2
  fi
  exec 8>&-
  echo "$prefix"
}

# fetch_qt_source WORKDIR: Debian's source package, through a private apt state: the machine's own
# archives as deb-src entries, and nothing of its apt configuration changed.
fetch_qt_source() {
  local work=$1 apt
  mkdir -p "$work/apt/parts" "$work/apt/lists/partial" "$work/apt/cache/archives/partial" "$work/src"
  local f
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] && sed -E 's/^Types:.*/Types: deb-src/' "$f" >"$work/apt/parts/$(basename "$f")"
  done
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] && sed -nE 's/^deb(\s)/deb-src\1/p' "$f" >"$work/apt/parts/$(basename "$f").list"
  done
  apt=(apt-get -q -o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts="$work/apt/parts"
    -o Dir::State::Lists="$work/apt/lists" -o Dir::Cache="$work/apt/cache" -o APT::Sandbox::User="$(id -un)")
  # A source list that has no sources (a third-party archive) fails its part of the update, not the rest.
  "${apt[@]}" update >"$work/apt/update.log" 2>&1 || true
  (cd "$work/src" && "${apt[@]}" source --download-only "qt6-base=$(qt_debian_version)" >/dev/null) || {
    cat "$work/apt/update.log" >&2
    echo "windows-deps: could not fetch the source of qt6-base $(qt_debian_version)" >&2
    return 1
  }
  # apt has checked the files against the archive's signed index.
  dpkg-source -x "$work/src"/qt6-base_*.dsc "$work/src/qtbase" >"$work/unpack.log" 2>&1
}

build_qt() {
  local prefix=$1 work=$2
  echo "windows-deps: building Qt $(qt_debian_version) for Windows into $prefix" >&2
  fetch_qt_source "$work"
  cmake -S "$work/src/qtbase" -B "$work/build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_INSTALL_PREFIX="$prefix" "${qt_options[@]}" >"$work/configure.log" 2>&1 ||
    { tail -n 40 "$work/configure.log" >&2; return 1; }
  cmake --build "$work/build" --parallel "$(nproc)" >"$work/build.log" 2>&1 ||
    { grep -m 10 -E '^FAILED:|error:' "$work/build.log" >&2; echo "windows-deps: see $work/build.log" >&2; return 1; }
  cmake --install "$work/build" >/dev/null
  # The licence texts, and where the source comes from, for the packages that ship Qt's libraries.
  mkdir -p "$prefix/licenses"
  cp "$work/src/qtbase/LICENSES"/*.txt "$work/src/qtbase/debian/copyright" "$prefix/licenses/"
  qt_debian_version >"$prefix/licenses/debian-source-version"
}

build_gtest() {
  local prefix=$1 work=$2
  cmake -S /usr/src/googletest -B "$work/build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_GMOCK=ON -Dgtest_disable_pthreads=OFF \
    >"$work/configure.log" 2>&1 || { tail -n 40 "$work/configure.log" >&2; return 1; }
  cmake --build "$work/build" --parallel "$(nproc)" >"$work/build.log" 2>&1 || { tail -n 40 "$work/build.log" >&2; return 1; }
  cmake --install "$work/build" >/dev/null
}

# The builders' own text is part of the key (declare -f leaves their comments out).
qt_prefix() {
  cached "$(key "qt-$(qt_debian_version | sed -E 's/[+~-].*//')" "$(qt_debian_version)" "$(compiler_version)" \
    "${qt_options[@]}" "$(declare -f fetch_qt_source build_qt)")" build_qt
}
gtest_prefix() {
  cached "$(key "googletest-$(dpkg-query -W -f='${Version}' googletest | sed -E 's/-.*//')" \
    "$(dpkg-query -W -f='${Version}' googletest)" "$(compiler_version)" "$(declare -f build_gtest)")" build_gtest
}

case ${1:-all} in
  qt) qt_prefix ;;
  gtest) gtest_prefix ;;
  all)
    source "$root/scripts/packages.sh"
    install_packages windows "${packages[@]}"
    gtest_prefix
    qt_prefix
    ;;
  *)
    echo "usage: $0 [qt|gtest]" >&2
    exit 2
    ;;
esac
