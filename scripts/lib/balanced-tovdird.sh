#!/usr/bin/env bash
# Two tovdird instances on one PostgreSQL database behind HAProxy, as the
# README's deployment picture shows: HAProxy on 127.0.50.1 port 21 and on
# the passive ports 30000-30099, forwarding each to the same port of the
# instance that `balance source` picks for the client's address, so that a
# client's control and data connections reach the same instance. The
# instances listen on 127.0.50.2 and 127.0.50.3. For tests and benchmarks,
# in a network namespace of their own.
#   scripts/lib/balanced-tovdird.sh start DIR TOVDIRD DB_URI [TOVDIRD_ARG]...
#   scripts/lib/balanced-tovdird.sh stop DIR
set -euo pipefail

usage="usage: scripts/lib/balanced-tovdird.sh start DIR TOVDIRD DB_URI [ARG]... | stop DIR"
[ $# -ge 2 ] || { echo "$usage" >&2; exit 2; }
action="$1"
dir="$2"
balancer=127.0.50.1
instances=(127.0.50.2 127.0.50.3)
pasv_ports=30000-30099

# shellcheck source=scripts/lib/wait-for.sh
source "$(dirname "${BASH_SOURCE[0]}")/wait-for.sh"

case "$action" in
  start)
    [ $# -ge 4 ] || { echo "$usage" >&2; exit 2; }
    tovdird="$3"
    db="$4"
    shift 4
    mkdir -p "$dir"
    : >"$dir/pids"
    declare -A pid_of
    for address in "${instances[@]}"; do
      "$tovdird" --db "$db" --listen "$address:21" --pasv-ports "$pasv_ports" "$@" \
        >"$dir/tovdird-$address.log" 2>&1 &
      pid_of[$address]=$!
      echo $! >>"$dir/pids"
    done
    cat >"$dir/haproxy.cfg" <<CFG
global
    maxconn 4000

defaults
    mode tcp
    timeout connect 5s
    timeout client 120s
    timeout server 120s

# The control port and the passive ports in one section: balance source
# sends both connections of a client to the same instance, and a server
# without a port receives the port the client connected to.
listen tovdird
    bind $balancer:21
    bind $balancer:$pasv_ports
    balance source
    server first ${instances[0]}
    server second ${instances[1]}
CFG
    # More front addresses, 127.0.51.1 to .N, for clients that cannot choose
    # their source address (see scripts/bench/postgres-bench.sh).
    for i in $(seq "${TOV_BALANCER_FRONTS:-0}"); do
      printf '    bind 127.0.51.%s:21\n    bind 127.0.51.%s:%s\n' "$i" "$i" "$pasv_ports" \
        >>"$dir/haproxy.cfg"
    done
    haproxy -f "$dir/haproxy.cfg" -db >"$dir/haproxy.log" 2>&1 &
    pid_of[$balancer]=$!
    echo $! >>"$dir/pids"
    for address in "${instances[@]}"; do
      wait_for "$address" 21 "${pid_of[$address]}" "$dir/tovdird-$address.log"
    done
    wait_for "$balancer" 21 "${pid_of[$balancer]}" "$dir/haproxy.log"
    echo "$balancer"
    ;;
  stop)
    if [ -f "$dir/pids" ]; then
      while read -r pid; do kill "$pid" 2>/dev/null || true; done <"$dir/pids"
      while read -r pid; do
        for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
      done <"$dir/pids"
      rm -f "$dir/pids"
    fi
    ;;
  *) echo "$usage" >&2; exit 2 ;;
esac
