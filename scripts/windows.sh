#!/usr/bin/env bash
# Builds Varnel Utility for Windows x64 on Debian 12 and packs it: scripts/windows.sh [--tests]
# Installs the Debian packages it needs, builds Qt and GoogleTest for Windows once into a cache outside the
# work tree (scripts/windows-deps.sh), cross-builds the three programs in Release in build-windows/build,
# and makes in build-windows/:
#   varnel-utility-VERSION-windows-x64.zip  the programs with what they need, to unpack and run anywhere
#   varnel-utility-VERSION-windows-x64.msi  the same installed per machine: msiexec /i FILE
# --tests builds the test suites too, which scripts/test.sh runs under Wine; their
# end-to-end tests use the simulated units of the Linux build named by VARNEL_LINUX_SIM (its varnel-sim).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${VARNEL_WINDOWS_DIR:-$root/build-windows}
tests=OFF
case ${1-} in
  --tests) tests=ON ;;
  "") ;;
  *) echo "usage: $0 [--tests]" >&2; exit 2 ;;
esac

prefixes=$("$root/scripts/windows-deps.sh")
gtest=$(sed -n 1p <<<"$prefixes")
qt=$(sed -n 2p <<<"$prefixes")
build="$out/build"
# The benchmark programs are Linux's: they read /proc and start nc.
options=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" -DCMAKE_PREFIX_PATH="$qt;$gtest"
  -DVARNEL_TESTS=$tests -DVARNEL_BENCH=OFF)
[ $tests = OFF ] || options+=(-DVARNEL_LINUX_SIM="${VARNEL_LINUX_SIM:-}")
"$root/scripts/build.sh" "$build" Release "${options[@]}" >/dev/null

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
name="varnel-utility-$version-windows-x64"
stage="$out/stage"
rm -rf "$stage"
cmake --install "$build" --prefix "$stage/$name" --strip >/dev/null

# The zip unpacks into one folder of its name.
zip="$out/$name.zip"
rm -f "$zip"
(cd "$stage" && zip -q -r -X -9 "$zip" "$name")

# The MSI: wixl-heat lists every installed file as a component of its own; wixl reads the sources
# relative to the folder it runs in.
msi="$out/$name.msi"
rm -f "$msi"
(
  cd "$stage"
  find "$name" -type f | LC_ALL=C sort |
    wixl-heat --prefix "$name/" --directory-ref INSTALLDIR --component-group Files --var var.SourceDir --win64 \
      >files.wxs
  wixl --arch x64 -D SourceDir="$name" -D Win64=yes -o "$msi" "$build/varnel-utility.wxs" files.wxs
  rm files.wxs
)
# The installation folder on the system's PATH, added after the rest of it, and taken out again on
# uninstalling: an Environment table of the Path component's, which wixl has no element for.
msibuild "$msi" \
  -q 'CREATE TABLE `Environment` (`Environment` CHAR(72) NOT NULL, `Name` CHAR(255) NOT NULL LOCALIZABLE,
      `Value` CHAR(255) LOCALIZABLE, `Component_` CHAR(72) NOT NULL PRIMARY KEY `Environment`)' \
  -q "INSERT INTO \`Environment\` (\`Environment\`, \`Name\`, \`Value\`, \`Component_\`)
      VALUES ('PATH', '=-*PATH', '[~];[INSTALLDIR]', 'Path')" \
  -q "INSERT INTO \`InstallExecuteSequence\` (\`Action\`, \`Sequence\`) VALUES ('RemoveEnvironmentStrings', 3300)" \
  -q "INSERT INTO \`InstallExecuteSequence\` (\`Action\`, \`Sequence\`) VALUES ('WriteEnvironmentStrings', 5200)"

echo "windows: $zip"
echo "windows: $msi"
