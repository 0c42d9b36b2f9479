#!/usr/bin/env bash
# Runs the Windows test host of one cross build under Wine:
#  1. against the reference directory server (tovdird --demo) on port 21 of a
#     loopback address, an address where nothing listens, and fake servers
#     (tov_fake_directory) that never speak or that cut the first kind's
#     transfer and send its closing reply at once, after the next command or
#     never, with WINEDEBUG=+debugstr: the host's own checks must all pass,
#     the reply lines must reach the debug output and the password must
#     never appear there;
#     the host also calls both exports from 16 threads at once, loads and
#     unloads the DLL 1,000 times, and loads copies of it from folders named
#     in Cyrillic, in CJK characters, with spaces and deeper than MAX_PATH;
#  2. the conversions between UTF-8 and wide paths (DllTovFtpCtrlPathChecks);
#  3. tovftp.exe beside a copy of the DLL and a settings file, as the zip
#     lays them out: a lookup and a listing with the login of that file, its
#     settings report and --verbose dialogue, and the one line it prints for
#     each failure reason, against the servers above and further fake ones;
#     and tovftp.exe in the same folders as the host's copies of the DLL;
#  4. in a folder where a stand-in ws2_32.dll makes WSAStartup fail: the load
#     must fail after one message box with only an OK button.
#   windows/run-wine-tests.sh i686|x86_64 BUILD_DIR TOVDIRD WINEPREFIX FAKE_DIRECTORY
# WINEPREFIX must have been made with both wine64 and wine32 installed, and
# its graphics driver set to "null" (scripts/test-stages/40-windows.sh does so).
set -euo pipefail

arch="$1"
build="$(cd "$2" && pwd)"
tovdird="$3"
export WINEPREFIX="$4"
fake_directory="$5"
case "$arch" in
  i686) loader="$(command -v wine || echo /usr/lib/wine/wine)" ; octet=1 ;;
  x86_64) loader="$(command -v wine64 || echo /usr/lib/wine/wine64)" ; octet=2 ;;
  *) echo "unknown architecture $arch" >&2; exit 2 ;;
esac
# Loopback addresses of its own for each architecture, so both can run at once.
server_ip="127.0.40.$octet"
silent_ip="127.0.41.$octet"  # nothing listens here
mute_ip="127.0.42.$octet"    # accepts and never sends
cut_ip="127.0.43.$octet"     # cuts first-kind transfers, 426 at once
cut_late_ip="127.0.44.$octet"  # the same, 426 after the next command
cut_quiet_ip="127.0.45.$octet" # the same, no closing reply
pasv_refused_ip="127.0.46.$octet"   # answers PASV with 502
pasv_unusable_ip="127.0.47.$octet"  # answers PASV with a 227 naming no port
no_data_ip="127.0.48.$octet"        # names a data port where nothing listens
retr_refused_ip="127.0.49.$octet"   # answers RETR with 550
backlog_ip="127.0.50.$octet"        # a full backlog: connections are never answered
trickle_ip="127.0.51.$octet"        # trickles its greeting one byte a second
early_pasv_ip="127.0.52.$octet"     # answers an early PASV before the transfer's 226
tovftp_exe="$build/tools/tovftp.exe"
host_exe="$build/windows/DllTovFtpCtrlTestHost.exe"
dll="$build/windows/DllTovFtpCtrl.dll"
export WINEDLLOVERRIDES="mscoree,mshtml="

scratch="$(mktemp -d "/tmp/tov-wine-$arch.XXXXXX")"
server_pids=()
cleanup() {
  local pid
  for pid in "${server_pids[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$scratch"
}
trap cleanup EXIT

failures=0
fail() { echo "FAILED: $arch: $*" >&2; failures=$((failures + 1)); }
pass() { echo "ok: $arch: $*"; }

for f in "$host_exe" "$dll" "$build/windows/DllTovFtpCtrlPathChecks.exe" "$tovftp_exe" \
  "$tovdird" "$fake_directory"; do
  [ -f "$f" ] || { echo "FAILED: $arch: $f does not exist" >&2; exit 1; }
done
[ -x "$loader" ] || { echo "FAILED: no Wine loader for $arch ($loader)" >&2; exit 1; }
# Without the null graphics driver a message box cannot appear when there is
# no display, and the refused-load check could not see it.
if ! grep -qiF '"Graphics"="null"' "$WINEPREFIX/user.reg" 2>/dev/null; then
  echo "FAILED: $WINEPREFIX is not a prefix with the null graphics driver:" >&2
  echo "  wine64 reg add 'HKCU\\Software\\Wine\\Drivers' /v Graphics /d null /f" >&2
  exit 1
