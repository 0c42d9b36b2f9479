#!/usr/bin/env bash
# Fails unless the shared library needs nothing but the C library (libc and,
# for its per-thread storage, the dynamic loader that is part of it): a C
# host that loads it loads no C++ runtime.
set -euo pipefail
library="$1"
needed="$(readelf -d "$library" | awk '/\(NEEDED\)/ { gsub(/[][]/, "", $NF); print $NF }' | sort)"
# The loader is in every dynamically linked process already.
needed="$(grep -v '^ld-linux' <<<"$needed" || true)"
if [ "$needed" != "libc.so.6" ]; then
  echo "$library needs:"
  echo "$needed"
  echo "expected only libc.so.6"
  exit 1
fi
echo "needed: $needed"
