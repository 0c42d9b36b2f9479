#!/usr/bin/env bash
# The host quick start of README.md ("From a host application"), run as
# written. Its code blocks are marked `<!-- quickstart: NAME -->`; this stage
# takes them from there, so the README cannot drift from what works:
#  - the example program, its settings file and its CMake project are the
#    files in examples/, and packaging/README.txt holds the same blocks;
#  - each way's commands run in a scratch folder against the reference
#    server on 127.0.0.1:21 (started with the README's command), and the
#    program prints exactly the README's output: an installed package with
#    pkg-config and with CMake (a staged install, found through
#    PKG_CONFIG_PATH, CMAKE_PREFIX_PATH and LD_LIBRARY_PATH, as the README
#    says for a prefix other than /usr), the build tree (in a copy of the
#    source tree), and mingw-w64 under Wine for both architectures;
#  - the settings file goes where the commands put it: run again with
#    MaxGroupEntries=2 there, the listing of three records is refused;
#  - MSVC's commands, which cannot run here, run with mingw-w64's gcc in
#    place of cl (the same import library DllTovFtpCtrl.lib) under Wine.
# `sudo` is left out of the commands: the stage runs as root.
set -euo pipefail
script="$(cd "$(dirname "$0")" && pwd)/$(basename "$0")"
cd "$(dirname "$0")/../.."
source_dir="$PWD"

# The example asks 127.0.0.1 on port 21: a network namespace of its own keeps
# everything else on the machine out of the way.
if [ -z "${TOV_QUICKSTART_NETNS:-}" ]; then
  if unshare -n true 2>/dev/null; then
    # shellcheck disable=SC2016
    exec unshare -n env TOV_QUICKSTART_NETNS=1 bash -c 'ip link set lo up && exec bash "$0"' "$script"
  fi
  echo "no network namespace of its own (unshare -n refused): using the machine's 127.0.0.1"
fi

readme="$source_dir/README.md"
host_readme="$source_dir/packaging/README.txt"
examples="$source_dir/examples"
# Build folders shared with the packaging stage, so that one run after the
# other builds incrementally.
build="$source_dir/build/packaging"
unset TOV_LOGIN_USER TOV_LOGIN_PASSWORD TOV_MAX_GROUP_ENTRIES TOVDIRD_PASSWORD
unset PKG_CONFIG_PATH CMAKE_PREFIX_PATH LD_LIBRARY_PATH

scratch="$(mktemp -d /tmp/tov-quickstart.XXXXXX)"
server_pid=""
wineserver=""
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  if [ -n "$wineserver" ]; then "$wineserver" -k 2>/dev/null || true; fi
  rm -rf "$scratch"
}
trap cleanup EXIT

failures=0
pass() { echo "ok: $*"; }
fail() { echo "FAILED: $*" >&2; failures=$((failures + 1)); }

# readme_block FILE NAME: the lines of the fenced block marked NAME.
readme_block() {
  awk -v marker="<!-- quickstart: $2 -->" '
    $0 == marker { state = 1; next }
    state == 1 && /^```/ { state = 2; next }
    state == 1 { exit 1 }
    state == 2 && /^```/ { done = 1; exit }
    state == 2 { print }
    END { if (!done) exit 1 }' "$1"
}
block() {
  readme_block "$readme" "$1" || { echo "FAILED: README.md has no block \"$1\"" >&2; exit 1; }
}

# ------------------------------------------------------- the texts agree
echo "--- README blocks"
for pair in example:host_example.c settings:DllTovFtpCtrl.ini cmake-project:CMakeLists.txt; do
  name="${pair%%:*}" file="${pair#*:}"
  if diff -u "$examples/$file" <(block "$name"); then
    pass "README block \"$name\" is examples/$file"
  else
    fail "README block \"$name\" is examples/$file"
  fi
done
# packaging/README.txt indents its blocks by two spaces.
for name in example settings server output pkg-config cmake-project cmake mingw msvc; do
  if python3 -c '
import sys
block = sys.stdin.read().rstrip("\n").split("\n")
text = "\n".join(("  " + line) if line else "" for line in block)
sys.exit(0 if "\n" + text + "\n" in open(sys.argv[1]).read() else 1)' "$host_readme" < <(block "$name"); then
    pass "packaging/README.txt holds the block \"$name\""
  else
    fail "packaging/README.txt holds the block \"$name\""
  fi
done

# The header is valid C and C++: the example compiles cleanly as both.
for compiler in "gcc -x c -std=c99" "g++ -x c++ -std=c++17"; do
  # shellcheck disable=SC2086
  if $compiler -Wall -Wextra -Wpedantic -Werror -fsyntax-only -I"$source_dir/lookup/include" \
      "$examples/host_example.c"; then
    pass "example compiles warning-free with $compiler"
  else
    fail "example compiles warning-free with $compiler"
  fi
