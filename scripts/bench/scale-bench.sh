#!/usr/bin/env bash
# How tovdird scales out, over the generated directory of tov_directory_bench
# (bench/directory): clients are threads of `tov_directory_bench --load`,
# which checks every answer, against servers this script starts on CPUs of
# their own (clients 0-5, tovdird 6-9, PostgreSQL 10-12, HAProxy 13-14). Parts:
#   cpus      one tovdird on 1, 2 and 4 CPUs with --threads as many or
#             twice as many, on SQLite and on PostgreSQL; two on PostgreSQL
#             each on CPUs of its own, and the two sharing those CPUs (half
#             of the clients asking each)
#   balancer  two tovdird on PostgreSQL behind HAProxy in TCP mode
#             (scripts/lib/balanced-tovdird.sh, balance source, clients from
#             16 source addresses) against the same two with half of the
#             clients given each one's address
#   buffers   one tovdird over a directory of --big records on PostgreSQL
#             with the default shared_buffers (128 MB) and with 1 GB, the
#             database read into them (pg_prewarm) first
# Each row is run --runs times and shows the range: lookups per second, CPU
# time per lookup of tovdird, HAProxy and PostgreSQL (user + system, from
# /proc), and the machine's 1-minute load average at the start of each run.
# Builds the release preset and runs in a network namespace of its own, as
# root. Writes scale-results.md into the output folder (default
# build/bench-results) and prints it. On a machine of fewer than 15 CPUs
# nothing is pinned. --quick: 2,000 records (5,000 for buffers), 1 s, once.
#   scripts/bench/scale-bench.sh [--seconds S] [--runs R] [--records N] [--big N]
#                                [--out DIR] [--quick] [cpus|balancer|buffers]...
set -euo pipefail
cd "$(dirname "$0")/../.."

usage="usage: scripts/bench/scale-bench.sh [--seconds S] [--runs R] [--records N] [--big N] [--out DIR] [--quick] [PART]..."
seconds=10
runs=2
records=100000
big=1000000
out="build/bench-results"
parts=()
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) seconds="$2"; shift 2 ;;
    --runs) runs="$2"; shift 2 ;;
    --records) records="$2"; shift 2 ;;
    --big) big="$2"; shift 2 ;;
    --out) out="$2"; shift 2 ;;
    --quick) seconds=1; runs=1; records=2000; big=5000; shift ;;
    cpus|balancer|buffers) parts+=("$1"); shift ;;
    *) echo "$usage" >&2; exit 2 ;;
  esac
done
[ "${#parts[@]}" -gt 0 ] || parts=(cpus balancer buffers)

# shellcheck source=scripts/lib/bench-helpers.sh
source scripts/lib/bench-helpers.sh
# shellcheck source=scripts/lib/wait-for.sh
source scripts/lib/wait-for.sh

if [ -z "${TOV_SCALE_BENCH_NETNS:-}" ]; then
  cmake --preset release >/dev/null
  cmake --build --preset release --target tov_directory_bench tovdird
  mkdir -p "$out"
  in_own_netns TOV_SCALE_BENCH_NETNS "$0" --seconds "$seconds" --runs "$runs" \
    --records "$records" --big "$big" --out "$out" "${parts[@]}"
fi

tovdird="$PWD/build/release/server/tovdird"
bench="$PWD/build/release/bench/tov_directory_bench"
work="$(mktemp -d /tmp/tov-scale-bench.XXXXXX)"
chmod 755 "$work"
cleanup() {
  # The servers still running: background jobs of this shell not yet waited for.
  local pid
  for pid in $(jobs -p); do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  scripts/lib/balanced-tovdird.sh stop "$work/balanced" || true
  scripts/lib/postgres-cluster.sh remove "$work/cluster" || true
  rm -rf "$work"
}
trap cleanup EXIT

