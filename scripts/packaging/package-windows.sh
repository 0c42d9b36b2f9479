#!/usr/bin/env bash
# Makes the Windows distribution for host developers, one zip per
# architecture: DllTovFtpCtrl-<version>-windows-i686.zip and
# DllTovFtpCtrl-<version>-windows-x86_64.zip. Each holds the DLL and a sample
# DllTovFtpCtrl.ini and tovftp.exe (bin/), the header (include/), the module definition file
# and the import libraries for mingw (.dll.a) and Microsoft's linker (.lib)
# (lib/), README.txt and the licence, LICENSE.txt. The DLLs in them are
# stripped; their debug information goes into
# DllTovFtpCtrl-<version>-windows-<arch>-symbols.zip
# (bin/<name>.dll.debug), and each DLL carries a debug link to its file, so a
# debugger that finds the .debug file beside the DLL uses it.
#   scripts/packaging/package-windows.sh [OUTPUT_DIR]     (default: build/dist)
# Needs the mingw-w64 cross-compilers, llvm-dlltool and zip (scripts/install-deps.sh).
set -euo pipefail
cd "$(dirname "$0")/../.."

out="${1:-build/dist}"
work="${TOV_PACKAGE_BUILD_DIR:-build/packaging}"
mkdir -p "$out" "$work"
work="$(cd "$work" && pwd)"
out="$(cd "$out" && pwd)"

# Files every distribution must hold, relative to its top folder.
expected=(README.txt bin/DllTovFtpCtrl.dll bin/DllTovFtpCtrl.ini bin/tovftp.exe include/DllTovFtpCtrl.h
          lib/DllTovFtpCtrl.def lib/DllTovFtpCtrl.lib lib/libDllTovFtpCtrl.dll.a)
expected+=(LICENSE.txt)
expected+=(bindings/python/dlltovftpctrl.py bindings/dotnet/DllTovFtpCtrl.cs bindings/pascal/DllTovFtpCtrl.pas)

# split_debug_info ARCH BUILD_DIR ZIP TOP: every DLL in ZIP (which CPack
# stripped) is made anew from the build's unstripped one: stripped, with a
# debug link to its .debug file, which goes into the symbols zip beside ZIP.
split_debug_info() {
  local arch="$1" build_dir="$2" zip_file="$3" top="$4"
  local unpacked="$work/unpacked-$arch" symbols="$work/symbols-$arch"
  rm -rf "$unpacked" "$symbols"
  mkdir -p "$unpacked" "$symbols/$top-symbols/bin"
  unzip -q "$zip_file" -d "$unpacked"
  local dll name debug built
  for dll in "$unpacked/$top"/bin/*.dll; do
    name="$(basename "$dll")"
    debug="$symbols/$top-symbols/bin/$name.debug"
    built="$(find "$build_dir" -name "$name" -not -path '*/cpack/*' -not -path '*/_CPack_Packages/*' | head -n 1)"
    [ -n "$built" ] || { echo "no $name in $build_dir" >&2; exit 1; }
    "$arch-w64-mingw32-objcopy" --only-keep-debug "$built" "$debug"
    "$arch-w64-mingw32-strip" --strip-all -o "$dll" "$built"
    # The link names the file and holds its checksum; it is made from the
    # folder of the .debug file so that only the name is recorded.
    (cd "$(dirname "$debug")" && "$arch-w64-mingw32-objcopy" --add-gnu-debuglink="$name.debug" "$dll")
    if "$arch-w64-mingw32-objdump" -h "$dll" | grep -q '\.debug_info'; then
      echo "$name still holds debug information" >&2
      exit 1
    fi
    "$arch-w64-mingw32-objdump" -h "$dll" | grep -q '\.gnu_debuglink' ||
      { echo "$name has no debug link" >&2; exit 1; }
    "$arch-w64-mingw32-objdump" -h "$debug" | grep -q '\.debug_info' ||
      { echo "$name.debug holds no debug information" >&2; exit 1; }
  done
  rm -f "$zip_file"
  (cd "$unpacked" && zip -q -r -X "$zip_file" "$top")
  (cd "$symbols" && zip -q -r -X "${zip_file%.zip}-symbols.zip" "$top-symbols")
}

for arch in i686 x86_64; do
  dir="$work/windows-$arch"
  echo "--- Windows $arch"
  # Release code with debug information, which goes to the symbols zip.
  cmake --preset "mingw-$arch" -B "$dir" -DCMAKE_BUILD_TYPE=Release \
    "-DCMAKE_C_FLAGS_RELEASE=-O3 -DNDEBUG -g" "-DCMAKE_CXX_FLAGS_RELEASE=-O3 -DNDEBUG -g" >/dev/null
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
  split_debug_info "$arch" "$dir" "$zip_file" "$top"
  mv -f "$zip_file" "$out/"
  mv -f "${zip_file%.zip}-symbols.zip" "$out/"
  echo "made $out/$(basename "$zip_file") and $out/$top-symbols.zip"
done
