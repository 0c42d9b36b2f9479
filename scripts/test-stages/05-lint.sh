#!/usr/bin/env bash
# Lint: every C and C++ source formatted as .clang-format says, and clang-tidy
# (the checks of .clang-tidy, every warning an error) over the library's
# layers, the tool and the server. Compiler warnings are errors in every
# preset the other stages build (TOV_WARNINGS_AS_ERRORS in CMakePresets.json).
#   TOV_LINT_JOBS   clang-tidy processes at once (default: the processor count)
set -euo pipefail
cd "$(dirname "$0")/../.."
root="$PWD"

for tool in clang-format clang-tidy run-clang-tidy; do
  command -v "$tool" >/dev/null || { echo "FAILED: $tool is missing: run scripts/install-deps.sh" >&2; exit 1; }
done

# The sources: those git tracks, or in an unpacked tarball every one outside build/.
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t sources < <(git ls-files -- '*.c' '*.cpp' '*.h')
else
  mapfile -t sources < <(find . -path ./build -prune -o -type f \( -name '*.c' -o -name '*.cpp' -o -name '*.h' \) -print | sort)
fi
echo "--- clang-format: ${#sources[@]} files"
if ! clang-format --dry-run -Werror "${sources[@]}"; then
  echo "FAILED: clang-format would change the files above (clang-format -i FILE mends them)" >&2
  exit 1
fi

# clang-tidy reads the compile commands of a native Debug configuration; the
# tests are left out of it, since they are not linted.
build="$root/build/lint"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTOV_BUILD_TESTS=OFF \
  -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >"$build.log" 2>&1 || { cat "$build.log" >&2; exit 1; }
jobs="${TOV_LINT_JOBS:-$(nproc)}"
linted="$root/(module|session|query|lookup|tools|server)/"
count="$(grep -cE "\"file\": \"$linted" "$build/compile_commands.json" || true)"
echo "--- clang-tidy: $count translation units, $jobs at once"
log="$build/clang-tidy.log"
# run-clang-tidy colours its output: the log keeps plain text.
if ! run-clang-tidy -p "$build" -j "$jobs" -quiet "$linted" 2>&1 |
     sed 's/\x1b\[[0-9;]*m//g' >"$log"; then
  grep -E -A 4 '(warning|error):' "$log" | grep -vE '^[0-9]+ warnings? (and [0-9]+ errors? )?generated' >&2 || cat "$log" >&2
  echo "FAILED: clang-tidy (whole log: $log)" >&2
  exit 1
fi
echo "lint: clean"