fi

# host_result OUTPUT: the host passed only if its last line says nothing failed.
host_result() {
  local last
  last="$(tr -d '\r' <"$1" | tail -n 1)"
  [[ "$last" =~ ^[0-9]+\ passed,\ 0\ failed$ ]] && [[ ! "$last" =~ ^0\  ]]
}

# ------------------------------------------------ against the directory server
# A password made for this run, so that finding it anywhere means it leaked.
user="wine-host"
password="pw-$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')"
# timeout stops the server even if this script is killed before its trap runs.
# wait_listening IP PID LOG: waits until PID listens on IP port 21.
wait_listening() {
  for _ in $(seq 1 100); do
    ss -Hltn "src $1:21" 2>/dev/null | grep -q . && return 0
    kill -0 "$2" 2>/dev/null || break
    sleep 0.1
  done
  cat "$3" >&2
  echo "FAILED: $arch: nothing listens on $1:21" >&2
  exit 1
}
# Every caller connects from the same address, many threads of the host at once.
TOVDIRD_PASSWORD="$password" timeout 900 "$tovdird" --demo --user "$user" \
  --listen "$server_ip:21" --max-per-address 64 >"$scratch/server.log" 2>&1 &
server_pids+=($!)
wait_listening "$server_ip" "$!" "$scratch/server.log"
# The fake servers: one that never speaks, and three that cut every transfer
# of the first kind after its header.
TOV_FAKE_PASSWORD="$password" timeout 900 "$fake_directory" --seconds 880 --user "$user" \
  "$mute_ip=mute" "$cut_ip=cut-then-426" "$cut_late_ip=cut-then-426-later" \
  "$cut_quiet_ip=cut-without-reply" "$pasv_refused_ip=pasv-refused" \
  "$pasv_unusable_ip=pasv-unusable" "$no_data_ip=no-data-listener" \
  "$retr_refused_ip=retr-refused" "$backlog_ip=full-backlog" \
  "$trickle_ip=trickle-greeting" "$early_pasv_ip=early-pasv-answer" >"$scratch/fake.log" 2>&1 &
server_pids+=($!)
for ip in "$mute_ip" "$cut_ip" "$cut_late_ip" "$cut_quiet_ip" "$pasv_refused_ip" \
          "$pasv_unusable_ip" "$no_data_ip" "$retr_refused_ip" "$backlog_ip" \
          "$trickle_ip" "$early_pasv_ip"; do
  wait_listening "$ip" "$!" "$scratch/fake.log"
done

status=0
TOV_LOGIN_USER="$user" TOV_LOGIN_PASSWORD="$password" WINEDEBUG=-all,+debugstr \
  timeout 600 "$loader" "$host_exe" "$server_ip" "$silent_ip" "$mute_ip" \
  "$cut_ip" "$cut_late_ip" "$cut_quiet_ip" \
  >"$scratch/host.out" 2>"$scratch/host.err" || status=$?
tr -d '\r' <"$scratch/host.out"
if [ "$status" -eq 0 ] && host_result "$scratch/host.out"; then
  pass "test host against the directory server"
else
  fail "test host against the directory server (exit status $status)"
  grep -v ':debugstr:' "$scratch/host.err" | tail -n 20 >&2 || true
fi

# A trickled greeting ends within 30 s, or within a CallTimeout; a pipelining
# call is not misled by an early PASV answer.
status=0
TOV_LOGIN_USER="$user" TOV_LOGIN_PASSWORD="$password" WINEDEBUG=-all \
  timeout 300 "$loader" "$host_exe" --hostile "$trickle_ip" "$early_pasv_ip" \
  >"$scratch/hostile.out" 2>"$scratch/hostile.err" || status=$?
tr -d '\r' <"$scratch/hostile.out"
if [ "$status" -eq 0 ] && host_result "$scratch/hostile.out"; then
  pass "test host against a trickling server and an early PASV answer"
else
  fail "test host against a trickling server and an early PASV answer (exit status $status)"
  tail -n 20 "$scratch/hostile.err" >&2 || true
fi

