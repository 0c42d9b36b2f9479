#!/usr/bin/env bash
# The packages, used as a host developer uses them.
#  Linux: a Release build installed into a temporary prefix; its files and
#  SONAME; a consumer project outside the tree that finds the library with
#  find_package and with pkg-config and runs against the installed reference
#  server; the .tar.gz that CPack makes, the consumer built against it
#  unpacked. (The Debian packages: stage 65-debian.)
#  Windows: scripts/packaging/package-windows.sh; for each zip, the import libraries
#  list exactly the four exports, and a mingw-built host linked against each
#  import library runs under Wine against the same server, with the sample
#  settings file beside the DLL.
set -euo pipefail
cd "$(dirname "$0")/../.."
source_dir="$PWD"
build="$source_dir/build/packaging"
mkdir -p "$build"

# The library's defaults and the server's: user aa, password zq.
unset TOV_LOGIN_USER TOV_LOGIN_PASSWORD TOVDIRD_PASSWORD
server_ip=127.0.9.1   # the reference server, port 21
silent_ip=127.0.9.2   # nothing listens here

scratch="$(mktemp -d /tmp/tov-packaging.XXXXXX)"
# shellcheck source-path=SCRIPTDIR source=lib/consumer-checks.sh
source "$source_dir/scripts/test-stages/lib/consumer-checks.sh"
wine_prefix=""
cleanup() {
  stop_reference_server
  if [ -n "$wine_prefix" ] && [ -n "${wineserver:-}" ]; then WINEPREFIX="$wine_prefix" "$wineserver" -k 2>/dev/null || true; fi
  rm -rf "$scratch"
}
trap cleanup EXIT

# imports_from_dll ARCH EXE DLL: the names EXE imports from DLL, sorted.
imports_from_dll() {
  "$1-w64-mingw32-objdump" -p "$2" |
    awk -v dll="$3" '$1 == "DLL" && $2 == "Name:" {f = ($3 == dll); next}
                     f && NF == 0 {f = 0}
                     f && NF == 3 && $2 ~ /^[0-9]+$/ {print $3}' | sort
}

# ---------------------------------------------------------------- Linux
echo "--- Linux install"
cmake -S "$source_dir" -B "$build/linux" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_INSTALL_PREFIX=/usr -DTOV_BUILD_TESTS=OFF -DTOV_WARNINGS_AS_ERRORS=ON >/dev/null
cmake --build "$build/linux"
prefix="$scratch/prefix"
cmake --install "$build/linux" --prefix "$prefix" >/dev/null

library="$(find "$prefix" -name libDllTovFtpCtrl.so.1 | head -n 1)"
[ -n "$library" ] || { echo "FAILED: libDllTovFtpCtrl.so.1 not installed" >&2; exit 1; }
libdir="$(dirname "$library")"
check "library under a GNU libdir (${libdir#"$prefix"/})" is_gnu_libdir "$libdir"
check "SONAME libDllTovFtpCtrl.so.1" \
  dynamic_entry_is "$libdir/libDllTovFtpCtrl.so.1.0.0" SONAME libDllTovFtpCtrl.so.1
check "links .so -> .so.1 -> .so.1.0.0" \
  test "$(readlink "$libdir/libDllTovFtpCtrl.so")" = libDllTovFtpCtrl.so.1 \
    -a "$(readlink "$libdir/libDllTovFtpCtrl.so.1")" = libDllTovFtpCtrl.so.1.0.0
check "header" test -f "$prefix/include/DllTovFtpCtrl.h"
check "CMake package config" test -f "$libdir/cmake/DllTovFtpCtrl/DllTovFtpCtrlConfig.cmake" \
  -a -f "$libdir/cmake/DllTovFtpCtrl/DllTovFtpCtrlConfigVersion.cmake"
check "pkg-config file" test -f "$libdir/pkgconfig/dlltovftpctrl.pc"
check "programs tovftp and tovdird" test -x "$prefix/bin/tovftp" -a -x "$prefix/sbin/tovdird"
check "licence" test -f "$prefix/share/doc/dlltovftpctrl/LICENSE"
# tovftp links the library statically but reads the settings file of the
# library installed with it.
check "tovftp reads the settings file beside the installed library" \
  grep -qF "settings file    $(realpath "$libdir")/DllTovFtpCtrl.ini  (" \
    <<<"$("$prefix/bin/tovftp" settings 2>&1)"

# The installed reference server.
start_reference_server "$prefix/sbin/tovdird" "$scratch/server.log"

echo "--- consumer with find_package"
cmake_consumer "find_package" "$prefix"

echo "--- consumer with pkg-config"
project_version="$(sed -n 's/^project(DllTovFtpCtrl VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)"
check "pkg-config version $project_version" \
  test "$(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --modversion dlltovftpctrl)" = "$project_version"
pkg_config_consumer "pkg-config" "$libdir/pkgconfig"

# The Debian packages are stage 65-debian's; CPack makes the tarball, which
# is unpacked somewhere else than its prefix: the package config finds its
# files from its own place.
echo "--- CPack .tar.gz"
rm -rf "$build/linux/cpack"
(cd "$build/linux" && cpack -G TGZ -B "$build/linux/cpack" >/dev/null)
tgz="$(ls "$build/linux/cpack"/dlltovftpctrl-*.tar.gz)"
mkdir -p "$scratch/tgz"
tar -xzf "$tgz" -C "$scratch/tgz"
tgz_root="$(find "$scratch/tgz" -mindepth 1 -maxdepth 1 -type d)"
cmake_consumer "tarball, find_package" "$tgz_root"

