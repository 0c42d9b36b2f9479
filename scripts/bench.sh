#!/usr/bin/env bash
# Builds the release preset and runs every benchmark in one go: the library
# side by side with a minimal plain-socket client and libcurl, the server
# variants, the scaling of group listings and the throughput with 16 clients.
# Writes results.md, scaling.dat and scaling.png into the output folder
# (default build/bench-results) and prints the tables.
#   scripts/bench.sh [--quick] [--out DIR] [--only lookups|scaling|throughput]
# The servers listen on loopback port 21 (127.0.8.x), so run it as root.
# The load runs (soak, idle, clients) are scripts/load-bench.sh; --only with
# one of them runs that script.
set -euo pipefail
cd "$(dirname "$0")/.."

all_args=("$@")
out="build/bench-results"
extra=()
while [ $# -gt 0 ]; do
  case "$1" in
    --out) out="$2"; shift 2 ;;
    --quick) extra+=(--quick); shift ;;
    --only)
      case "${2:-}" in
        soak|idle|clients) exec scripts/load-bench.sh "${all_args[@]}" ;;
      esac
      extra+=(--only "$2"); shift 2 ;;
    *) echo "usage: scripts/bench.sh [--quick] [--out DIR] [--only lookups|scaling|throughput|soak|idle|clients]" >&2
       exit 2 ;;
  esac
done

for tool in strace gnuplot; do
  command -v "$tool" >/dev/null || { echo "missing $tool: run scripts/install-deps.sh" >&2; exit 1; }
done

cmake --preset release >/dev/null
targets=(tov_bench tov_bench_server)
if [ -f server/CMakeLists.txt ] && grep -q tovdird server/CMakeLists.txt; then targets+=(tovdird); fi
cmake --build --preset release --target "${targets[@]}"

tovdird="build/release/server/tovdird"
if [ -x "$tovdird" ]; then extra+=(--tovdird "$tovdird"); fi

mkdir -p "$out"
build/release/bench/tov_bench run --out "$out" "${extra[@]}"
if [ "$(grep -vc '^#' "$out/scaling.dat")" -gt 0 ]; then
  gnuplot -e "datafile='$out/scaling.dat'; outfile='$out/scaling.png'" bench/scaling.gp
  echo "written: $out/results.md $out/scaling.dat $out/scaling.png"
else
  echo "written: $out/results.md"
fi
