#!/usr/bin/env bash
# The directory on PostgreSQL: starts a throwaway cluster (Debian's
# postgresql, run as the postgres user) and two tovdird instances behind
# HAProxy, then runs the store and server tests against the database, the
# group listings through the balancer, and last, alone, the outage tests that
# stop and restart the database, and hang it (SIGSTOP) and let it go on.
# Stops everything at the end, also on failure. Runs in a network namespace
# of its own, so it needs root.
set -euo pipefail
cd "$(dirname "$0")/../.."

if [ -z "${TOV_POSTGRES_STAGE_NETNS:-}" ]; then
  # shellcheck disable=SC2016  # expanded by the inner shell
  exec unshare -n env TOV_POSTGRES_STAGE_NETNS=1 bash -c 'ip link set lo up && exec bash "$0"' "$0"
fi

cmake --preset debug
cmake --build --preset debug

work="$(mktemp -d /tmp/tovdird-postgres.XXXXXX)"
chmod 755 "$work"
cleanup() {
  scripts/lib/balanced-tovdird.sh stop "$work/balanced" || true
  scripts/lib/postgres-cluster.sh remove "$work/cluster" || true
  rm -rf "$work"
}
trap cleanup EXIT

server="$(scripts/lib/postgres-cluster.sh start "$work/cluster" 5432)"
psql -q "$server" -c "CREATE DATABASE tovdird_tests" -c "CREATE DATABASE tovdird_balanced"
base="${server%/postgres}"

export TOVDIRD_TEST_POSTGRES="$base/tovdird_tests"
export TOVDIRD_TEST_BALANCED_DB="$base/tovdird_balanced"
export TOVDIRD_TEST_POSTGRES_STOP="$PWD/scripts/lib/postgres-cluster.sh stop $work/cluster"
export TOVDIRD_TEST_POSTGRES_START="$PWD/scripts/lib/postgres-cluster.sh start $work/cluster 5432 >/dev/null"
export TOVDIRD_TEST_POSTGRES_PAUSE="$PWD/scripts/lib/postgres-cluster.sh pause $work/cluster"
export TOVDIRD_TEST_POSTGRES_RESUME="$PWD/scripts/lib/postgres-cluster.sh resume $work/cluster"

# The balanced instances serve the sample directory, created once here.
build/debug/server/tovdird --db "$TOVDIRD_TEST_BALANCED_DB" --demo --import-only
balancer="$(scripts/lib/balanced-tovdird.sh start "$work/balanced" build/debug/server/tovdird \
  "$TOVDIRD_TEST_BALANCED_DB")"
export TOVDIRD_TEST_BALANCER="$balancer"

# The tests of the store and of the server, over PostgreSQL this time.
backed='DirectoryStoreTest|ImportTest|RecordsCommandTest.ImportsRestarts|BackupRestoreTest|StorePoolTest|StoreWorkersTest|FtpServerSessionTest|RecordCsv\.|Port21Test|DirectoryServerTest|TovdirdProgram|ServerBoundsTest|PostgresStoreTest|BalancedListing'
outage='PostgresStoreTest.AnOutage|PostgresStoreTest.AHungDatabase'
ctest --preset debug -j 3 --output-on-failure -R "$backed" -E "$outage"
# One at a time: each stops the database under the other.
ctest --preset debug -j 1 --output-on-failure -R "$outage"
