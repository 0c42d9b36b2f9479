#!/usr/bin/env bash
# The host quick start of docs/host.md ("The example"), run as written. Its
# code blocks are marked `<!-- quickstart: NAME -->`; this stage takes them
# from there, so the guide cannot drift from what works:
#  - the example program, its settings file and its CMake project are the
#    files in examples/, and packaging/README.txt holds the same blocks;
#  - each way's commands run in a scratch folder against the reference
#    server on 127.0.0.1:21 (started with the guide's command), and the
#    program prints exactly the guide's output: an installed package with
#    pkg-config and with CMake (a staged install, found through
#    PKG_CONFIG_PATH, CMAKE_PREFIX_PATH and LD_LIBRARY_PATH, as the guide
#    says for a prefix other than /usr), the build tree (in a copy of the
#    source tree), and mingw-w64 under Wine for both architectures;
#  - the settings file goes where the commands put it: run again with
#    MaxGroupEntries=2 there, the listing of three records is refused; on
#    Linux that is /etc/DllTovFtpCtrl.ini, not readable by others, and
#    nothing is written into the library's folder;
#  - MSVC's commands, which cannot run here, run with mingw-w64's gcc in
#    place of cl (the same import library DllTovFtpCtrl.lib) under Wine.
# `sudo` is left out of the commands: the stage runs as root.
set -euo pipefail
script="$(cd "$(dirname "$0")" && pwd)/$(basename "$0")"
cd "$(dirname "$0")/../.."
source_dir="$PWD"
# shellcheck source=scripts/lib/wait-for.sh
source "$source_dir/scripts/lib/wait-for.sh"

# The example asks 127.0.0.1 on port 21: a network namespace of its own keeps
# everything else on the machine out of the way. A mount namespace of its own
# as well lets the stage lay a scratch layer over /etc (below).
if [ -z "${TOV_QUICKSTART_NETNS:-}" ]; then
  for namespaces in "-n -m" "-n"; do
    # shellcheck disable=SC2086
    if unshare $namespaces true 2>/dev/null; then
      # shellcheck disable=SC2016,SC2086
      exec unshare $namespaces env TOV_QUICKSTART_NETNS="$namespaces" \
        bash -c 'ip link set lo up && exec bash "$0"' "$script"
    fi
  done
  echo "no network namespace of its own (unshare -n refused): using the machine's 127.0.0.1"
fi

guide="$source_dir/docs/host.md"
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

# The Linux ways install the settings file as /etc/DllTovFtpCtrl.ini, as the
# guide says, and CI runs as root on the machine's own /etc. In the stage's
# own mount namespace an overlay with a scratch upper layer covers /etc, so
# the file never reaches the real one; without it, a file already there is
# set aside now and put back when the stage ends, however it ends.
system_settings=/etc/DllTovFtpCtrl.ini
etc_overlay=""
kept_settings=""
if [[ "${TOV_QUICKSTART_NETNS:-}" == *-m* ]]; then
  mkdir -p "$scratch/etc-upper" "$scratch/etc-work"
  if mount -t overlay tov-quickstart-etc \
      -o "lowerdir=/etc,upperdir=$scratch/etc-upper,workdir=$scratch/etc-work" /etc 2>/dev/null; then
    etc_overlay=1
  fi
fi
if [ -z "$etc_overlay" ] && [ -e "$system_settings" ]; then
  kept_settings="$scratch/kept-DllTovFtpCtrl.ini"
  mv "$system_settings" "$kept_settings"
fi
restore_system_settings() {
  if [ -n "$etc_overlay" ]; then
    umount /etc 2>/dev/null || true
    return
  fi
  rm -f "$system_settings"
  if [ -n "$kept_settings" ]; then mv "$kept_settings" "$system_settings"; fi
}

cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  if [ -n "$wineserver" ]; then "$wineserver" -k 2>/dev/null || true; fi
  restore_system_settings
  rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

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
  readme_block "$guide" "$1" || { echo "FAILED: docs/host.md has no block \"$1\"" >&2; exit 1; }
}

