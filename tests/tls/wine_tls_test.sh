#!/usr/bin/env bash
# FTPS from the Windows builds under Wine (Schannel through SSPI), against
# the TLS fake server (tov_tls_fake_directory), which does not insist on
# session reuse: Wine's Schannel never resumes a session. For each
# architecture: tovftp.exe with a verified chain, with a pin, and one line
# for each TLS fault (no login reaching the server); and the DLL itself
# (the test host's --lookup) with TOV_TLS=required from the environment,
# on port 21. With TOVDIRD, the DLL also looks up an address and lists a
# group against tovdird --demo --tls-demo (its throwaway certificate
# trusted by its pin), with --tls-data-reuse=optional, as Wine's Schannel
# never resumes a session.
#   tests/tls/wine_tls_test.sh FAKE_DIRECTORY BUILD_ROOT WINEPREFIX [TOVDIRD]
# BUILD_ROOT holds build/mingw-i686 and build/mingw-x86_64.
set -euo pipefail
fake="$(realpath "$1")"
root="$(realpath "$2")"
export WINEPREFIX="$3" WINEDLLOVERRIDES="mscoree,mshtml=" WINEDEBUG=-all
tovdird="${4:-}"
here="$(cd "$(dirname "$0")" && pwd)"

work="$(mktemp -d)"
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
fail() { echo "FAIL $*"; failures=$((failures + 1)); }

# Starts the fake server for one connection: address certificate scenario [port].
start() {
  "$fake" "$1" "$work/certs/$2.pem" "$work/certs/$2.key" "$3" ${4:+"$4"} >"$work/server.out" &
  server_pid=$!
  for _ in $(seq 300); do
    [ -s "$work/server.out" ] && break
    sleep 0.1
  done
  port="$(head -1 "$work/server.out")"
  if [ -z "$port" ]; then
    echo "the fake server did not start ($1, $2, $3)" >&2
    port=1
  fi
}
finish() {
  wait "$server_pid" 2>/dev/null || true
  server_pid=""
}

for arch in i686 x86_64; do
  case "$arch" in
    i686) loader="$(command -v wine || echo /usr/lib/wine/wine)"; octet=1 ;;
    x86_64) loader="$(command -v wine64 || echo /usr/lib/wine/wine64)"; octet=2 ;;
  esac
  address="127.0.60.$octet"
  mkdir -p "$work/certs"
  rm -f "$work/certs"/*
  bash "$here/make_certs.sh" "$work/certs" "$address"
  ca="Z:$work/certs/ca.pem"
  pin="$(openssl x509 -in "$work/certs/server.pem" -pubkey -noout |
         openssl pkey -pubin -outform der | openssl dgst -sha256 -binary | base64)"
  tovftp="$root/build/mingw-$arch/tools/tovftp.exe"
  host="$root/build/mingw-$arch/windows/DllTovFtpCtrlTestHost.exe"

  # name exit text certificate scenario -- tovftp options
  check() {
    local name="$1" want="$2" text="$3" certificate="$4" scenario="$5"
    shift 6
    start "$address" "$certificate" "$scenario"
    local out rc=0
    out="$(timeout 60 "$loader" "$tovftp" address "$address" --port "$port" --id gw-01 --key k \
           "$@" 2>&1)" || rc=$?
    finish
    if [ "$rc" != "$want" ] || ! grep -qF -- "$text" <<<"$out"; then
      fail "$arch $name: exit $rc (wanted $want), output:"; echo "$out" | sed 's/^/    /'
    elif [ "$want" = 1 ] && grep -q "^line USER" "$work/server.out"; then
      fail "$arch $name: the login reached the server"
    else
      echo "ok   $arch $name"
    fi
  }
  check "chain and address" 0 "10.1.2.3" server good -- --tls --tls-ca-file "$ca"
  check "pin" 0 "10.1.2.3" server good -- --tls --tls-pin "$pin"
  check "server offers no TLS" 1 "offers no TLS" server refuse-auth -- --tls --tls-ca-file "$ca"
  check "cut during the handshake" 1 "refused or cut" server cut-control -- --tls --tls-ca-file "$ca"
  check "cut during the data handshake" 2 "data connection: the TLS handshake" server cut-data -- \
    --tls --tls-ca-file "$ca"
  check "expired" 1 "expired" expired good -- --tls --tls-ca-file "$ca"
  check "another address" 1 "does not name its address" other good -- --tls --tls-ca-file "$ca"
  check "self-signed without a pin" 1 "not trusted" self good -- --tls --tls-ca-file "$ca"
  check "pin mismatch" 1 "matches no TlsPin" server good -- --tls \
    --tls-pin "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="

  # The DLL, with its settings from the environment, on port 21.
  start "$address" server good 21
  out="$(TOV_TLS=required TOV_TLS_CA_FILE="$ca" WINEDEBUG=-all \
         timeout 60 "$loader" "$host" --lookup "$address" 2>&1)" || true
  finish
  if grep -qF "result 0 address 10.1.2.3" <<<"$out"; then
    echo "ok   $arch DLL lookup over TLS (TOV_TLS=required)"
  else
    fail "$arch DLL lookup over TLS:"; echo "$out" | sed 's/^/    /'
  fi

  [ -n "$tovdird" ] || continue
  # The DLL against tovdird, on port 21 of an address of its own.
  served="127.0.61.$octet"
  "$tovdird" --demo --tls-demo --tls-data-reuse=optional --listen "$served:21" \
    >"$work/tovdird.log" 2>&1 &
  server_pid=$!
  demo_pin=""
  for _ in $(seq 100); do
    demo_pin="$(sed -n 's/.*event=tls-demo .*pin="\{0,1\}\([A-Za-z0-9+/=]*\).*/\1/p' "$work/tovdird.log")"
    [ -n "$demo_pin" ] && grep -q "event=serving" "$work/tovdird.log" && break
    sleep 0.1
  done
  out="$(TOV_TLS=required TOV_TLS_PIN="$demo_pin" TOV_MAX_GROUP_ENTRIES=64 WINEDEBUG=-all \
         timeout 60 "$loader" "$host" --demo-lookup "$served" 2>&1)" || true
  kill "$server_pid" 2>/dev/null || true
  finish
  for want in "result 0 address 192.0.2.10" "list 0 count 3 first GW-01"; do
    if grep -qF "$want" <<<"$out"; then
      echo "ok   $arch DLL against tovdird over TLS: $want"
    else
      fail "$arch DLL against tovdird over TLS: wanted \"$want\":"; echo "$out" | sed 's/^/    /'
      sed 's/^/    tovdird: /' "$work/tovdird.log" | tail -20
    fi
  done
done

[ "$failures" -eq 0 ]
