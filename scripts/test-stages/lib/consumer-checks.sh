# shellcheck shell=bash
# shellcheck disable=SC2154  # scratch, server_ip, silent_ip, source_dir: set by the stage
# Checks shared by the stages that try the packages as a host developer
# does (60-packaging, 65-debian). Sourced, not run: scripts/test.sh runs only
# the scripts directly in scripts/test-stages.
#
# The sourcing stage sets `scratch` (a temporary folder), `server_ip` (where
# the reference server listens on port 21) and `silent_ip` (where nothing
# listens), and stops `server_pid` when it ends.

# shellcheck source=scripts/lib/wait-for.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../lib/wait-for.sh"

failures=0
server_pid=""
pass() { echo "ok: $*"; }
fail() { echo "FAILED: $*" >&2; failures=$((failures + 1)); }
check() {  # check DESCRIPTION COMMAND...
  local what="$1"; shift
  if "$@"; then pass "$what"; else fail "$what"; fi
}

is_gnu_libdir() { [[ "$1" =~ /lib(64)?(/[a-z0-9_]+-linux-gnu[a-z0-9_]*)?$ ]]; }
# dynamic_entry_is FILE TAG VALUE: the ELF dynamic section has TAG [VALUE].
dynamic_entry_is() { grep -q "($2).*\[$3\]" <<<"$(readelf -d "$1")"; }

# What the consumer prints against the demo directory: the address held for
# gw-01/alpha under the primary kind, and the 45 primary and 3 secondary
# records of the group "lab", in that order, Id24 upper-cased.
expected_output() {
  echo "address 0 192.0.2.10"
  echo "groups 0 48"
  local i
  for i in $(seq 1 45); do printf 'entry %d lab|LAB-%02d|10.20.0.%d\n' $((i - 1)) "$i" "$i"; done
  for i in 1 2 3; do printf 'entry %d lab|LAB-SPARE-%d|10.21.0.%d\n' $((44 + i)) "$i" "$i"; done
}

# start_reference_server TOVDIRD LOG: the demo directory on $server_ip:21.
# timeout stops it even if the stage is killed before its trap runs.
start_reference_server() {
  timeout 1800 "$1" --demo --listen "$server_ip:21" >"$2" 2>&1 &
  server_pid=$!
  wait_for "$server_ip" 21 "$server_pid" "$2" && return 0
  echo "FAILED: the reference server does not listen on $server_ip:21" >&2
  return 1
}

stop_reference_server() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    server_pid=""
  fi
}

# run_consumer LABEL COMMAND...: the consumer's output against the server must
# be exactly the expected one, and against an address where nothing listens
# both calls must report that no session could be opened.
run_consumer() {
  local label="$1"; shift
  local got="$scratch/got-${label//[^A-Za-z0-9]/_}.txt"
  [ -f "$scratch/expected.txt" ] || expected_output | tr -d '\r' >"$scratch/expected.txt"
  if timeout 120 "$@" "$server_ip" gw-01 alpha lab 2>&1 | tr -d '\r' >"$got" \
      && diff -u "$scratch/expected.txt" "$got"; then
    pass "$label: lookups against the reference server"
  else
    fail "$label: lookups against the reference server"
  fi
  local refused
  refused="$(timeout 120 "$@" "$silent_ip" gw-01 alpha lab 2>&1 | tr -d '\r' || true)"
  if [ "$refused" = "$(printf 'address 1 -\ngroups 1 -1')" ]; then
    pass "$label: nothing listening gives result 1"
  else
    fail "$label: nothing listening gives result 1 (got: $refused)"
  fi
}

# cmake_consumer LABEL PREFIX: tests/packaging/consumer configured and built
# against the package found under PREFIX, then run.
cmake_consumer() {
  local label="$1" prefix="$2"
  local project="$scratch/consumer-src" build_dir="$scratch/consumer-${label//[^A-Za-z0-9]/_}"
  [ -d "$project" ] || cp -r "$source_dir/tests/packaging/consumer" "$project"
  if ! cmake -S "$project" -B "$build_dir" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >"$build_dir.log" 2>&1 ||
     ! cmake --build "$build_dir" >>"$build_dir.log" 2>&1; then
    cat "$build_dir.log" >&2
    fail "$label: the consumer builds with find_package"
    return
  fi
  check "$label: consumer needs libDllTovFtpCtrl.so.1" \
    dynamic_entry_is "$build_dir/consumer" NEEDED libDllTovFtpCtrl.so.1
  run_consumer "$label" "$build_dir/consumer"
}

# pkg_config_consumer LABEL PC_DIR: the consumer compiled with the flags of
# the pkg-config file in PC_DIR, run with the library from its libdir.
pkg_config_consumer() {
  local label="$1" pc_dir="$2"
  local binary="$scratch/consumer-pc-${label//[^A-Za-z0-9]/_}"
  # shellcheck disable=SC2046
  if ! cc -std=c99 -Wall -Wextra -Werror "$source_dir/tests/packaging/consumer/consumer.c" \
       $(PKG_CONFIG_PATH="$pc_dir" pkg-config --cflags --libs dlltovftpctrl) -o "$binary"; then
    fail "$label: the consumer builds with pkg-config"
    return
  fi
  run_consumer "$label" \
    env LD_LIBRARY_PATH="$(PKG_CONFIG_PATH="$pc_dir" pkg-config --variable=libdir dlltovftpctrl)" "$binary"
}
