#!/usr/bin/env bash
# Builds the release preset and runs tovdird under load: a soak of 16 library
# clients (against tovdird --demo and against the benchmark server), 10,000
# idle connections, and 64 clients at --max-clients 64. Each part runs in a
# network namespace of its own, so run it as root. Writes load-results.md
# into the output folder (default build/bench-results) and prints it.
#   scripts/bench/load-bench.sh [--quick] [--out DIR] [--only soak|idle|clients]
#                         [--soak-seconds S] [--window-seconds S]
#                         [--idle-connections N] [--clients-seconds S]
#                         [--tovdird-arg ARG]...   (added to every tovdird run)
set -euo pipefail
cd "$(dirname "$0")/../.."

usage="usage: scripts/bench/load-bench.sh [--quick] [--out DIR] [--only soak|idle|clients]
         [--soak-seconds S] [--window-seconds S] [--idle-connections N] [--clients-seconds S]
         [--tovdird-arg ARG]..."
out="build/bench-results"
args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --out) out="$2"; shift 2 ;;
    # A first look: a 12-second soak in 2-second windows, 1,000 idle connections.
    --quick) args+=(--soak-seconds 12 --window-seconds 2 --idle-connections 1000
                    --clients-seconds 3); shift ;;
    --only|--soak-seconds|--window-seconds|--idle-connections|--clients-seconds|--tovdird-arg)
      [ $# -ge 2 ] || { echo "$usage" >&2; exit 2; }
      args+=("$1" "$2"); shift 2 ;;
    *) echo "$usage" >&2; exit 2 ;;
  esac
done

# The benchmarks need no Wine.
TOV_WITH_WINE="${TOV_WITH_WINE:-0}" bash scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release --target tov_load_bench tov_bench_server tovdird DllTovFtpCtrl

mkdir -p "$out"
# The program gives each part a namespace of its own as well; this outer one
# keeps even the start-up probes off the host's network.
unshare -n bash -c 'ip link set lo up && exec "$@"' load-bench \
  build/release/bench/tov_load_bench --tovdird build/release/server/tovdird --out "$out" \
  "${args[@]}"
echo "written: $out/load-results.md"