# Every kind of reply line of the dialogue reaches the debugger output,
# as received, CR LF included.
debug_lines="$(grep ':debugstr:OutputDebugStringA ' "$scratch/host.err" || true)"
for reply in '"220 tovdird directory server ready\r\n"' '"331 ' '"230 ' \
             '"227 Entering Passive Mode (' '"150 ' '"226 '; do
  if grep -qF "$reply" <<<"$debug_lines"; then
    pass "debug output holds the reply line $reply"
  else
    fail "debug output lacks the reply line $reply"
  fi
done
if grep -qF '"230 Logged in\r\n"' <<<"$debug_lines"; then
  pass "reply lines end with CR LF in the debug output"
else
  fail "reply lines do not end with CR LF in the debug output"
fi
# Lines sent are never written out: no password, no command.
if grep -qF "$password" "$scratch/host.err" "$scratch/host.out"; then
  fail "the password appears in the output"
else
  pass "the password never appears in the output"
fi
if grep -qE 'OutputDebugStringA "(USER|PASS|PASV|RETR)' <<<"$debug_lines"; then
  fail "a command line sent reached the debug output"
else
  pass "no command line sent reaches the debug output"
fi

# run_program NAME WHAT COMMAND...: runs one Windows program of the checks,
# its output kept in $scratch/NAME.out and NAME.err; it passes when it exits
# with 0 and its last line says that nothing failed.
run_program() {
  local name="$1" what="$2" status=0
  shift 2
  "$@" >"$scratch/$name.out" 2>"$scratch/$name.err" || status=$?
  tr -d '\r' <"$scratch/$name.out"
  if [ "$status" -eq 0 ] && host_result "$scratch/$name.out"; then
    pass "$what"
  else
    fail "$what (exit status $status)"
    tail -n 20 "$scratch/$name.err" >&2 || true
  fi
}

# ------------------------------------------------- path conversions
run_program paths "UTF-8 and wide paths convert as the settings file needs" \
  env WINEDEBUG=-all timeout 120 "$loader" "$build/windows/DllTovFtpCtrlPathChecks.exe"

# ------------------------------------------------------------ tovftp.exe
# As the zip lays it out: tovftp.exe beside the DLL and its settings file,
# which alone names the login (no settings variable is set here).
tool_dir="$scratch/tovftp"
mkdir -p "$tool_dir"
cp "$tovftp_exe" "$dll" "$tool_dir/"
printf '[Settings]\r\nLoginUser=%s\r\nLoginPassword=%s\r\n' "$user" "$password" \
  >"$tool_dir/DllTovFtpCtrl.ini"
printf 'wrong-%s\n' "$password" >"$scratch/wrong-password"
# run_tool NAME ARGS...: runs tovftp.exe; its output, error and status land
# in $scratch/NAME.{out,err,status}, with Linux line ends.
run_tool() {
  local name="$1" status=0
  shift
  WINEDEBUG=-all timeout 120 "$loader" "$tool_dir/tovftp.exe" "$@" \
    >"$scratch/$name.out.raw" 2>"$scratch/$name.err.raw" || status=$?
  tr -d '\r' <"$scratch/$name.out.raw" >"$scratch/$name.out"
  tr -d '\r' <"$scratch/$name.err.raw" >"$scratch/$name.err"
  echo "$status" >"$scratch/$name.status"
}
# expect_tool NAME STATUS TEXT WHAT: the run NAME ended with STATUS, and its
# standard output (status 0) or its one line of standard error holds TEXT.
expect_tool() {
  local name="$1" want="$2" text="$3" what="$4" got stream
  got="$(cat "$scratch/$name.status")"
  if [ "$want" -eq 0 ]; then stream="$scratch/$name.out"; else stream="$scratch/$name.err"; fi
  if [ "$got" -ne "$want" ]; then
    fail "tovftp.exe $what: exit status $got, not $want"
    cat "$scratch/$name.err" >&2
  elif ! grep -qF -- "$text" "$stream"; then
    fail "tovftp.exe $what: no \"$text\" in"
    cat "$stream" >&2
  elif [ "$want" -ne 0 ] && [ "$(wc -l <"$scratch/$name.err")" -ne 1 ]; then
    fail "tovftp.exe $what: more than one line on standard error"
    cat "$scratch/$name.err" >&2
  else
    pass "tovftp.exe $what"
  fi
}

