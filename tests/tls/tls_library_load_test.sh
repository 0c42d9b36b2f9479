#!/usr/bin/env bash
# When the TLS library is loaded: never for a call with TLS off, on first
# use for one with TLS on; and without libssl a TLS call ends with 1 (tovftp
# exit 1), sends nothing, and the debug output names the missing library.
# The missing library is simulated in a private mount namespace.
#   tests/tls/tls_library_load_test.sh TOVFTP
set -euo pipefail
tovftp="$(realpath "$1")"
args=(address 127.0.0.1 --port 9 --id gw-01 --key k)
failures=0

loaded() { LD_DEBUG=files "$tovftp" "$@" 2>&1 | grep -c "file=libssl.so.3 " || true; }
if [ "$(loaded "${args[@]}")" = 0 ]; then
  echo "ok   TLS off: libssl is not loaded"
else
  echo "FAIL TLS off loaded libssl"; failures=$((failures + 1))
fi
if [ "$(loaded "${args[@]}" --tls)" != 0 ]; then
  echo "ok   TLS on: libssl is loaded"
else
  echo "FAIL TLS on did not load libssl"; failures=$((failures + 1))
fi

libssl="$( (ldconfig -p || true) | awk '/libssl.so.3 .*x86-64/ && !found {print $NF; found = 1}')"
if [ -z "$libssl" ] || [ "$(id -u)" -ne 0 ]; then
  echo "skipped: the missing library needs root and the system's libssl.so.3"
else
  out="$(unshare -m --propagation private bash -c \
         'mount --bind /dev/null "$1" && shift && TOV_DEBUG=1 "$@"' _ "$libssl" \
         "$tovftp" "${args[@]}" --tls 2>&1)" && rc=0 || rc=$?
  if [ "$rc" = 1 ] && grep -qF "TLS is required but libssl.so.3 cannot be loaded" <<<"$out" &&
     ! grep -q "control connection made" <<<"$out"; then
    echo "ok   without libssl: exit 1 and the library named"
  else
    echo "FAIL without libssl: exit $rc:"; echo "$out" | sed 's/^/    /'
    failures=$((failures + 1))
  fi
fi
[ "$failures" -eq 0 ]
