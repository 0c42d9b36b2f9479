#!/usr/bin/env bash
# The whole test suite under AddressSanitizer + UndefinedBehaviorSanitizer
# (LeakSanitizer included) and under ThreadSanitizer. The two builds run at
# the same time; so do their test runs, each in a network namespace of its
# own where the machine allows it, since the tests bind fixed loopback
# addresses on port 21, and each with a temporary folder of its own. Without
# namespaces the two runs go one after the other.
set -euo pipefail
cd "$(dirname "$0")/../.."

presets=(asan tsan)
logs=build/sanitizer-logs
mkdir -p "$logs"

# Any report ends the test that raised it with a failure.
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:strict_string_checks=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"

build_preset() {
  cmake --preset "$1" >"$logs/$1-configure.log" 2>&1 &&
    cmake --build --preset "$1" >"$logs/$1-build.log" 2>&1
}

pids=()
for preset in "${presets[@]}"; do
  build_preset "$preset" &
  pids+=($!)
done
status=0
for i in "${!presets[@]}"; do
  if ! wait "${pids[$i]}"; then
    echo "${presets[$i]}: build FAILED"
    tail -n 40 "$logs/${presets[$i]}-configure.log" "$logs/${presets[$i]}-build.log"
    status=1
  fi
done
[ "$status" -eq 0 ] || exit 1

# A private network namespace with its loopback up, if this machine grants one.
isolated() { unshare --net sh -c 'ip link set lo up && exec "$@"' sh "$@"; }
if isolated true >/dev/null 2>&1; then
  parallel=1
else
  parallel=0
  echo "no network namespaces here: the sanitizer test runs go one after the other"
fi

run_tests() {
  local preset="$1"
  # Each run keeps its temporary files apart: tests name theirs by purpose.
  local tmp="$PWD/build/$preset/test-tmp"
  rm -rf "$tmp" && mkdir -p "$tmp"
  export TEST_TMPDIR="$tmp" TMPDIR="$tmp"
  if [ "$parallel" = 1 ]; then
    isolated ctest --preset "$preset" >"$logs/$preset-test.log" 2>&1
  else
    ctest --preset "$preset" >"$logs/$preset-test.log" 2>&1
  fi
}

report() {
  local preset="$1" rc="$2"
  if [ "$rc" -eq 0 ]; then
    echo "$preset: $(grep -E 'tests passed' "$logs/$preset-test.log" | tail -n 1)"
  else
    echo "$preset: tests FAILED"
    grep -E 'Failed|\*\*\*|tests passed' "$logs/$preset-test.log" | tail -n 40
    grep -E -A 30 'ERROR: (Address|Leak|Thread)Sanitizer|WARNING: ThreadSanitizer|runtime error:' \
      "$logs/$preset-test.log" | head -n 120 || true
    status=1
  fi
}

if [ "$parallel" = 1 ]; then
  pids=()
  for preset in "${presets[@]}"; do
    run_tests "$preset" &
    pids+=($!)
  done
  for i in "${!presets[@]}"; do
    rc=0
    wait "${pids[$i]}" || rc=$?
    report "${presets[$i]}" "$rc"
  done
else
  for preset in "${presets[@]}"; do
    rc=0
    run_tests "$preset" || rc=$?
    report "$preset" "$rc"
  done
fi
exit "$status"
