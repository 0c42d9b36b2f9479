#!/usr/bin/env bash
# Builds the release preset and measures what FTPS costs: plain FTP, the
# library's FTPS (default and pipelined) and libcurl's FTPS against one
# tovdird, per lookup and per listing, in a network namespace of its own
# (so run it as root). Writes tls-results.md into the output folder (default
# build/bench-results) and prints it.
#   scripts/bench/tls-bench.sh [--quick] [--out DIR]
set -euo pipefail
cd "$(dirname "$0")/../.."

out="build/bench-results"
args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --out) out="$2"; shift 2 ;;
    --quick) args+=(--quick); shift ;;
    *) echo "usage: scripts/bench/tls-bench.sh [--quick] [--out DIR]" >&2; exit 2 ;;
  esac
done

TOV_WITH_WINE="${TOV_WITH_WINE:-0}" bash scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release --target tov_tls_bench tovdird
mkdir -p "$out"
unshare -n bash -c 'ip link set lo up && exec "$@"' tls-bench \
  build/release/bench/tov_tls_bench --out "$out/tls-results.md" "${args[@]}"
echo "written: $out/tls-results.md"