# -------------------------------------------------------------- Windows
echo "--- Windows distribution"
dist="$build/dist"
rm -rf "$dist"
TOV_PACKAGE_BUILD_DIR="$build" bash scripts/packaging/package-windows.sh "$dist"

wine_prefix="$build/wineprefix"
wineserver="$(command -v wineserver || echo /usr/lib/wine/wineserver)"
rm -rf "$wine_prefix"
export WINEPREFIX="$wine_prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
wine64_loader="$(command -v wine64 || echo /usr/lib/wine/wine64)"
wine32_loader="$(command -v wine || echo /usr/lib/wine/wine)"
timeout 300 "$wine64_loader" wineboot -i >/dev/null 2>&1
"$wineserver" -w

for arch in i686 x86_64; do
  zip_file="$(ls "$dist"/DllTovFtpCtrl-*-windows-"$arch".zip)"
  unpacked="$scratch/win-$arch"
  mkdir -p "$unpacked"
  unzip -q "$zip_file" -d "$unpacked"
  top="$(find "$unpacked" -mindepth 1 -maxdepth 1 -type d)"
  if [ "$arch" = i686 ]; then
    symbol_prefix=_ ; coff=COFF-i386 ; loader="$wine32_loader"
  else
    symbol_prefix="" ; coff=COFF-x86-64 ; loader="$wine64_loader"
  fi

  # Each import library names exactly the four exports, for the right machine.
  want_imports="$(printf '__imp_%sTOVGetAddress\n__imp_%sTOVGetGroupList\n__imp_%sTOVGetGroupListBounded\n__imp_%sTOVGetLastFailure' \
    "$symbol_prefix" "$symbol_prefix" "$symbol_prefix" "$symbol_prefix")"
  for lib in DllTovFtpCtrl.lib libDllTovFtpCtrl.dll.a; do
    got_imports="$(llvm-nm "$top/lib/$lib" 2>/dev/null | awk '$NF ~ /^__imp_/ {print $NF}' | sort -u)"
    check "$arch $lib lists the four exports only" [ "$got_imports" = "$want_imports" ]
  done
  msvc_lib_info="$(llvm-readobj "$top/lib/DllTovFtpCtrl.lib")"
  check "$arch DllTovFtpCtrl.lib is an import library of DllTovFtpCtrl.dll" \
    grep -qx "Format: COFF-import-file" <<<"$msvc_lib_info"
  check "$arch DllTovFtpCtrl.lib names DllTovFtpCtrl.dll" grep -qx "File: DllTovFtpCtrl.dll" <<<"$msvc_lib_info"
  check "$arch libDllTovFtpCtrl.dll.a is $coff" \
    grep -qx "Format: $coff" <<<"$(llvm-readobj "$top/lib/libDllTovFtpCtrl.dll.a")"
  check "$arch DllTovFtpCtrl.dll is $coff" \
    grep -qx "Format: $coff" <<<"$(llvm-readobj --file-headers "$top/bin/DllTovFtpCtrl.dll")"

  # tovftp.exe beside the DLL reads the DLL's settings file.
  check "$arch tovftp.exe reads the settings file beside the DLL" \
    grep -qF 'DllTovFtpCtrl.ini  (read)' \
      <<<"$(timeout 120 "$loader" "$top/bin/tovftp.exe" settings 2>&1 | tr -d '\r')"

  # A host as its developer builds it: the header and one import library,
  # the DLL and the sample settings file copied beside the program.
  for lib in libDllTovFtpCtrl.dll.a DllTovFtpCtrl.lib; do
    host_dir="$scratch/host-$arch-${lib%%.*}"
    mkdir -p "$host_dir"
    "$arch-w64-mingw32-gcc" -std=c99 -Wall -Wextra -Werror -I"$top/include" \
      "$source_dir/tests/packaging/consumer/consumer.c" "$top/lib/$lib" -o "$host_dir/host.exe"
    cp "$top/bin/DllTovFtpCtrl.dll" "$top/bin/DllTovFtpCtrl.ini" "$host_dir/"
    check "$arch host linked with $lib imports both functions from DllTovFtpCtrl.dll" \
      test "$(imports_from_dll "$arch" "$host_dir/host.exe" DllTovFtpCtrl.dll)" = \
           "$(printf 'TOVGetAddress\nTOVGetGroupList')"
    run_consumer "$arch Wine host ($lib)" "$loader" "$host_dir/host.exe"
  done

  # The settings file is read from beside the DLL, and the environment
  # overrides it: a wrong password there is refused, the right one in the
  # environment mends it.
  host_dir="$scratch/host-$arch-libDllTovFtpCtrl"
  sed -i 's/^LoginPassword=.*/LoginPassword=wrong-password\r/' "$host_dir/DllTovFtpCtrl.ini"
  got="$(timeout 120 "$loader" "$host_dir/host.exe" "$server_ip" gw-01 alpha lab 2>&1 | tr -d '\r' | head -n 1)"
  check "$arch settings file beside the DLL is read (wrong password refused)" [ "$got" = "address 1 -" ]
  got="$(TOV_LOGIN_PASSWORD=zq timeout 120 "$loader" "$host_dir/host.exe" "$server_ip" gw-01 alpha lab 2>&1 |
         tr -d '\r' | head -n 1)"
  check "$arch TOV_LOGIN_PASSWORD overrides the settings file" [ "$got" = "address 0 192.0.2.10" ]
done

echo "packaging checks: $failures failed"
[ "$failures" -eq 0 ]