done

# ------------------------------------------------- staged install, server
echo "--- staged install"
cmake -S "$source_dir" -B "$build/linux" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_INSTALL_PREFIX=/usr -DTOV_BUILD_TESTS=OFF >/dev/null
cmake --build "$build/linux"
prefix="$scratch/prefix"
cmake --install "$build/linux" --prefix "$prefix" >/dev/null
libdir="$(dirname "$(find "$prefix" -name libDllTovFtpCtrl.so.1 | head -n 1)")"
installed_examples="$(dirname "$(find "$prefix/share/doc" -path '*/examples/host_example.c' | head -n 1)")"
for file in host_example.c DllTovFtpCtrl.ini CMakeLists.txt; do
  if cmp -s "$examples/$file" "$installed_examples/$file"; then
    pass "installed documentation holds examples/$file"
  else
    fail "installed documentation holds examples/$file"
  fi
done

# The README's server command, with the installed tovdird; timeout stops it
# even if this script is killed before its trap runs.
server_command="$(block server | sed 's/^sudo //')"
read -r -a server_words <<<"$server_command"
[ "${server_words[0]}" = tovdird ] || { echo "FAILED: the server block does not start tovdird" >&2; exit 1; }
timeout 1800 "$prefix/sbin/tovdird" "${server_words[@]:1}" >"$scratch/server.log" 2>&1 &
server_pid=$!
for _ in $(seq 1 100); do
  ss -Hltn "src 127.0.0.1:21" 2>/dev/null | grep -q . && break
  kill -0 "$server_pid" 2>/dev/null || break
  sleep 0.1
done
if ! ss -Hltn "src 127.0.0.1:21" | grep -q .; then
  cat "$scratch/server.log" >&2
  echo "FAILED: \"$server_command\" does not listen on 127.0.0.1:21" >&2
  exit 1
fi
block output >"$scratch/expected.txt"

# run_way LABEL DIR SETTINGS COMMANDS [ENV...]: in DIR, every line of
# COMMANDS but the last builds the example and puts its settings in place,
# the last runs it and must print the README's output. Then SETTINGS (the
# file the commands copy) is given MaxGroupEntries=2 and the commands run
# again: the listing of three records must be refused.
run_way() {
  local label="$1" dir="$2" settings="$3" commands="$4"; shift 4
  local setup run log="$scratch/log-${label//[^A-Za-z0-9]/_}.txt"
  setup="$(sed '$d' <<<"$commands")"
  run="$(tail -n 1 <<<"$commands")"
  if [[ "$setup" == *\\ ]]; then fail "$label: the last command is one line"; return; fi
  if ! (cd "$dir" && env "$@" bash -euo pipefail -c "$setup") >"$log" 2>&1; then
    cat "$log" >&2
    fail "$label: the commands build the example"
    return
  fi
  if (cd "$dir" && env "$@" timeout 120 bash -euo pipefail -c "$run" 2>>"$log") | tr -d '\r' \
      >"$scratch/got.txt" && diff -u "$scratch/expected.txt" "$scratch/got.txt"; then
    pass "$label: the example prints the README's output"
  else
    cat "$log" >&2
    fail "$label: the example prints the README's output"
  fi

  cp "$settings" "$scratch/settings.ini"
  sed -i 's/^MaxGroupEntries=.*/MaxGroupEntries=2/' "$settings"
  local status=0
  (cd "$dir" && env "$@" bash -euo pipefail -c "$setup" && env "$@" timeout 120 bash -c "$run") \
    >"$log" 2>&1 || status=$?
  if [ "$status" -ne 0 ] && grep -q "TOVGetGroupList: result 2" "$log"; then
    pass "$label: the settings file is read where the commands put it"
  else
    cat "$log" >&2
    fail "$label: the settings file is read where the commands put it (status $status)"
  fi
  cp "$scratch/settings.ini" "$settings"
}

# A folder of the host developer's: the files of examples/.
host_folder() {
  mkdir -p "$1"
  cp "$examples/host_example.c" "$examples/DllTovFtpCtrl.ini" "$examples/CMakeLists.txt" "$1/"
}

# ------------------------------------------------------------------ Linux
echo "--- Linux, installed package (pkg-config)"
host_folder "$scratch/pkg-config"
run_way "pkg-config" "$scratch/pkg-config" "$scratch/pkg-config/DllTovFtpCtrl.ini" \
  "$(block pkg-config | sed 's/^sudo //')" \
  PKG_CONFIG_PATH="$libdir/pkgconfig" LD_LIBRARY_PATH="$libdir"