# The CPUs: tovdird's are 6-9, counted from 0 here (`server_cpus FIRST
# COUNT`); on a smaller machine every set is all of its CPUs.
cpus=$(nproc)
if [ "$cpus" -ge 15 ]; then
  client_cpus=0-5
  pg_cpus=10-12
  haproxy_cpus=13-14
  server_cpus() { echo "$((6 + $1))-$((6 + $1 + $2 - 1))"; }
else
  client_cpus="0-$((cpus - 1))"
  pg_cpus=$client_cpus
  haproxy_cpus=$client_cpus
  server_cpus() { echo "$client_cpus"; }
fi

fronts=16
route_fronts "$fronts"
server="$(taskset -c "$pg_cpus" scripts/lib/postgres-cluster.sh start "$work/cluster" 5432)"
postmaster() { head -n 1 "$work/cluster/data/postmaster.pid"; }

# import DB N: the directory of N records into DB; prints the seconds.
import() {
  local start end
  [ -f "$work/directory-$2.csv" ] ||
    taskset -c "$client_cpus" "$bench" --records "$2" --write-csv "$work/directory-$2.csv"
  start=$(date +%s.%N)
  taskset -c "$client_cpus" "$tovdird" records import --db "$1" --create "$work/directory-$2.csv" \
    >"$work/import.log" 2>&1 || { cat "$work/import.log" >&2; exit 1; }
  end=$(date +%s.%N)
  minus "$end" "$start" | xargs printf '%.1f'
}

# start_server CPUS THREADS DB ADDRESS: one tovdird, its id in $started.
start_server() {
  taskset -c "$1" "$tovdird" --db "$3" --listen "$4:21" --threads "$2" \
    --max-clients 1000 --max-per-address 1000 >"$work/tovdird-$4.log" 2>&1 &
  started=$!
  wait_for "$4" 21 "$started" "$work/tovdird-$4.log"
}
stop_servers() {
  local pid
  for pid in "$@"; do kill "$pid" 2>/dev/null || true; done
  for pid in "$@"; do wait "$pid" 2>/dev/null || true; done
}

# "min–max" of the numbers on stdin (one when they are all the same).
range() {
  awk 'NR == 1 || $1 < lo { lo = $1 } NR == 1 || $1 > hi { hi = $1 }
       END { if (NR == 0) print "-"; else if (lo == hi) print lo; else print lo "–" hi }'
}

# measure RECORDS CLIENTS TARGETS [BENCH_ARG]...: --runs runs of the
# clients; prints the ranges of each of the program's columns (lookups/s,
# then CPU µs per lookup of each --watch and of PostgreSQL), then that of
# the load average, " | " between them, and adds failed and wrong lookups
# to $work/failed.
measure() {
  local n="$1" clients="$2" targets="$3" run
  shift 3
  : >"$work/runs"
  for run in $(seq "$runs"); do
    cut -d ' ' -f 1 /proc/loadavg >>"$work/load"
    taskset -c "$client_cpus" "$bench" --records "$n" --clients "$clients" \
      --seconds "$seconds" --load "$targets" "$@" >>"$work/runs" ||
      echo "run $run of $clients clients against $targets: lookups failed" >&2
  done
  awk '{ f += $2; w += $3 } END { print f + 0, w + 0 }' "$work/runs" >>"$work/failed"
  local columns=() column joined
  for column in $(seq 1 "$(awk '{ print NF; exit }' "$work/runs")"); do
    [ "$column" = 2 ] || [ "$column" = 3 ] ||
      columns+=("$(awk -v c="$column" '{ print $c }' "$work/runs" | range)")
  done
  columns+=("$(range <"$work/load")")
  rm -f "$work/load"
  joined=$(IFS='|'; echo "${columns[*]}")
  echo "${joined//|/ | }"
}
: >"$work/failed"

# The clients' targets: one address, the two instances' own, the fronts.
one=127.0.70.1:21
both=127.0.70.1:21,127.0.70.2:21
direct=127.0.50.2:21,127.0.50.3:21
front_list=$(seq -f "127.0.51.%g:21" "$fronts" | paste -sd ,)

