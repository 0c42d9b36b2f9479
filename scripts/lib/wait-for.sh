# shellcheck shell=bash
# wait_for ADDRESS PORT [PID [LOG]]: waits until a socket listens on
# ADDRESS:PORT, for at most TOV_WAIT_SECONDS (default 10). With PID, gives
# up as soon as that process has ended, since nothing will then listen; with
# LOG, shows that file when giving up. Sourced, not run. It looks at the
# listening sockets (ss) instead of connecting, so the server sees no
# connection it would count or log.
wait_for() {
  local address="$1" port="$2" pid="${3:-}" log="${4:-}"
  local tries=$(( ${TOV_WAIT_SECONDS:-10} * 10 )) _
  for _ in $(seq 1 "$tries"); do
    ss -Hltn "src $address:$port" 2>/dev/null | grep -q . && return 0
    if [ -n "$pid" ] && ! kill -0 "$pid" 2>/dev/null; then break; fi
    sleep 0.1
  done
  # A last look: the process may have started listening as it was checked.
  ss -Hltn "src $address:$port" 2>/dev/null | grep -q . && return 0
  if [ -n "$log" ] && [ -f "$log" ]; then cat "$log" >&2; fi
  echo "nothing listens on $address:$port" >&2
  return 1
}
