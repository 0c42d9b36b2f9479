#!/usr/bin/env bash
# The files that run tovdird as a service and document the programs:
#  - the systemd unit passes `systemd-analyze verify` (with its ExecStart
#    pointed at the built server and its Documentation= page findable);
#  - the sample options file is one the server accepts;
#  - every manual page under man/ renders with `man -l` without a warning;
#  - tovdird(8) names every option that `tovdird --help` lists.
set -euo pipefail
cd "$(dirname "$0")/../.."
source_dir="$PWD"

cmake --preset debug >/dev/null
cmake --build --preset debug --target tovdird
tovdird="$source_dir/build/debug/server/tovdird"

scratch="$(mktemp -d /tmp/tov-service-files.XXXXXX)"
trap 'rm -rf "$scratch"' EXIT

failures=0
pass() { echo "ok: $*"; }
fail() { echo "FAILED: $*" >&2; failures=$((failures + 1)); }
# quiet DESCRIPTION COMMAND...: passes when COMMAND succeeds and writes
# nothing on standard error.
quiet() {
  local what="$1"; shift
  if "$@" >/dev/null 2>"$scratch/stderr" && [ ! -s "$scratch/stderr" ]; then
    pass "$what"
  else
    cat "$scratch/stderr" >&2
    fail "$what"
  fi
}

echo "--- systemd unit"
mkdir -p "$scratch/man/man8"
cp man/*.8 "$scratch/man/man8/"
sed "s|^ExecStart=/usr/sbin/tovdird|ExecStart=$tovdird|" packaging/systemd/tovdird.service \
  >"$scratch/tovdird.service"
quiet "systemd-analyze verify tovdird.service" \
  env MANPATH="$scratch/man" SYSTEMD_LOG_LEVEL=notice systemd-analyze verify "$scratch/tovdird.service"

echo "--- sample options file"
echo "sample-password" >"$scratch/password"
quiet "tovdird accepts packaging/systemd/tovdird.toml" \
  "$tovdird" --config packaging/systemd/tovdird.toml --db "$scratch/directory.sqlite" \
    --password-file "$scratch/password" --import-only

echo "--- manual pages"
pages=(man/*.[1-8])
[ -e "${pages[0]}" ] || { echo "FAILED: no manual pages under man/" >&2; exit 1; }
for page in "${pages[@]}"; do
  quiet "man -l $page renders without warnings" \
    env MANWIDTH=80 man --warnings -l -E UTF-8 "$page"
done

rendered="$(MANWIDTH=200 man -l -E UTF-8 man/tovdird.8 2>/dev/null)"
while read -r option; do
  if grep -qF -- "$option" <<<"$rendered"; then
    pass "tovdird(8) names $option"
  else
    fail "tovdird(8) names $option"
  fi
done < <("$tovdird" --help | grep -oE -- '--[a-z][a-z-]+' | sort -u)

echo "service file checks: $failures failed"
[ "$failures" -eq 0 ]
