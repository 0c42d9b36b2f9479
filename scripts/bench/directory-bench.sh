#!/usr/bin/env bash
# tov_directory_bench (bench/directory) at each size given, on SQLite and on a
# throwaway PostgreSQL cluster, every process on CPUs of its own: the
# clients on 0-3, tovdird on 4-7, PostgreSQL on 8-11. Builds the release
# preset and runs in a network namespace of its own, so run it as root.
# Appends to directory-results.md in the output folder (default
# build/bench-results) and prints it. --tovdird runs another tovdird build.
#   scripts/bench/directory-bench.sh [--seconds S] [--out DIR] [--tovdird PATH] [N...]
set -euo pipefail
cd "$(dirname "$0")/../.."

seconds=10
out="build/bench-results"
tovdird=""
sizes=()
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) seconds="$2"; shift 2 ;;
    --out) out="$2"; shift 2 ;;
    --tovdird) tovdird="$2"; shift 2 ;;
    *) sizes+=("$1"); shift ;;
  esac
done
[ "${#sizes[@]}" -gt 0 ] || sizes=(10000 100000 1000000)

if [ -z "${TOV_DIRECTORY_BENCH_NETNS:-}" ]; then
  cmake --preset release >/dev/null
  cmake --build --preset release --target tov_directory_bench tovdird
  mkdir -p "$out"
  args=(--seconds "$seconds" --out "$out")
  [ -z "$tovdird" ] || args+=(--tovdird "$tovdird")
  # shellcheck disable=SC2016  # expanded by the inner shell
  exec unshare -n env TOV_DIRECTORY_BENCH_NETNS=1 \
    bash -c 'ip link set lo up && exec bash "$0" "$@"' "$0" "${args[@]}" "${sizes[@]}"
fi

work="$(mktemp -d /tmp/tov-directory-bench.XXXXXX)"
chmod 755 "$work"
trap 'scripts/lib/postgres-cluster.sh remove "$work/cluster" || true; rm -rf "$work"' EXIT
server="$(taskset -c 8-11 scripts/lib/postgres-cluster.sh start "$work/cluster" 5432)"
results="$out/directory-results.md"
for n in "${sizes[@]}"; do
  # PostgreSQL's CPU: this cluster's postmaster and backends, no other's.
  bench=(build/release/bench/tov_directory_bench --records "$n" --seconds "$seconds"
         --postgres "$server" --postgres-pid "$(head -n 1 "$work/cluster/data/postmaster.pid")"
         --server-cpus 4-7 --work "$work" --out "$results")
  [ -z "$tovdird" ] || bench+=(--tovdird "$tovdird")
  taskset -c 0-3 "${bench[@]}"
done
cat "$results"
