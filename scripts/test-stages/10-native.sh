#!/usr/bin/env bash
# The native Linux build and its whole test suite.
set -euo pipefail
cmake --preset debug
cmake --build --preset debug
ctest --preset debug
