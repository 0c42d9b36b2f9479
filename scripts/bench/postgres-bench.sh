#!/usr/bin/env bash
# Lookups per second through the library with 16 and 64 clients at once,
# against one tovdird on SQLite, one on PostgreSQL, and two on PostgreSQL
# behind HAProxy (scripts/lib/balanced-tovdird.sh), each over a directory of
# 100,000 records; with the share of the CPU that the database took of all
# the CPU the servers and the database used. Also times the import of the
# 100,000 records into each database. Builds the release preset, starts a
# throwaway PostgreSQL cluster and runs in a network namespace of its own,
# so run it as root. Writes postgres-results.md into the output folder
# (default build/bench-results) and prints it.
#   scripts/bench/postgres-bench.sh [--seconds S] [--out DIR]
set -euo pipefail
cd "$(dirname "$0")/../.."

usage="usage: scripts/bench/postgres-bench.sh [--seconds S] [--out DIR]"
seconds=10
out="build/bench-results"
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) seconds="$2"; shift 2 ;;
    --out) out="$2"; shift 2 ;;
    *) echo "$usage" >&2; exit 2 ;;
  esac
done

if [ -z "${TOV_POSTGRES_BENCH_NETNS:-}" ]; then
  TOV_WITH_WINE="${TOV_WITH_WINE:-0}" bash scripts/install-deps.sh
  cmake --preset release >/dev/null
  cmake --build --preset release --target tov_bench tovdird DllTovFtpCtrl
  mkdir -p "$out"
  # shellcheck source=scripts/lib/bench-helpers.sh
  source scripts/lib/bench-helpers.sh
  in_own_netns TOV_POSTGRES_BENCH_NETNS "$0" --seconds "$seconds" --out "$out"
fi

# shellcheck source=scripts/lib/bench-helpers.sh
source scripts/lib/bench-helpers.sh

tovdird="$PWD/build/release/server/tovdird"
client="$PWD/build/release/bench/tov_bench"
work="$(mktemp -d /tmp/tovdird-postgres-bench.XXXXXX)"
chmod 755 "$work"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  scripts/lib/balanced-tovdird.sh stop "$work/balanced" || true
  scripts/lib/postgres-cluster.sh remove "$work/cluster" || true
  rm -rf "$work"
}
trap cleanup EXIT

# Clients of the balanced set-up reach it from source addresses of their
# own: the library cannot choose one, so each of 16 front addresses is
# routed from a source address of its own.
fronts=16
route_fronts "$fronts"

# The directory: the benchmark's record among 100,000 others.
python3 - "$work/records.csv" <<'PY'
import sys
with open(sys.argv[1], "w") as f:
    f.write("kind,name,id24,key32,address\n")
    f.write("primary,bench,bench-id,bench-key,10.20.30.40\n")
    for i in range(99_999):
        f.write(f"primary,group-{i % 2000},id-{i},key-{i % 97},10.{i // 65536}.{i // 256 % 256}.{i % 256}\n")
PY

server="$(scripts/lib/postgres-cluster.sh start "$work/cluster" 5432)"
psql -q "$server" -c "CREATE DATABASE tovdird_bench"
pg="${server%/postgres}/tovdird_bench"
sqlite="$work/directory.db"

import_seconds() {
  local start end
  start=$(date +%s.%N)
  "$tovdird" --db "$1" --import "$work/records.csv" --import-only 2>/dev/null
  end=$(date +%s.%N)
  minus "$end" "$start" | xargs printf '%.1f'
}
sqlite_import=$(import_seconds "$sqlite")
pg_import=$(import_seconds "$pg")

postgres_pids() { pgrep -u postgres -d ' ' postgres || true; }

# Runs `count` clients for the set seconds; prints "lookups/s db_share".
measure() {
  local count="$1" target="$3" servers db
  local before_server before_db after_server after_db
  read -ra servers <<<"$2"
  read -ra db <<<"$(postgres_pids)"
  before_server=$(cpu_of "${servers[@]}")
  before_db=$(cpu_of "${db[@]}")
  local start end clients=()
  start=$(date +%s.%N)
  for c in $(seq "$count"); do
    local address="$target"
    [ "$target" = fronts ] && address="127.0.51.$(( (c - 1) % fronts + 1 ))"
    "$client" client --client library --lookup address --server "$address" \
      --count 100000 --max-seconds "$seconds" --count-file "$work/count-$c" &
    clients+=($!)
  done
  local failed=0
  for pid in "${clients[@]}"; do wait "$pid" || failed=$((failed + 1)); done
  end=$(date +%s.%N)
  read -ra db <<<"$(postgres_pids)"
  after_server=$(cpu_of "${servers[@]}")
  after_db=$(cpu_of "${db[@]}")
  local done_total
  done_total=$(cat "$work"/count-* | awk '{s += $1} END {print s}')
  rm -f "$work"/count-*
  awk -v n="$done_total" -v t="$(minus "$end" "$start")" -v f="$failed" \
    -v s="$(minus "$after_server" "$before_server")" -v d="$(minus "$after_db" "$before_db")" \
    'BEGIN { share = (s + d) > 0 ? 100 * d / (s + d) : 0;
             printf "%.0f | %.0f%% | %d\n", n / t, share, f }'
}

# shellcheck source=scripts/lib/wait-for.sh
source scripts/lib/wait-for.sh

start_tovdird() {
  "$tovdird" --db "$1" --listen "$2:21" --max-clients 200 --max-per-address 200 \
    2>"$work/tovdird-$2.log" &
  pids+=($!)
  wait_for "$2" 21 "${pids[-1]}" "$work/tovdird-$2.log" || exit 1
}

rows=()
start_tovdird "$sqlite" 127.0.70.1
sqlite_pid=${pids[-1]}
# SQLite runs inside tovdird: its share is in tovdird's own.
for n in 16 64; do
  rows+=("| one tovdird, SQLite | $n | $(measure "$n" "$sqlite_pid" 127.0.70.1 | sed 's/| 0% |/| (in process) |/') |")
done
start_tovdird "$pg" 127.0.70.2
pg_pid=${pids[-1]}
for n in 16 64; do rows+=("| one tovdird, PostgreSQL | $n | $(measure "$n" "$pg_pid" 127.0.70.2) |"); done
kill "$sqlite_pid" "$pg_pid"

TOV_BALANCER_FRONTS=$fronts scripts/lib/balanced-tovdird.sh start "$work/balanced" "$tovdird" "$pg" \
  --max-clients 200 --max-per-address 200 >/dev/null
balanced_pids=$(head -n 2 "$work/balanced/pids" | tr '\n' ' ')
for n in 16 64; do
  rows+=("| two tovdird, PostgreSQL, HAProxy | $n | $(measure "$n" "$balanced_pids" fronts) |")
done

report="$out/postgres-results.md"
{
  echo "# tovdird on SQLite and on PostgreSQL"
  echo
  echo "$(nproc) processors, ${seconds} s per row, address lookups through the library"
  echo "(each client a process of its own), a directory of 100,000 records."
  echo "Database share: the database's CPU time over that of the database and the"
  echo "tovdird processes together (HAProxy not counted)."
  echo
  echo "| Set-up | Clients | Lookups/s | Database share of CPU | Failed clients |"
  echo "|---|---:|---:|---:|---:|"
  printf '%s\n' "${rows[@]}"
  echo
  echo "Import of the 100,000 records: SQLite ${sqlite_import} s, PostgreSQL ${pg_import} s."
} >"$report"
cat "$report"
echo "written: $report"