report="$out/scale-results.md"
{
  echo "# Scaling tovdird out"
  echo
  echo "$cpus processors (clients on $client_cpus, PostgreSQL on $pg_cpus, HAProxy on"
  echo "$haproxy_cpus), ${seconds} s per run, $runs runs per row (ranges over them),"
  echo "address lookups by client threads over the generated directory, every answer"
  echo "checked. CPU: user + system time per lookup. Load: the 1-minute load average"
  echo "at the start of each run."
} >"$report"

psql -q "$server" -c "CREATE DATABASE tovdird_scale" -c "CREATE DATABASE tovdird_big"
pg="${server%/postgres}/tovdird_scale"
sqlite="$work/directory.db"

if [[ " ${parts[*]} " == *" cpus "* || " ${parts[*]} " == *" balancer "* ]]; then
  pg_import=$(import "$pg" "$records")
  sqlite_import=""
  [[ " ${parts[*]} " != *" cpus "* ]] || sqlite_import=$(import "$sqlite" "$records")
  echo >>"$report"
  echo "Import of $records records: PostgreSQL $pg_import s${sqlite_import:+, SQLite $sqlite_import s}." \
    >>"$report"
fi

if [[ " ${parts[*]} " == *" cpus "* ]]; then
  rows=()
  # cpus_row STORE CPU_COUNT THREADS CLIENTS
  for spec in "SQLite 1 1 16" "SQLite 2 2 16" "SQLite 4 4 16" "SQLite 4 4 64" \
              "PostgreSQL 1 1 16" "PostgreSQL 1 2 16" "PostgreSQL 2 2 16" "PostgreSQL 2 4 16" \
              "PostgreSQL 4 4 16" "PostgreSQL 4 8 16" "PostgreSQL 4 4 64"; do
    read -r store count threads clients <<<"$spec"
    db=$pg; pg_cell=()
    if [ "$store" = SQLite ]; then db=$sqlite; else pg_cell=(--postgres-pid "$(postmaster)"); fi
    start_server "$(server_cpus 0 "$count")" "$threads" "$db" 127.0.70.1
    first=$started
    row=$(measure "$records" "$clients" "$one" --watch "$first" "${pg_cell[@]}")
    # SQLite's CPU is tovdird's own; the load average is the last cell.
    [ "$store" = PostgreSQL ] || row="${row% | *} | (in process) | ${row##* | }"
    rows+=("| one tovdird | $store | $count | $threads | $clients | $row |")
    stop_servers "$first"
  done
  # Two instances, each on CPUs of its own or both on all of them.
  for spec in "1 own 16" "1 shared 16" "2 own 16" "2 shared 16" "2 own 64" "2 shared 64"; do
    read -r count how clients <<<"$spec"
    if [ "$how" = own ]; then
      a=$(server_cpus 0 "$count"); b=$(server_cpus "$count" "$count")
      label="two tovdird, $count CPU(s) each"
    else
      a=$(server_cpus 0 $((2 * count))); b=$a
      label="two tovdird sharing $((2 * count)) CPUs"
    fi
    start_server "$a" "$count" "$pg" 127.0.70.1
    first=$started
    start_server "$b" "$count" "$pg" 127.0.70.2
    second=$started
    row=$(measure "$records" "$clients" "$both" --watch "$first,$second" \
      --postgres-pid "$(postmaster)")
    rows+=("| $label | PostgreSQL | $((2 * count)) | $count each | $clients | $row |")
    stop_servers "$first" "$second"
  done
  {
    echo
    echo "## tovdird per CPU ($records records)"
    echo
    echo "| Set-up | Store | tovdird CPUs | --threads | Clients | Lookups/s | tovdird CPU per lookup (µs) | PostgreSQL CPU per lookup (µs) | Load |"
    echo "|---|---|---:|---:|---:|---:|---:|---:|---:|"
    printf '%s\n' "${rows[@]}"
  } >>"$report"
fi

