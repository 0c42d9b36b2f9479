#!/usr/bin/env bash
# A throwaway PostgreSQL cluster from Debian's postgresql package, for tests
# and benchmarks: created in a folder of its own, run as the postgres user,
# listening on 127.0.0.1 only, with trust authentication (nothing but this
# machine's loopback reaches it). Needs root.
#   scripts/lib/postgres-cluster.sh start DIR [PORT]   create (once) and start; prints the URI
#   scripts/lib/postgres-cluster.sh stop DIR           stop (fast), keeping DIR
#   scripts/lib/postgres-cluster.sh remove DIR         stop and delete DIR
#   scripts/lib/postgres-cluster.sh pause DIR          SIGSTOP the server and its backends: a hung database
#   scripts/lib/postgres-cluster.sh resume DIR         SIGCONT them
# TOV_POSTGRES_SETTINGS adds server settings to a start, as postgres's own
# options: TOV_POSTGRES_SETTINGS="-c shared_buffers=1GB".
set -euo pipefail

usage="usage: scripts/lib/postgres-cluster.sh start DIR [PORT] | stop DIR | remove DIR | pause DIR | resume DIR"
[ $# -ge 2 ] || { echo "$usage" >&2; exit 2; }
action="$1"
dir="$2"
port="${3:-5432}"

bindir="$(printf '%s\n' /usr/lib/postgresql/*/bin | sort -V | tail -n 1)"
[ -x "$bindir/initdb" ] || { echo "no PostgreSQL server found (install postgresql)" >&2; exit 1; }

# Without the caller's temporary folder, which may be one postgres cannot write.
as_postgres() { runuser -u postgres -- env -u TMPDIR -u TEST_TMPDIR "$@"; }

case "$action" in
  start)
    mkdir -p "$dir"
    chown postgres: "$dir"
    chmod 700 "$dir"
    if [ ! -f "$dir/data/PG_VERSION" ]; then
      as_postgres "$bindir/initdb" -D "$dir/data" -U postgres --auth=trust \
        --encoding=UTF8 --locale=C >"$dir/initdb.log" 2>&1 ||
        { cat "$dir/initdb.log" >&2; exit 1; }
    fi
    # The socket lives in the cluster's folder, so that nothing of the
    # machine's own PostgreSQL (if any) is touched.
    as_postgres "$bindir/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 \
      -o "-c listen_addresses=127.0.0.1 -c port=$port -c unix_socket_directories=$dir ${TOV_POSTGRES_SETTINGS:-}" \
      start >/dev/null || { cat "$dir/server.log" >&2; exit 1; }
    echo "postgresql://postgres@127.0.0.1:$port/postgres"
    ;;
  stop)
    if [ -f "$dir/data/postmaster.pid" ]; then
      as_postgres "$bindir/pg_ctl" -D "$dir/data" -m fast -w -t 60 stop >/dev/null
    fi
    ;;
  pause|resume)
    # The postmaster's pid is the first line of postmaster.pid; its
    # children are the backends and the background workers.
    postmaster="$(head -n 1 "$dir/data/postmaster.pid")"
    signal=STOP
    [ "$action" = resume ] && signal=CONT
    # shellcheck disable=SC2046  # one pid a word
    kill -s "$signal" "$postmaster" $(ps -o pid= --ppid "$postmaster")
    ;;
  remove)
    "$0" stop "$dir" || true
    rm -rf "$dir"
    ;;
  *) echo "$usage" >&2; exit 2 ;;
esac
