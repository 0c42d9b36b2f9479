#!/usr/bin/env bash
# The bindings for other host languages (bindings/): the Python module, the
# C# class (compiled with mcs, run with mono) and the Pascal unit (compiled
# with fpc), each against the Linux shared library and `tovdird --demo` on
# port 21 of a loopback address, with fake servers that answer RETR with 451
# and name a passive port where nothing listens, and an address where
# nothing listens at all. The whole stage runs in a network namespace of its
# own; every server stops by itself after at most two minutes.
set -euo pipefail
cd "$(dirname "$0")/../.."
root="$PWD"

if [ "${TOV_IN_NAMESPACE:-0}" != 1 ]; then
  exec unshare -n env TOV_IN_NAMESPACE=1 bash -c 'ip link set lo up && exec bash "$0"' "$0"
fi

for tool in python3 mcs mono fpc; do
  command -v "$tool" >/dev/null || { echo "FAILED: $tool is missing: run scripts/install-deps.sh" >&2; exit 1; }
done

build="$root/build/bindings"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOV_BUILD_TESTS=ON \
      -DTOV_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target DllTovFtpCtrl tovdird tov_fake_directory
library_dir="$build/lookup"

work="$(mktemp -d /tmp/tov-bindings.XXXXXX)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

server=127.0.45.1 refused=127.0.45.2 retr451=127.0.45.3 nodata=127.0.45.4
timeout 120 "$build/server/tovdird" --demo --listen "$server:21" 2>"$work/tovdird.log" &
pids+=($!)
timeout 120 "$build/tests/support/tov_fake_directory" --seconds 110 \
  "$retr451=retr-451" "$nodata=no-data-listener" 2>"$work/fake.log" &
pids+=($!)
# Both serve once their ports take connections (bounded wait).
for _ in $(seq 1 100); do
  if (exec 3<>"/dev/tcp/$server/21") 2>/dev/null && (exec 3<>"/dev/tcp/$retr451/21") 2>/dev/null; then
    break
  fi
  sleep 0.1
done

# The library's settings: its defaults (the demo's login), no file.
unset TOV_LOGIN_USER TOV_LOGIN_PASSWORD TOV_MAX_GROUP_ENTRIES TOV_PIPELINING TOV_DEBUG
export LD_LIBRARY_PATH="$library_dir${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
args=("$server" "$refused" "$retr451" "$nodata")
failed=()

echo "--- Python"
TOV_LIBRARY="$library_dir/libDllTovFtpCtrl.so.1" python3 bindings/python/check_python.py "${args[@]}" ||
  failed+=(python)

echo "--- C#"
mcs -nologo -warnaserror -target:library -out:"$work/DllTovFtpCtrl.Binding.dll" bindings/dotnet/DllTovFtpCtrl.cs &&
  mcs -nologo -warnaserror -r:"$work/DllTovFtpCtrl.Binding.dll" -out:"$work/CheckBindings.exe" \
    bindings/dotnet/CheckBindings.cs &&
  cp bindings/dotnet/DllTovFtpCtrl.dll.config "$work/DllTovFtpCtrl.Binding.dll.config" &&
  mono "$work/CheckBindings.exe" "${args[@]}" || failed+=(csharp)

echo "--- Pascal"
mkdir -p "$work/pascal"
fpc -Sa -vew -FU"$work/pascal" -Fl"$library_dir" -o"$work/pascal/check_pascal" \
    bindings/pascal/check_pascal.pas >"$work/pascal/fpc.log" 2>&1 || { cat "$work/pascal/fpc.log"; failed+=(pascal-build); }
[ -x "$work/pascal/check_pascal" ] && { "$work/pascal/check_pascal" "${args[@]}" || failed+=(pascal); }

if [ "${#failed[@]}" -ne 0 ]; then
  echo "bindings FAILED: ${failed[*]}" >&2
  cat "$work/tovdird.log" "$work/fake.log" >&2 || true
  exit 1
fi
echo "bindings: Python, C# and Pascal passed"
