#!/usr/bin/env bash
# Makes the Windows distribution for host developers, one zip per
# architecture: DllTovFtpCtrl-<version>-windows-i686.zip and
# DllTovFtpCtrl-<version>-windows-x86_64.zip. Each holds the DLL and a sample
# DllTovFtpCtrl.ini and tovftp.exe (bin/), the header (include/), the module definition file
# and the import libraries for mingw (.dll.a) and Microsoft's linker (.lib)
# (lib/), and README.txt.
#   scripts/package-windows.sh [OUTPUT_DIR]     (default: build/dist)
# Needs the mingw-w64 cross-compilers and llvm-dlltool (scripts/install-deps.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

out="${1:-build/dist}"
work="${TOV_PACKAGE_BUILD_DIR:-build/packaging}"
mkdir -p "$out" "$work"
out="$(cd "$out" && pwd)"

# Files every distribution must hold, relative to its top folder.
expected=(README.txt bin/DllTovFtpCtrl.dll bin/DllTovFtpCtrl.ini bin/tovftp.exe include/DllTovFtpCtrl.h
          lib/DllTovFtpCtrl.def lib/DllTovFtpCtrl.lib lib/libDllTovFtpCtrl.dll.a)

for arch in i686 x86_64; do
  dir="$work/windows-$arch"
  echo "--- Windows $arch"
  cmake --preset "mingw-$arch" -B "$dir" -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$dir"
  rm -rf "$dir/cpack"
  cpack --config "$dir/CPackConfig.cmake" -G ZIP -B "$dir/cpack" >/dev/null
  zips=("$dir"/cpack/DllTovFtpCtrl-*-windows-"$arch".zip)
  [ -f "${zips[0]}" ] || { echo "no zip made for $arch" >&2; exit 1; }
  zip_file="${zips[0]}"
  top="$(basename "$zip_file" .zip)"

  listing="$(unzip -Z1 "$zip_file")"
  for f in "${expected[@]}"; do
    grep -qxF "$top/$f" <<<"$listing" || { echo "$zip_file lacks $f" >&2; exit 1; }
  done
  mv -f "$zip_file" "$out/"
  echo "made $out/$(basename "$zip_file")"
done
