#!/usr/bin/env bash
# Builds the release preset and runs every benchmark in one go: the library
# side by side with a minimal plain-socket client and libcurl, the server
# variants, the scaling of group listings, the round trips over a delayed
# link, the cost of loading the library into a C host and the throughput with
# 16 clients. Writes results.md, scaling.dat, scaling.png, delayed.dat and
# delayed.png into the output folder (default build/bench-results) and prints
# the tables.
#   scripts/bench/bench.sh [--quick] [--out DIR] [--only lookups|scaling|throughput|delayed|load]
# The servers listen on loopback port 21 (127.0.8.x), so run it as root.
# The load runs (soak, idle, clients) are scripts/bench/load-bench.sh; --only with
# one of them runs that script.
set -euo pipefail
cd "$(dirname "$0")/../.."

all_args=("$@")
out="build/bench-results"
extra=()
while [ $# -gt 0 ]; do
  case "$1" in
    --out) out="$2"; shift 2 ;;
    --quick) extra+=(--quick); shift ;;
    --only)
      case "${2:-}" in
        soak|idle|clients) exec scripts/bench/load-bench.sh "${all_args[@]}" ;;
      esac
      extra+=(--only "$2"); shift 2 ;;
    *) echo "usage: scripts/bench/bench.sh [--quick] [--out DIR] [--only lookups|scaling|throughput|delayed|load|soak|idle|clients]" >&2
       exit 2 ;;
  esac
done

for tool in strace gnuplot; do
  command -v "$tool" >/dev/null || { echo "missing $tool: run scripts/install-deps.sh" >&2; exit 1; }
done

cmake --preset release >/dev/null
targets=(tov_bench tov_bench_server tov_c_host tov_bench_shared_runtime_library)
if [ -f server/CMakeLists.txt ] && grep -q tovdird server/CMakeLists.txt; then targets+=(tovdird); fi
cmake --build --preset release --target "${targets[@]}"

tovdird="build/release/server/tovdird"
if [ -x "$tovdird" ]; then extra+=(--tovdird "$tovdird"); fi

mkdir -p "$out"
build/release/bench/tov_bench run --out "$out" "${extra[@]}"
written=("$out/results.md")
# Each plot where its data file holds figures.
for plot in scaling delayed; do
  if [ "$(grep -v '^#' "$out/$plot.dat" | grep -vc '^$')" -gt 0 ]; then
    gnuplot -e "datafile='$out/$plot.dat'; outfile='$out/$plot.png'" "bench/comparison/$plot.gp"
    written+=("$out/$plot.dat" "$out/$plot.png")
  fi
done
echo "written: ${written[*]}"