rm -f "$libdir/DllTovFtpCtrl.ini"

echo "--- Linux, CMake (find_package)"
host_folder "$scratch/cmake"
# No LD_LIBRARY_PATH: CMake links the run-time path to the library.
run_way "CMake" "$scratch/cmake" "$scratch/cmake/DllTovFtpCtrl.ini" \
  "$(block cmake | sed 's/^sudo //')" \
  CMAKE_PREFIX_PATH="$prefix" PKG_CONFIG_PATH="$libdir/pkgconfig"
rm -f "$libdir/DllTovFtpCtrl.ini"

echo "--- Linux, from the build tree"
tree="$scratch/source"
mkdir -p "$tree"
tar -C "$source_dir" --exclude=./build --exclude=./.git -cf - . | tar -C "$tree" -xf -
run_way "build tree" "$tree" "$tree/examples/DllTovFtpCtrl.ini" "$(block build-tree | sed 's/^sudo //')"

# ---------------------------------------------------------------- Windows
echo "--- Windows, mingw-w64 under Wine"
dist="$scratch/dist"
TOV_PACKAGE_BUILD_DIR="$build" bash scripts/package-windows.sh "$dist"
wineserver="$(command -v wineserver || echo /usr/lib/wine/wineserver)"
export WINEPREFIX="$scratch/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
timeout 300 wine wineboot -i >/dev/null 2>&1
"$wineserver" -w

mingw_commands="$(block mingw)"
for arch in x86_64 i686; do
  zip_file="$(ls "$dist"/DllTovFtpCtrl-*-windows-"$arch".zip)"
  top="$(basename "$zip_file" .zip)"
  for file in host_example.c DllTovFtpCtrl.ini; do
    if cmp -s "$examples/$file" <(unzip -p "$zip_file" "$top/examples/$file"); then
      pass "$arch zip holds examples/$file"
    else
      fail "$arch zip holds examples/$file"
    fi
  done
  folder="$scratch/mingw-$arch"
  host_folder "$folder"
  cp "$zip_file" "$folder/"
  # The README shows the 64-bit commands and says that 32-bit takes i686.
  run_way "mingw-w64 $arch under Wine" "$folder" "$folder/DllTovFtpCtrl.ini" \
    "${mingw_commands//x86_64/$arch}"
done

echo "--- Windows, MSVC's commands with mingw-w64 under Wine"
# msvc_as_mingw ARCH: MSVC's commands for the shell, with mingw-w64's gcc in
# place of cl; the inputs, the import library and the output stay the same.
msvc_as_mingw() {
  local line word take_include
  while IFS= read -r line; do
    line="${line//%dist%/\$dist}"
    line="${line//\\//}"
    case "$line" in
      "tar -xf "*) echo "unzip -qo ${line#tar -xf }" ;;
      "set dist="*) echo "dist=${line#set dist=}" ;;
      "mkdir "*) echo "mkdir -p ${line#mkdir }" ;;
      "copy "*) echo "cp ${line#copy }" ;;
      "cl "*)
        printf '%s' "$1-w64-mingw32-gcc -std=c99"
        take_include=0
        for word in ${line#cl }; do
          if [ "$take_include" = 1 ]; then printf ' -I%s' "$word"; take_include=0; continue; fi
          case "$word" in
            /nologo | /W4) ;;
            /I) take_include=1 ;;
            /Fe*) printf ' -o %s' "${word#/Fe}" ;;
            /*) echo "cannot translate cl option $word" >&2; return 1 ;;
            *) printf ' %s' "$word" ;;
          esac
        done
        echo ;;
      *.exe) echo "wine $line" ;;
      *) echo "cannot translate: $line" >&2; return 1 ;;
    esac
  done
}
msvc_commands="$(block msvc | tr -d '\r')"
for arch in x86_64 i686; do
  # The README shows the x64 commands and says that x86 takes the i686 zip.
  if ! translated="$(msvc_as_mingw "$arch" <<<"${msvc_commands//x86_64/$arch}")"; then
    fail "MSVC's commands translate to mingw-w64's"
    continue
  fi
  grep -q "DllTovFtpCtrl\.lib" <<<"$translated" || fail "MSVC's commands link DllTovFtpCtrl.lib"
  folder="$scratch/msvc-$arch"
  host_folder "$folder"
  cp "$(ls "$dist"/DllTovFtpCtrl-*-windows-"$arch".zip)" "$folder/"
  run_way "MSVC's commands, $arch, with mingw-w64 under Wine" "$folder" "$folder/DllTovFtpCtrl.ini" \
    "$translated"
done

echo "quick start checks: $failures failed"
[ "$failures" -eq 0 ]