run_tool lookup address "$server_ip" --id gw-01 --key alpha
expect_tool lookup 0 "192.0.2.10" "looks up an address with the login of the file beside the DLL"
run_tool listing groups "$server_ip" --name lab
expect_tool listing 0 "48 records" "lists a group"
run_tool settings settings
expect_tool settings 0 "LoginUser        $user  (from Z:" "names the settings file beside it"
run_tool verbose --verbose address "$server_ip" --id gw-01 --key alpha
for part in "-> USER $user" "-> PASS ****" "<- 230 " "<- 227 Entering Passive Mode" \
            "-> RETR " "<- 150 " " ms  logged in" "from Z:"; do
  if grep -qF -- "$part" "$scratch/verbose.err"; then
    pass "tovftp.exe --verbose shows \"$part\""
  else
    fail "tovftp.exe --verbose lacks \"$part\""
  fi
done
if grep -qF "$password" "$scratch"/*.out "$scratch"/*.err; then
  fail "the password appears in tovftp.exe's output"
else
  pass "the password never appears in tovftp.exe's output"
fi

# Each failure reason, one per line: NAME|STATUS|TEXT|ARGUMENTS (words without blanks).
while IFS='|' read -r name want text args; do
  [ -n "$name" ] || continue
  # shellcheck disable=SC2086
  run_tool "$name" $args
  expect_tool "$name" "$want" "$text" "says why: $name"
done <<REASONS
refused|1|no session: connection refused by $silent_ip:21|address $silent_ip --id gw-01
no-connection|1|no session: no connection to $backlog_ip:21 within 5 s|address $backlog_ip --id gw-01
no-greeting|1|no session: no greeting from $mute_ip:21 within 10 s|address $mute_ip --id gw-01
login-refused|1|no session: login refused (PASS): 530 |address $server_ip --id gw-01 --password-file Z:$scratch/wrong-password
pasv-refused|2|lookup failed: PASV refused: 502 PASV not allowed here|address $pasv_refused_ip --id gw-01
pasv-unusable|2|lookup failed: PASV reply unusable: 227 Entering Passive Mode (no numbers)|address $pasv_unusable_ip --id gw-01
no-data|2|lookup failed: the data connection to $no_data_ip:|address $no_data_ip --id gw-01
retr-refused|2|lookup failed: the query was refused: 550|address $retr_refused_ip --id gw-01
cut|2|the listing failed after 0 records: the transfer was cut short after 0 of 1 records|groups $cut_ip --name x
nothing-found|2|nothing found for id "gw-01" and key "wrong"|address $server_ip --id gw-01 --key wrong
usage|64|address needs --id or --key|address $server_ip
REASONS

# tovftp.exe in the folders the host installs its copies of the DLL in reads
# the DllTovFtpCtrl.ini beside it: with a wrong password in the file the
# login fails (1), with the right one the address comes.
long_level="Очень длинное имя папки установки программы, 長いフォルダー名 and some plain words"
while IFS='|' read -r label folder; do
  place="$scratch/tovftp-folders/$folder"
  mkdir -p "$place"
  cp "$tovftp_exe" "$place/"
  for attempt in wrong right; do
    file_password="$password" want_status=0 want="192.0.2.10"
    [ "$attempt" = wrong ] && { file_password="not-$password" want_status=1 want=""; }
    printf '[Settings]\r\nLoginUser=%s\r\nLoginPassword=%s\r\n' "$user" "$file_password" \
      >"$place/DllTovFtpCtrl.ini"
    status=0
    got="$(WINEDEBUG=-all timeout 120 "$loader" "$place/tovftp.exe" address "$server_ip" \
      --id gw-01 --key alpha 2>"$scratch/tovftp-folder.err" | tr -d '\r')" || status=$?
    if [ "$status" -eq "$want_status" ] && [ "$got" = "$want" ]; then
      pass "tovftp.exe in $label reads the settings file beside it ($attempt password)"
    else
      fail "tovftp.exe in $label, $attempt password: exit status $status, output \"$got\""
      tail -n 5 "$scratch/tovftp-folder.err" >&2 || true
    fi
  done
done <<FOLDERS
a folder named in Cyrillic|Пример
a folder named in CJK characters|示例/サンプル
folders named with spaces|Program Files (x86)/Host App 2
a path longer than MAX_PATH|$long_level/$long_level/$long_level/$long_level
FOLDERS

# ------------------------------------------- Windows Sockets cannot start
# A stand-in ws2_32.dll beside a copy of the host and the DLL: WSAStartup
# fails, and every other function the DLL imports exists but must not be
# called. WINEDLLOVERRIDES makes Wine take it instead of its own.
refused="$scratch/refused-load"
mkdir -p "$refused"
cp "$host_exe" "$dll" "$refused/"
imports="$("$arch-w64-mingw32-objdump" -p "$dll" |
  awk '$1 == "DLL" && $2 == "Name:" {f = (tolower($3) == "ws2_32.dll"); next}
       f && NF == 0 {f = 0}
       f && NF == 3 && $2 ~ /^[0-9]+$/ {print $3}')"
grep -qx WSAStartup <<<"$imports" || fail "the DLL does not import WSAStartup from ws2_32.dll"
grep -qx WSACleanup <<<"$imports" || fail "the DLL does not import WSACleanup from ws2_32.dll"
# write_ws2_stand_in DLL STARTUP_RESULT MARK_CLEANUP: a ws2_32.dll whose
# WSAStartup returns STARTUP_RESULT; with MARK_CLEANUP=yes its WSACleanup
# creates the file "cleanup-called" in the working folder. Every other
# function the DLL imports ends the process with status 97.
write_ws2_stand_in() {
  local out="$1" startup="$2" mark="$3" source="$scratch/ws2_32_stand_in.c"
  {
    echo '__declspec(dllimport) void __stdcall ExitProcess(unsigned int code);'
    echo '__declspec(dllimport) void* __stdcall CreateFileA(const char* name, unsigned long access,'
    echo '    unsigned long share, void* security, unsigned long how, unsigned long flags, void* model);'
    echo '__declspec(dllimport) int __stdcall CloseHandle(void* handle);'
    echo 'int __stdcall WSAStartup(unsigned short version, void* details) {'
    echo "    (void)version; (void)details; return $startup; }"
    if [ "$mark" = yes ]; then
      echo 'int __stdcall WSACleanup(void) {'
      echo '    CloseHandle(CreateFileA("cleanup-called", 0x40000000, 0, 0, 2, 0x80, 0)); return 0; }'
    fi
    while read -r name; do
      [ -n "$name" ] && [ "$name" != WSAStartup ] && { [ "$mark" != yes ] || [ "$name" != WSACleanup ]; } &&
        echo "void $name(void) { ExitProcess(97); }"
    done <<<"$imports"
  } >"$source"
  "$arch-w64-mingw32-gcc" -shared -O1 -fno-builtin -Wl,--kill-at -static-libgcc \
    -o "$out" "$source"
}
# Windows Sockets cannot start: WSASYSNOTREADY.
write_ws2_stand_in "$refused/ws2_32.dll" 10091 no

run_program refused "a load where Windows Sockets cannot start fails after its message" \
  env WINEDLLOVERRIDES="ws2_32=n;mscoree,mshtml=" WINEDEBUG=-all \
  timeout 120 "$loader" "$refused/DllTovFtpCtrlTestHost.exe" --refused-load

# ------------------------------------------- unload by FreeLibrary and at exit
# The same kind of stand-in, whose WSAStartup succeeds and whose WSACleanup
# leaves a mark: an unload by FreeLibrary must call WSACleanup; the end of
# the process with the DLL still loaded must call nothing at all.
unload="$scratch/unload"
mkdir -p "$unload"
cp "$host_exe" "$dll" "$unload/"
write_ws2_stand_in "$unload/ws2_32.dll" 0 yes
for mode in free-loaded exit-loaded; do
  rm -f "$unload/cleanup-called"
  status=0
  (cd "$unload" && WINEDLLOVERRIDES="ws2_32=n;mscoree,mshtml=" WINEDEBUG=-all \
    timeout 120 "$loader" "$unload/DllTovFtpCtrlTestHost.exe" "--$mode" \
    >"$scratch/$mode.out" 2>"$scratch/$mode.err") || status=$?
  tr -d '\r' <"$scratch/$mode.out"
  if [ "$status" -ne 0 ] || ! host_result "$scratch/$mode.out"; then
    fail "--$mode (exit status $status; 97: a Windows Sockets call at the unload)"
    tail -n 20 "$scratch/$mode.err" >&2 || true
  elif [ "$mode" = free-loaded ] && [ ! -e "$unload/cleanup-called" ]; then
    fail "an unload by FreeLibrary did not call WSACleanup"
  elif [ "$mode" = exit-loaded ] && [ -e "$unload/cleanup-called" ]; then
    fail "the end of the process with the DLL loaded called WSACleanup"
  else
    pass "--$mode: Windows Sockets cleaned up only by FreeLibrary"
  fi
done

echo "$arch Wine checks: $failures failed"
[ "$failures" -eq 0 ]
