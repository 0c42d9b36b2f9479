#!/usr/bin/env bash
# FTPS against Debian's vsftpd, an independent server: explicit TLS with
# ssl_enable, force_local_logins_ssl and require_ssl_reuse, its own
# throwaway certificate, on 127.0.0.21:21 in a network namespace of its own.
# The local user it needs exists only in a private mount namespace (a copy
# of /etc/passwd and /etc/shadow bound over the real ones).
#
# Checked with tovftp: AUTH TLS, the handshake and the chain and address
# checks (TlsCaFile), a pin instead of a chain, USER/PASS, PBSZ 0 and
# PROT P; and with the fetch probe, a data connection whose handshake
# resumes the control connection's session (vsftpd refuses the transfer
# otherwise) carrying a response image stored as a file. vsftpd cannot
# answer the lookup's own RETR: its 848-character argument is no file name.
#
# Usage: vsftpd_tls_test.sh TOVFTP FETCH_PROBE
set -euo pipefail
tovftp="$(realpath "$1")"
probe="$(realpath "$2")"
here="$(cd "$(dirname "$0")" && pwd)"

if [ -z "${TOV_IN_NAMESPACE:-}" ]; then
  if ! command -v vsftpd >/dev/null && [ ! -x /usr/sbin/vsftpd ]; then
    echo "vsftpd is not installed (scripts/install-deps.sh)"; exit 77
  fi
  exec env TOV_IN_NAMESPACE=1 unshare -n -m --propagation private bash "$0" "$@"
fi
ip link set lo up

address=127.0.0.21
work="$(mktemp -d)"
chmod 755 "$work"  # the local user reaches its home below it
vsftpd_pid=""
cleanup() {
  if [ -n "$vsftpd_pid" ]; then kill "$vsftpd_pid" 2>/dev/null || true; wait "$vsftpd_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

bash "$here/make_certs.sh" "$work" "$address"
cat "$work/server.pem" "$work/server.key" >"$work/vsftpd.pem"
chmod 600 "$work/vsftpd.pem"

# A user of our own, seen only inside this mount namespace.
user=tovftps
password="s3cret-$RANDOM-pw"
home="$work/home"
mkdir -p "$home" "$work/empty"
cp /etc/passwd "$work/passwd"
cp /etc/shadow "$work/shadow"
echo "$user:x:64999:64999::$home:/bin/bash" >>"$work/passwd"
echo "$user:$(openssl passwd -6 "$password"):19000:0:99999:7:::" >>"$work/shadow"
chmod 640 "$work/shadow"
mount --bind "$work/passwd" /etc/passwd
mount --bind "$work/shadow" /etc/shadow
chown 64999:64999 "$home"
printf '%s\n' "$password" >"$work/password"

cat >"$work/vsftpd.conf" <<CONF
listen=YES
listen_ipv6=NO
listen_address=$address
listen_port=21
background=NO
anonymous_enable=NO
local_enable=YES
write_enable=NO
pam_service_name=vsftpd
secure_chroot_dir=$work/empty
seccomp_sandbox=NO
isolate_network=NO
pasv_enable=YES
pasv_min_port=40000
pasv_max_port=40100
pasv_address=$address
ssl_enable=YES
allow_anon_ssl=NO
force_local_logins_ssl=YES
force_local_data_ssl=YES
require_ssl_reuse=YES
ssl_tlsv1=NO
ssl_sslv2=NO
ssl_sslv3=NO
rsa_cert_file=$work/vsftpd.pem
xferlog_enable=NO
log_ftp_protocol=YES
vsftpd_log_file=$work/vsftpd.log
dual_log_enable=NO
CONF
/usr/sbin/vsftpd "$work/vsftpd.conf" &
vsftpd_pid=$!
for _ in $(seq 50); do
  (exec 3<>"/dev/tcp/$address/21") 2>/dev/null && break
  sleep 0.1
done

failures=0
check() {  # name expected-exit expected-text -- tovftp arguments
  local name="$1" want="$2" text="$3"
  shift 4
  local out rc=0
  out="$("$tovftp" "$@" 2>&1)" || rc=$?
  printf '%s\n' "$out" >"$work/last.out"
  if [ "$rc" != "$want" ] || ! grep -qF -- "$text" <<<"$out"; then
    echo "FAIL $name: exit $rc (wanted $want), output:"
    echo "$out" | sed 's/^/    /'
    failures=$((failures + 1))
  else
    echo "ok   $name"
  fi
}
login=(--user "$user" --password-file "$work/password")
pin="$(openssl x509 -in "$work/server.pem" -pubkey -noout | openssl pkey -pubin -outform der |
       openssl dgst -sha256 -binary | base64)"

# Nothing is stored under the request's name yet: vsftpd answers 550 after
# a complete protected login, so the lookup fails with 2, not 1.
check "chain and address verified, protected login" 2 "PROT P" -- \
  address "$address" --id gw-01 --key k "${login[@]}" --tls --tls-ca-file "$work/ca.pem" -v
check "the -v lines show the key's pin" 2 "key pin (TlsPin) $pin" -- \
  address "$address" --id gw-01 --key k "${login[@]}" --tls --tls-ca-file "$work/ca.pem" -v
check "a pin in place of the chain" 2 "logged in" -- \
  address "$address" --id gw-01 --key k "${login[@]}" --tls --tls-pin "$pin" -v
check "another pin refuses" 1 "matches no TlsPin" -- \
  address "$address" --id gw-01 --key k "${login[@]}" --tls \
  --tls-pin "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="
check "the system's roots do not know the test root" 1 "not trusted" -- \
  address "$address" --id gw-01 --key k "${login[@]}" --tls
check "plain login refused by the server" 1 "login refused" -- \
  address "$address" --id gw-01 --key k "${login[@]}"

# The data connection: vsftpd answers a file. Its handshake must resume the
# control connection's session (require_ssl_reuse), and the response read
# through it is decoded.
"$probe" write "$home/response.bin" 10.20.30.40
out="$("$probe" fetch "$address" "$user" "$work/password" "$work/ca.pem" response.bin 2>&1)" || true
for want in "address 10.20.30.40" "session resumed"; do
  if grep -qF "$want" <<<"$out"; then
    echo "ok   data connection over TLS: $want"
  else
    echo "FAIL data connection over TLS: wanted \"$want\", got:"; echo "$out" | sed 's/^/    /'
    failures=$((failures + 1))
  fi
done

if [ "$failures" -ne 0 ]; then
  echo "vsftpd log:"; sed 's/^/    /' "$work/vsftpd.log" 2>/dev/null | tail -40
  exit 1
fi
