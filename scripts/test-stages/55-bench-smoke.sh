#!/usr/bin/env bash
# The benchmarks stay alive: builds every benchmark (release preset) and runs
# each once in its quickest mode, in a network namespace of its own, with
# both plots drawn. The figures are not judged; a benchmark passes when it
# runs to its end and writes its report.
set -euo pipefail
cd "$(dirname "$0")/../.."

cmake --preset release >/dev/null
cmake --build --preset release --target tov_bench tov_bench_server tov_c_host \
  tov_bench_shared_runtime_library tov_load_bench tov_store_bench tov_directory_bench \
  tov_tls_bench tovdird DllTovFtpCtrl

out="$(mktemp -d /tmp/tov-bench-smoke.XXXXXX)"
trap 'rm -rf "$out"' EXIT
failed=()
# run NAME COMMAND...: the command in a network namespace of its own, its
# output kept and shown when it fails.
run() {
  local name="$1"; shift
  echo "--- $name"
  if unshare -n bash -c 'ip link set lo up && exec "$@"' "$name" "$@" >"$out/$name.log" 2>&1; then
    echo "ran: $name"
  else
    tail -n 40 "$out/$name.log" >&2
    echo "FAILED: $name" >&2
    failed+=("$name")
  fi
}

run tov_bench build/release/bench/tov_bench run --quick --out "$out" \
  --tovdird build/release/server/tovdird
for section in "## Per lookup" "## Scaling of a group listing" "## Throughput" \
               "## Over a delayed link" "## Loading the library into a C host"; do
  grep -qF "$section" "$out/results.md" 2>/dev/null ||
    { echo "FAILED: results.md lacks \"$section\"" >&2; failed+=("report"); }
done
for plot in scaling delayed; do
  gnuplot -e "datafile='$out/$plot.dat'; outfile='$out/$plot.png'" "bench/comparison/$plot.gp" &&
    [ -s "$out/$plot.png" ] || { echo "FAILED: $plot.png" >&2; failed+=("$plot plot"); }
done

# A few seconds of each load part: enough to show that each still runs.
run tov_load_bench build/release/bench/tov_load_bench --tovdird build/release/server/tovdird \
  --out "$out" --soak-seconds 2 --window-seconds 1 --idle-connections 100 --clients-seconds 1
[ -s "$out/load-results.md" ] || { echo "FAILED: no load-results.md" >&2; failed+=("load report"); }

run tov_store_bench build/release/bench/tov_store_bench --benchmark_min_time=0.01

# A small directory on SQLite: import, serve, look up and edit, once each.
run tov_directory_bench build/release/bench/tov_directory_bench --records 2000 --seconds 1 \
  --sqlite-only --work "$out"

# Every part of the scaling benchmark over a small directory: PostgreSQL,
# HAProxy and the pinned instances start and answer.
run scale-bench env TOV_SCALE_BENCH_NETNS=1 bash scripts/bench/scale-bench.sh --quick --out "$out"
[ -s "$out/scale-results.md" ] || { echo "FAILED: no scale-results.md" >&2; failed+=("scale report"); }

run tov_tls_bench build/release/bench/tov_tls_bench --quick --out "$out/tls-results.md"
[ -s "$out/tls-results.md" ] || { echo "FAILED: no tls-results.md" >&2; failed+=("tls report"); }

if [ "${#failed[@]}" -gt 0 ]; then
  echo "benchmarks that failed: ${failed[*]}" >&2
  exit 1
fi
echo "every benchmark ran"
