#!/usr/bin/env bash
# The Windows DLLs: both cross builds (presets mingw-i686 and mingw-x86_64),
# their import and export tables, and the Windows test host under Wine for
# both architectures, against the reference directory server and the fake
# directory server on port 21 of loopback addresses. mingw-w64 and Wine (wine64 and wine32:i386) come from
# scripts/install-deps.sh; a missing piece fails this stage.
set -euo pipefail
cd "$(dirname "$0")/../.."
root="$PWD"

wine64_loader="$(command -v wine64 || echo /usr/lib/wine/wine64)"
wine32_loader="$(command -v wine || echo /usr/lib/wine/wine)"
wineserver="$(command -v wineserver || echo /usr/lib/wine/wineserver)"
missing=0
for tool in i686-w64-mingw32-g++ x86_64-w64-mingw32-g++ i686-w64-mingw32-windres \
            x86_64-w64-mingw32-windres i686-w64-mingw32-objdump x86_64-w64-mingw32-objdump \
            "$wine64_loader" "$wine32_loader" "$wineserver"; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "FAILED: $tool is missing: run scripts/install-deps.sh" >&2
    missing=1
  fi
done
[ "$missing" -eq 0 ] || exit 1

prefix="$root/build/wine-prefix"
export WINEPREFIX="$prefix" WINEDLLOVERRIDES="mscoree,mshtml="
cleanup() { "$wineserver" -k 2>/dev/null || true; }
trap cleanup EXIT

echo "--- cross builds"
for arch in i686 x86_64; do
  cmake --preset "mingw-$arch" >/dev/null
  cmake --build --preset "mingw-$arch"
done

echo "--- reference directory server and fake directory server (native)"
server_build="$root/build/windows-server"
mkdir -p "$root/build"
if ! { cmake -S "$root" -B "$server_build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
         -DTOV_BUILD_TESTS=ON && cmake --build "$server_build" --target tovdird tov_fake_directory tov_tls_fake_directory; } \
     >"$server_build.log" 2>&1; then
  cat "$server_build.log" >&2
  echo "FAILED: the native servers do not build" >&2
  exit 1
fi
tovdird="$server_build/server/tovdird"
fake_directory="$server_build/tests/support/tov_fake_directory"

# A fresh prefix, made now that both wine64 and wine32 are installed (one made
# by wine64 alone cannot start 32-bit programs). Its graphics driver is the
# null one: windows, message boxes included, exist without any display.
echo "--- Wine prefix $prefix"
"$wineserver" -k 2>/dev/null || true
rm -rf "$prefix"
mkdir -p "$(dirname "$prefix")"
if ! WINEDEBUG=-all timeout 900 "$wine64_loader" wineboot -i >"$root/build/wineboot.log" 2>&1; then
  cat "$root/build/wineboot.log" >&2
  echo "FAILED: wineboot -i could not make the prefix" >&2
  exit 1
fi
"$wineserver" -w
WINEDEBUG=-all timeout 300 "$wine64_loader" reg add 'HKCU\Software\Wine\Drivers' \
  /v Graphics /d null /f >/dev/null
"$wineserver" -w
for loader in "$wine64_loader" "$wine32_loader"; do
  if ! WINEDEBUG=-all timeout 300 "$loader" cmd /c exit 0 </dev/null >/dev/null 2>&1; then
    echo "FAILED: $loader cannot run a program in the prefix" \
         "(is wine32:i386 installed? scripts/install-deps.sh)" >&2
    exit 1
  fi
done

# One Wine server for all the runs that follow, until the clean-up stops it:
# one that ends after each run can go just as the next program connects to
# it, which then fails with "wine client error".
"$wineserver" -w
"$wineserver" -p

failed=()
for arch in i686 x86_64; do
  echo "--- $arch: import and export tables"
  bash windows/check-dll-tables.sh "$arch" "build/mingw-$arch/windows/DllTovFtpCtrl.dll" ||
    failed+=("$arch tables")
  echo "--- $arch: test host under Wine"
  bash windows/run-wine-tests.sh "$arch" "build/mingw-$arch" "$tovdird" "$prefix" \
    "$fake_directory" ||
    failed+=("$arch Wine")
done

echo "--- FTPS under Wine (Schannel), both architectures"
bash tests/tls/wine_tls_test.sh "$server_build/tests/tls/tov_tls_fake_directory" "$root" "$prefix" \
  "$tovdird" ||
  failed+=("FTPS under Wine")

if [ "${#failed[@]}" -gt 0 ]; then
  echo "Windows checks FAILED: ${failed[*]}" >&2
  exit 1
fi
echo "Windows checks: all passed"
