#!/usr/bin/env bash
# Installs what the tests need, builds, and runs every test: the native
# suite, the sanitizer builds, the fuzz corpus replay and the Windows DLLs
# under Wine. Each stage is one script in scripts/test-stages, run in order;
# the run fails when any stage fails.
#   scripts/test.sh            all stages
#   scripts/test.sh native     only the stages whose name contains "native"
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1

bash scripts/install-deps.sh || { echo "dependency installation failed"; exit 1; }

# The tests' temporary files stay inside this checkout, so that two runs on
# one machine (two checkouts) never meet in /tmp; tests name files by purpose.
tmp="$PWD/build/test-tmp"
rm -rf "$tmp" && mkdir -p "$tmp" && chmod 755 "$tmp"
export TEST_TMPDIR="$tmp" TMPDIR="$tmp"

filter="${1:-}"
failed=()
passed=0
for stage in scripts/test-stages/*.sh; do
  name="$(basename "$stage" .sh)"
  if [ -n "$filter" ] && [[ "$name" != *"$filter"* ]]; then continue; fi
  echo "=== stage $name"
  start=$(date +%s)
  if bash "$stage"; then
    passed=$((passed + 1))
    echo "=== stage $name passed ($(( $(date +%s) - start )) s)"
  else
    failed+=("$name")
    echo "=== stage $name FAILED ($(( $(date +%s) - start )) s)"
  fi
done

total=$((passed + ${#failed[@]}))
if [ "${#failed[@]}" -eq 0 ]; then
  echo "all ${total} test stages passed"
else
  echo "test stages failed: ${failed[*]} (${passed} of ${total} passed)"
fi
[ "${#failed[@]}" -eq 0 ]
