#!/usr/bin/env bash
# Checks the tables of a built DllTovFtpCtrl.dll:
#  - it is a DLL for the expected machine;
#  - it imports from system DLLs only (kernel32, user32, ws2_32 or wsock32,
#    msvcrt or the api-ms-win-crt-* runtime): no compiler runtime DLL such as
#    libgcc_s, libstdc++ or libwinpthread is needed beside it;
#  - it exports exactly TOVGetAddress as ordinal 1 and TOVGetGroupList as
#    ordinal 2, by their undecorated names, and nothing else;
#  - on i686, where the symbol table is kept (the build's own DLL), both are
#    C calling convention functions (_TOVGetAddress, not _TOVGetAddress@16).
#   windows/check-dll-tables.sh i686|x86_64 PATH/TO/DllTovFtpCtrl.dll
set -euo pipefail

arch="$1"
dll="$2"
objdump="$arch-w64-mingw32-objdump"
case "$arch" in
  i686) want_format=pei-i386 ;;
  x86_64) want_format=pei-x86-64 ;;
  *) echo "unknown architecture $arch" >&2; exit 2 ;;
esac

failures=0
fail() { echo "FAILED: $*" >&2; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }

[ -f "$dll" ] || { echo "FAILED: $dll does not exist" >&2; exit 1; }
tables="$("$objdump" -p "$dll")"

if grep -q "file format $want_format\$" <<<"$tables"; then
  pass "$arch: file format $want_format"
else
  fail "$arch: not $want_format: $(grep 'file format' <<<"$tables")"
fi
characteristics="$(awk '/^Characteristics/ {f = 1; next} f && NF == 0 {exit} f' <<<"$tables")"
if grep -qx $'\tDLL' <<<"$characteristics"; then
  pass "$arch: the image is a DLL"
else
  fail "$arch: the image is not marked as a DLL"
fi
# ---- imports
imports="$(awk '/^\tDLL Name: / {print $3}' <<<"$tables" | sort -u)"
[ -n "$imports" ] || fail "$arch: no import table found"
allowed='^(kernel32|user32|ws2_32|wsock32|msvcrt|api-ms-win-crt-[a-z0-9-]+)\.dll$'
while read -r name; do
  [ -n "$name" ] || continue
  if grep -qiE "$allowed" <<<"$name"; then
    pass "$arch: imports from system DLL $name"
  else
    fail "$arch: imports from $name, which is not a system DLL"
  fi
done <<<"$imports"

# ---- exports
# "[Ordinal/Name Pointer] Table" lists each name with its index into the
# export address table; the ordinal is that index plus the ordinal base.
base="$(awk '/^Ordinal Base/ {print $3}' <<<"$tables")"
address_entries="$(awk '/^\tExport Address Table/ {print $NF; exit}' <<<"$tables")"
names="$(awk '/^\[Ordinal\/Name Pointer\] Table/ {f = 1; next}
              f && /^\t\[/ {gsub(/[][]/, " "); print $1 + 0, $2; next}
              f {f = 0}' <<<"$tables")"
if [ "$base" = 1 ]; then pass "$arch: ordinal base 1"; else fail "$arch: ordinal base is '$base', not 1"; fi
if [ "$((16#${address_entries:-0}))" = 2 ]; then
  pass "$arch: two entries in the export address table"
else
  fail "$arch: the export address table has '${address_entries:-none}' entries, not 2"
fi
got="$(awk -v base="${base:-0}" '{print $1 + base, $2}' <<<"$names")"
want="$(printf '1 TOVGetAddress\n2 TOVGetGroupList')"
if [ "$got" = "$want" ]; then
  pass "$arch: exports exactly TOVGetAddress @1 and TOVGetGroupList @2"
else
  fail "$arch: the exports are not exactly TOVGetAddress @1 and TOVGetGroupList @2:"
  echo "$got" >&2
fi

# ---- calling convention (i686 decorates __stdcall names with @bytes)
if [ "$arch" = i686 ]; then
  symbols="$("$arch-w64-mingw32-nm" "$dll" 2>/dev/null | awk '$2 == "T" && $3 ~ /TOVGet/ {print $3}' | sort)"
  if [ -z "$symbols" ]; then
    echo "note: $arch: no symbol table, calling convention not checked"
  elif [ "$symbols" = "$(printf '_TOVGetAddress\n_TOVGetGroupList')" ]; then
    pass "$arch: both exports are C calling convention functions"
  else
    fail "$arch: the exported functions are not __cdecl: $(tr '\n' ' ' <<<"$symbols")"
  fi
fi

echo "$arch export and import checks: $failures failed"
[ "$failures" -eq 0 ]
