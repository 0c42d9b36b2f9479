#!/usr/bin/env bash
# The soak: every attack on tovdird at once (rotating-address password
# guessing, connections held without a login, a header flood and idle
# connections on the metrics port) beside 16 host threads that use the
# built library, which must see no failure. Over SQLite; then, where
# Debian's PostgreSQL server is installed, over PostgreSQL with the
# database hung (SIGSTOP) for a while. In a network namespace of its own,
# so it needs root.
#   TOV_SOAK_SECONDS   how long each run lasts (default 20; longer by hand)
set -euo pipefail
cd "$(dirname "$0")/../.."

if [ -z "${TOV_SOAK_STAGE_NETNS:-}" ]; then
  # shellcheck disable=SC2016  # expanded by the inner shell
  exec unshare -n env TOV_SOAK_STAGE_NETNS=1 bash -c 'ip link set lo up && exec bash "$0"' "$0"
fi

cmake --preset debug
cmake --build --preset debug

seconds="${TOV_SOAK_SECONDS:-20}"
work="$(mktemp -d /tmp/tovdird-soak.XXXXXX)"
chmod 755 "$work"
cleanup() {
  if [ -d "$work/cluster" ]; then
    scripts/lib/postgres-cluster.sh resume "$work/cluster" 2>/dev/null || true
    scripts/lib/postgres-cluster.sh remove "$work/cluster" || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

soak=(build/debug/tests/soak/tovdird_soak --tovdird build/debug/server/tovdird
      --library build/debug/lookup/libDllTovFtpCtrl.so --seconds "$seconds")

mkdir -p "$work/sqlite"
"${soak[@]}" --work "$work/sqlite"

if compgen -G '/usr/lib/postgresql/*/bin/initdb' >/dev/null; then
  server="$(scripts/lib/postgres-cluster.sh start "$work/cluster" 5432)"
  psql -q "$server" -c "CREATE DATABASE tovdird_soak"
  mkdir -p "$work/postgres"
  "${soak[@]}" --work "$work/postgres" --db "${server%/postgres}/tovdird_soak" \
    --pause "$PWD/scripts/lib/postgres-cluster.sh pause $work/cluster" \
    --resume "$PWD/scripts/lib/postgres-cluster.sh resume $work/cluster"
else
  echo "no PostgreSQL server installed: the soak with a hung database is left out"
fi
