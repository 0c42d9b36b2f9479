#!/usr/bin/env bash
# The libFuzzer build: replays the committed corpus through every target,
# then fuzzes each target for a bounded time (all targets at once). Any
# crash, leak, sanitizer report or broken property fails the stage; the
# input that caused it is left in build/fuzz/artifacts/<target>/ so it can
# be added to fuzz/corpus/<target>/ once fixed.
#   TOV_FUZZ_SECONDS   fuzzing time per target (default 60; 0 replays only)
set -euo pipefail
cd "$(dirname "$0")/../.."

seconds="${TOV_FUZZ_SECONDS:-60}"
targets=(reply_reader passive_reply query_response query_exchange group_entry
         retr_argument command_lines csv_rows)
# Longest input per target: enough for a reply longer than the reader's
# buffer, for a response of more records than a page holds, for a command
# line past the server's limit and for a records file of many rows.
declare -A max_len=([reply_reader]=9000 [passive_reply]=2048 [query_response]=16384 [query_exchange]=16384
                    [group_entry]=1024 [retr_argument]=2048 [command_lines]=8192 [csv_rows]=4096)

cmake --preset fuzz
cmake --build --preset fuzz --target "${targets[@]/#/fuzz_}"

build=build/fuzz
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:allocator_may_return_null=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

run_target() {
  local name="$1" binary="$build/fuzz/fuzz_$1"
  local work="$build/corpus-work/$name" artifacts="$build/artifacts/$name/"
  local log="$build/logs/$name.log"
  rm -rf "$work"
  mkdir -p "$work" "$artifacts" "$(dirname "$log")"
  # Replay first: every committed input must pass as it stands.
  if ! "$binary" -runs=0 -artifact_prefix="$artifacts" "fuzz/corpus/$name" >"$log" 2>&1; then
    echo "fuzz $name: corpus replay FAILED"; tail -n 40 "$log"; return 1
  fi
  [ "$seconds" -gt 0 ] || { echo "fuzz $name: corpus replayed"; return 0; }
  # New finds go to a work folder, never into the committed corpus.
  if ! "$binary" -max_total_time="$seconds" -max_len="${max_len[$name]}" -timeout=10 \
       -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$artifacts" \
       "$work" "fuzz/corpus/$name" >>"$log" 2>&1; then
    echo "fuzz $name: FAILED"; tail -n 60 "$log"; return 1
  fi
  local runs corpus
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  corpus=$(find "$work" "fuzz/corpus/$name" -type f | wc -l)
  echo "fuzz $name: ${runs:-?} executions in ${seconds} s, corpus ${corpus} inputs" \
       "($(find "fuzz/corpus/$name" -type f | wc -l) committed)"
}

pids=()
for name in "${targets[@]}"; do
  run_target "$name" &
  pids+=($!)
done
status=0
for pid in "${pids[@]}"; do
  wait "$pid" || status=1
done
exit "$status"
