#!/usr/bin/env bash
# The main job in one command: installs what is needed, builds the tool and
# the reference server, starts `tovdird --demo` on a loopback address, asks
# it for addresses and group listings with `tovftp`, and stops the server.
#   scripts/demo.sh
set -euo pipefail
cd "$(dirname "$0")/.."

# The demo needs no Windows cross-compilers or Wine.
TOV_WITH_WINE="${TOV_WITH_WINE:-0}" bash scripts/install-deps.sh

build=build/demo
echo "building tovdird and tovftp in $build ..."
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOV_BUILD_TESTS=OFF \
      -DTOV_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target tovdird tovftp >/dev/null
tovdird="$build/server/tovdird"
tovftp="$build/tools/tovftp"

log="$(mktemp)"
server_pid=""
stop_server() {
  if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then
    kill -TERM "$server_pid"
    wait "$server_pid" || true
  fi
  rm -f "$log"
}
trap stop_server EXIT

# Port 0: the server takes a free port and names it in its first log line.
"$tovdird" --demo --listen 127.0.0.1:0 2>"$log" &
server_pid=$!
port=""
for _ in $(seq 1 100); do
  port="$(sed -n 's/.* event=serving .* listen=127\.0\.0\.1:\([0-9]*\).*/\1/p' "$log")"
  [ -n "$port" ] && break
  kill -0 "$server_pid" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$port" ]; then
  echo "tovdird did not start:" >&2
  cat "$log" >&2
  exit 1
fi
echo
head -n 1 "$log"

run() {
  echo
  echo "\$ tovftp $*"
  "$tovftp" "$@"
}

run address 127.0.0.1 --port "$port" --id gw-01 --key alpha
run address 127.0.0.1 --port "$port" --id vault-2 --key beta
run groups 127.0.0.1 --port "$port" --name office

echo
echo "\$ tovftp groups 127.0.0.1 --port $port --name lab    (first and last lines)"
listing="$("$tovftp" groups 127.0.0.1 --port "$port" --name lab)"
echo "$listing" | head -n 4
echo "..."
echo "$listing" | tail -n 5

echo
echo "\$ tovftp address 127.0.0.1 --port $port --id gw-01 --key wrong"
status=0
"$tovftp" address 127.0.0.1 --port "$port" --id gw-01 --key wrong || status=$?
echo "(exit status $status)"

echo
echo "stopping tovdird"