if [[ " ${parts[*]} " == *" balancer "* ]]; then
  rows=()
  # HAProxy starts on its CPU and sizes its threads by it; the instances are
  # then moved to CPUs of their own, two each.
  TOV_BALANCER_FRONTS=$fronts taskset -c "$haproxy_cpus" \
    scripts/lib/balanced-tovdird.sh start "$work/balanced" "$tovdird" "$pg" \
    --threads 2 --max-clients 1000 --max-per-address 1000 >/dev/null
  mapfile -t balanced <"$work/balanced/pids"
  taskset -a -p -c "$(server_cpus 0 2)" "${balanced[0]}" >/dev/null
  taskset -a -p -c "$(server_cpus 2 2)" "${balanced[1]}" >/dev/null
  for clients in 16 64; do
    for how in haproxy direct; do
      targets=$direct
      label="two tovdird, half of the clients given each address"
      if [ "$how" = haproxy ]; then targets=$front_list; label="two tovdird behind HAProxy"; fi
      row=$(measure "$records" "$clients" "$targets" --watch "${balanced[0]},${balanced[1]}" \
        --watch "${balanced[2]}" --postgres-pid "$(postmaster)")
      rows+=("| $label | $clients | $row |")
    done
  done
  scripts/lib/balanced-tovdird.sh stop "$work/balanced"
  {
    echo
    echo "## What a balancer costs ($records records, PostgreSQL, each tovdird on 2 CPUs, --threads 2)"
    echo
    echo "| Set-up | Clients | Lookups/s | tovdird CPU per lookup (µs) | HAProxy CPU per lookup (µs) | PostgreSQL CPU per lookup (µs) | Load |"
    echo "|---|---:|---:|---:|---:|---:|---:|"
    printf '%s\n' "${rows[@]}"
  } >>"$report"
fi

if [[ " ${parts[*]} " == *" buffers "* ]]; then
  rows=()
  big_db="${server%/postgres}/tovdird_big"
  big_import=$(import "$big_db" "$big")
  psql -q "$big_db" -c "CREATE EXTENSION IF NOT EXISTS pg_prewarm"
  size=$(psql -qtA "$big_db" -c "SELECT pg_size_pretty(pg_database_size(current_database()))")
  for buffers in 128MB 1GB; do
    scripts/lib/postgres-cluster.sh stop "$work/cluster"
    TOV_POSTGRES_SETTINGS="-c shared_buffers=$buffers" taskset -c "$pg_cpus" \
      scripts/lib/postgres-cluster.sh start "$work/cluster" 5432 >/dev/null
    # Every table and index read in, as far as the buffers hold them.
    psql -qtA "$big_db" -c "SELECT sum(pg_prewarm(c.oid::regclass)) FROM pg_class AS c
      JOIN pg_namespace AS n ON n.oid = c.relnamespace
      WHERE n.nspname = 'public' AND c.relkind IN ('r', 'i')" >/dev/null
    start_server "$(server_cpus 0 4)" 4 "$big_db" 127.0.70.1
    first=$started
    row=$(measure "$big" 16 "$one" --watch "$first" --postgres-pid "$(postmaster)")
    rows+=("| $buffers | 16 | $row |")
    stop_servers "$first"
  done
  {
    echo
    echo "## shared_buffers ($big records, PostgreSQL, one tovdird on 4 CPUs, --threads 4)"
    echo
    echo "Database: $size; import: $big_import s."
    echo
    echo "| shared_buffers | Clients | Lookups/s | tovdird CPU per lookup (µs) | PostgreSQL CPU per lookup (µs) | Load |"
    echo "|---|---:|---:|---:|---:|---:|"
    printf '%s\n' "${rows[@]}"
  } >>"$report"
fi

read -r failed wrong < <(awk '{ f += $1; w += $2 } END { print f + 0, w + 0 }' "$work/failed")
echo >>"$report"
echo "Lookups failed: $failed; answered wrong: $wrong." >>"$report"
cat "$report"
echo "written: $report"
[ "$failed" = 0 ] && [ "$wrong" = 0 ]
