# shellcheck shell=bash
# Shared by the benchmark scripts in scripts/bench (sourced): running the
# script again in a network namespace of its own, CPU time of processes, and
# front addresses for HAProxy that clients reach from source addresses of
# their own.

# in_own_netns MARKER SCRIPT [ARG]...: runs SCRIPT again with MARKER=1 in a
# network namespace of its own, its loopback up. Does not return.
in_own_netns() {
  local marker="$1"
  shift
  # shellcheck disable=SC2016  # expanded by the inner shell
  exec unshare -n env "$marker=1" bash -c 'ip link set lo up && exec bash "$0" "$@"' "$@"
}

# a - b, to six places.
minus() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.6f", a - b }'; }

# CPU seconds (user + system) of the processes given, and of the children
# they have waited for.
cpu_of() {
  local total=0 pid fields
  for pid in "$@"; do
    [ -r "/proc/$pid/stat" ] || continue
    fields=$(sed 's/^.*) //' "/proc/$pid/stat")
    total=$(echo "$fields" | awk -v t="$total" '{print t + $12 + $13 + $14 + $15}')
  done
  echo "$total" | awk -v hz="$(getconf CLK_TCK)" '{printf "%.3f", $1 / hz}'
}

# route_fronts N: 127.0.51.1 to .N, each reached from a source address of
# its own (127.0.61.1 to .N). The library cannot choose its source address,
# so this is how clients on one machine look like N hosts to a balancer
# that balances by source (TOV_BALANCER_FRONTS of balanced-tovdird.sh).
route_fronts() {
  local i
  for i in $(seq "$1"); do
    ip route add local "127.0.51.$i/32" dev lo src "127.0.61.$i" table local
  done
}