# ------------------------------------------------------- the texts agree
echo "--- docs/host.md blocks"
for pair in example:host_example.c settings:DllTovFtpCtrl.ini cmake-project:CMakeLists.txt; do
  name="${pair%%:*}" file="${pair#*:}"
  if diff -u "$examples/$file" <(block "$name"); then
    pass "docs/host.md block \"$name\" is examples/$file"
  else
    fail "docs/host.md block \"$name\" is examples/$file"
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

# The guide's server command, with the installed tovdird; timeout stops it
# even if this script is killed before its trap runs.
server_command="$(block server | sed 's/^sudo //')"
read -r -a server_words <<<"$server_command"
[ "${server_words[0]}" = tovdird ] || { echo "FAILED: the server block does not start tovdird" >&2; exit 1; }
timeout 1800 "$prefix/sbin/tovdird" "${server_words[@]:1}" >"$scratch/server.log" 2>&1 &
server_pid=$!
if ! wait_for 127.0.0.1 21 "$server_pid" "$scratch/server.log"; then
  echo "FAILED: \"$server_command\" does not listen on 127.0.0.1:21" >&2
  exit 1
fi
block output >"$scratch/expected.txt"

# run_way LABEL DIR SETTINGS COMMANDS [ENV...]: in DIR, every line of
# COMMANDS but the last builds the example and puts its settings in place,
# the last runs it and must print the guide's output. Then SETTINGS (the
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
    pass "$label: the example prints the guide's output"
  else
    cat "$log" >&2
    fail "$label: the example prints the guide's output"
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

# linux_settings_placed LABEL LIBDIR: after a Linux way, the settings are
# the system's file, which others cannot read, and the library's folder
# holds none; then the system's file goes, for the next way.
linux_settings_placed() {
  local label="$1" library_folder="$2" mode
  mode="$(stat -c %a "$system_settings" 2>/dev/null || echo none)"
  if [ "$mode" != none ] && [ $((8#$mode & 8#007)) -eq 0 ]; then
    pass "$label: $system_settings is in place, mode $mode"
  else
    fail "$label: $system_settings is in place, not readable by others (mode $mode)"
  fi
  if [ ! -e "$library_folder/DllTovFtpCtrl.ini" ]; then
    pass "$label: nothing written into the library's folder"
  else
    fail "$label: nothing written into the library's folder ($library_folder/DllTovFtpCtrl.ini)"
  fi
  rm -f "$system_settings" "$library_folder/DllTovFtpCtrl.ini"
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
linux_settings_placed "pkg-config" "$libdir"

echo "--- Linux, CMake (find_package)"
host_folder "$scratch/cmake"
# No LD_LIBRARY_PATH: CMake links the run-time path to the library.
run_way "CMake" "$scratch/cmake" "$scratch/cmake/DllTovFtpCtrl.ini" \
  "$(block cmake | sed 's/^sudo //')" \
  CMAKE_PREFIX_PATH="$prefix" PKG_CONFIG_PATH="$libdir/pkgconfig"
linux_settings_placed "CMake" "$libdir"

echo "--- Linux, from the build tree"
tree="$scratch/source"
mkdir -p "$tree"
tar -C "$source_dir" --exclude=./build --exclude=./.git -cf - . | tar -C "$tree" -xf -
run_way "build tree" "$tree" "$tree/examples/DllTovFtpCtrl.ini" "$(block build-tree | sed 's/^sudo //')"
linux_settings_placed "build tree" "$tree/build/release/lookup"

# ---------------------------------------------------------------- Windows
echo "--- Windows, mingw-w64 under Wine"
dist="$scratch/dist"
TOV_PACKAGE_BUILD_DIR="$build" bash scripts/packaging/package-windows.sh "$dist"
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
  # The guide shows the 64-bit commands and says that 32-bit takes i686.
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
  # The guide shows the x64 commands and says that x86 takes the i686 zip.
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
