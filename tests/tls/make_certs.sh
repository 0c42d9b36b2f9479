#!/usr/bin/env bash
# Makes a throwaway CA and server certificates for the TLS tests in DIR:
#   ca.pem / ca.key       the root the client is told to trust
#   server.pem/.key       signed by it, subjectAltName IP:ADDRESS
#   other.pem/.key        signed by it, for another address
#   expired.pem/.key      signed by it, for ADDRESS, expired long ago
#   self.pem/.key         self-signed, for ADDRESS
# and prints nothing. Usage: make_certs.sh DIR ADDRESS
set -euo pipefail
dir="$1"
address="$2"
cd "$dir"
quiet() { "$@" >/dev/null 2>&1; }
quiet openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 \
  -subj "/CN=tov test root" -addext "basicConstraints=critical,CA:TRUE" \
  -addext "keyUsage=critical,keyCertSign,cRLSign"
issue() {  # name subject-address days-offset-start days
  local name="$1" ip="$2"
  quiet openssl req -newkey rsa:2048 -nodes -keyout "$name.key" -out "$name.csr" \
    -subj "/CN=tov test $name"
  printf 'subjectAltName=IP:%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' \
    "$ip" >"$name.ext"
  shift 2
  quiet openssl x509 -req -in "$name.csr" -CA ca.pem -CAkey ca.key -CAcreateserial \
    -out "$name.pem" -extfile "$name.ext" "$@"
}
issue server "$address" -days 2
issue other 127.9.9.9 -days 2
# Its end lies a day before its start, so it is expired from the start.
issue expired "$address" -days -1
quiet openssl req -x509 -newkey rsa:2048 -nodes -keyout self.key -out self.pem -days 2 \
  -subj "/CN=tov test self" -addext "subjectAltName=IP:$address"
