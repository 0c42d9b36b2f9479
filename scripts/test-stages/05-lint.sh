#!/usr/bin/env bash
# Lint: every C and C++ source formatted as .clang-format says, and clang-tidy
# (the checks of .clang-tidy, every warning an error) over the library's
# layers, the tool, the server and what they share (common/), and over the
# Windows build of the library and the tool (their platform code, the DLL
# start-up in windows/) with the mingw-w64 headers. Compiler warnings are
# errors in every preset the other stages build (TOV_WARNINGS_AS_ERRORS in
# CMakePresets.json).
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

# tidy NAME BUILD_DIR FILE_REGEX [RUN-CLANG-TIDY ARGUMENTS...]: clang-tidy over
# the files of BUILD_DIR's compile commands that FILE_REGEX matches.
# run-clang-tidy colours its output: the log keeps plain text.
jobs="${TOV_LINT_JOBS:-$(nproc)}"
tidy() {
  local name="$1" build="$2" files="$3"
  shift 3
  local count log="$build/clang-tidy.log"
  count="$(grep -cE "\"file\": \"$files" "$build/compile_commands.json" || true)"
  echo "--- clang-tidy, $name: $count translation units, $jobs at once"
  if ! run-clang-tidy -p "$build" -j "$jobs" -quiet "$@" "$files" 2>&1 |
       sed 's/\x1b\[[0-9;]*m//g' >"$log"; then
    grep -E -A 4 '(warning|error):' "$log" | grep -vE '^[0-9]+ warnings? (and [0-9]+ errors? )?generated' >&2 || cat "$log" >&2
    echo "FAILED: clang-tidy, $name (whole log: $log)" >&2
    return 1
  fi
}

configure() {  # configure BUILD_DIR CMAKE-ARGUMENTS...: compile commands only
  local build="$1"
  shift
  # A fresh checkout has no build folder yet: the log beside BUILD_DIR needs one.
  mkdir -p "$(dirname "$build")"
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_EXPORT_COMPILE_COMMANDS=ON "$@" >"$build.log" 2>&1 ||
    { cat "$build.log" >&2; return 1; }
}

# Native: the compile commands of a Debug configuration; the tests are left
# out, since they are not linted.
configure "$root/build/lint" -DCMAKE_BUILD_TYPE=Debug -DTOV_BUILD_TESTS=OFF
tidy native "$root/build/lint" "$root/(module|session|query|lookup|common|tools|server)/"

# Windows: the x86_64 cross build. clang takes the target from the compiler's
# name and finds the mingw-w64 C headers itself; the C++ library headers are
# those the cross-compiler uses.
cross=x86_64-w64-mingw32-g++
command -v "$cross" >/dev/null || { echo "FAILED: $cross is missing: run scripts/install-deps.sh" >&2; exit 1; }
cxx_includes=()
while read -r dir; do
  cxx_includes+=("-extra-arg=-isystem$dir")
done < <(echo | "$cross" -E -x c++ - -v 2>&1 |
         sed -n '/^#include <...> search starts here/,/^End of search list/p' | sed -n 's|^ \(.*/c++.*\)|\1|p')
configure "$root/build/lint-mingw-x86_64" --toolchain "$root/cmake/toolchains/mingw-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=Release
tidy windows "$root/build/lint-mingw-x86_64" "$root/(module|session|query|lookup|common|tools|windows)/[^/]*\.cpp" \
  -extra-arg=-nostdinc++ "${cxx_includes[@]}"
echo "lint: clean"
