#!/usr/bin/env bash
# The Debian packages: `dpkg-buildpackage -us -uc -b` in a copy of the source
# tree (build/debian/src, so the tree itself stays clean), lintian over the
# result (any error fails; every warning must be one CONTRIBUTING.md lists), the
# contents and relations of each package, then the packages extracted into a
# throw-away folder with `dpkg-deb -x` (nothing is installed on the machine),
# the system user and folders made there as the package's scripts make them,
# records added before the first start as README.Debian says, the service's
# options file served, and the consumer project built against the extracted
# development files with find_package and with pkg-config, run against the
# extracted tovdird.
#   TOV_DEBIAN_JOBS   parallel build jobs (default: the processor count)
set -euo pipefail
cd "$(dirname "$0")/../.."
source_dir="$PWD"

for tool in dpkg-buildpackage dh lintian dpkg-deb fakeroot; do
  command -v "$tool" >/dev/null || { echo "FAILED: $tool is missing: run scripts/install-deps.sh" >&2; exit 1; }
done

unset TOV_LOGIN_USER TOV_LOGIN_PASSWORD TOVDIRD_PASSWORD
server_ip=127.0.65.1   # the extracted reference server, port 21
silent_ip=127.0.65.2   # nothing listens here
service_ip=127.0.65.3  # the extracted server with the service's options file

scratch="$(mktemp -d /tmp/tov-debian.XXXXXX)"
# shellcheck source-path=SCRIPTDIR source=lib/consumer-checks.sh
source "$source_dir/scripts/test-stages/lib/consumer-checks.sh"
service_pid=""
cleanup() {
  [ -z "$service_pid" ] || kill "$service_pid" 2>/dev/null || true
  stop_reference_server
  rm -rf "$scratch"
}
trap cleanup EXIT

# ------------------------------------------------------------------ build
work="$source_dir/build/debian"
rm -rf "$work"
mkdir -p "$work/src"
# The files git knows (committed or not yet), or in an unpacked tarball
# everything but build/.
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git ls-files -z --cached --others --exclude-standard |
    while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done |
    tar --null -T - -cf - | tar -xf - -C "$work/src"
else
  tar --exclude=./build -cf - . | tar -xf - -C "$work/src"
fi

version="$(dpkg-parsechangelog -l debian/changelog -S Version)"
project_version="$(sed -n 's/^project(DllTovFtpCtrl VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)"
check "debian/changelog names the project's version $project_version" \
  test "${version%%-*}" = "$project_version"

echo "--- dpkg-buildpackage -us -uc -b"
jobs="${TOV_DEBIAN_JOBS:-$(nproc)}"
if ! (cd "$work/src" && DEB_BUILD_OPTIONS="parallel=$jobs" dpkg-buildpackage -us -uc -b) \
     >"$work/build.log" 2>&1; then
  tail -n 60 "$work/build.log" >&2
  echo "FAILED: dpkg-buildpackage (whole log: $work/build.log)" >&2
  exit 1
fi
arch="$(dpkg-architecture -qDEB_HOST_ARCH)"
multiarch="$(dpkg-architecture -qDEB_HOST_MULTIARCH)"
changes="$work/dlltovftpctrl_${version}_${arch}.changes"
deb() { echo "$work/${1}_${version}_${arch}.deb"; }
packages=(libdlltovftpctrl1 libdlltovftpctrl-dev tovftp tovdird)
for p in "${packages[@]}"; do
  [ -f "$(deb "$p")" ] || { echo "FAILED: no package $p made" >&2; exit 1; }
done
pass "packages made: ${packages[*]}"

# ---------------------------------------------------------------- lintian
echo "--- lintian"
lintian --tag-display-limit 0 --display-level '>=warning' "$changes" 2>&1 |
  grep -v 'running with root privileges' >"$work/lintian.log" || true
cat "$work/lintian.log"
check "lintian: no errors" test -z "$(grep '^E: ' "$work/lintian.log" || true)"
# The warnings left are the ones CONTRIBUTING.md explains.
known="$(sed -n '/^<!-- lintian warnings -->$/,/^<!-- end of lintian warnings -->$/p' CONTRIBUTING.md)"
while read -r tag; do
  [ -n "$tag" ] || continue
  check "lintian warning $tag is listed in CONTRIBUTING.md" grep -qF "\`$tag\`" <<<"$known"
done < <(sed -n 's/^W: [^:]*: \([a-z0-9-]*\).*/\1/p' "$work/lintian.log" | sort -u)

# ------------------------------------------------------ contents, relations
echo "--- contents"
contents() { dpkg-deb -c "$(deb "$1")" | awk '{print $6}' | sed 's|^\./|/|'; }
holds() {  # holds PACKAGE PATH
  check "$1 holds $2" grep -qxF "$2" <<<"$(contents "$1")"
}
lib="/usr/lib/$multiarch"
holds libdlltovftpctrl1 "$lib/libDllTovFtpCtrl.so.1.0.0"
holds libdlltovftpctrl1 "$lib/libDllTovFtpCtrl.so.1"
holds libdlltovftpctrl1 "/usr/share/doc/libdlltovftpctrl1/copyright"
holds libdlltovftpctrl-dev "/usr/include/DllTovFtpCtrl.h"
holds libdlltovftpctrl-dev "$lib/libDllTovFtpCtrl.so"
holds libdlltovftpctrl-dev "$lib/cmake/DllTovFtpCtrl/DllTovFtpCtrlConfig.cmake"
holds libdlltovftpctrl-dev "$lib/pkgconfig/dlltovftpctrl.pc"
holds tovftp "/usr/bin/tovftp"
holds tovdird "/usr/sbin/tovdird"
holds tovdird "/usr/lib/sysusers.d/tovdird.conf"
holds tovdird "/usr/lib/tmpfiles.d/tovdird.conf"
holds tovdird "/etc/tovdird/tovdird.toml"
holds tovdird "/etc/logrotate.d/tovdird"
holds tovdird "/usr/share/doc/tovdird/README.Debian"
conffiles="$(dpkg-deb --ctrl-tarfile "$(deb tovdird)" | tar -xOf - ./conffiles)"
for conffile in /etc/tovdird/tovdird.toml /etc/logrotate.d/tovdird; do
  check "$conffile is a conffile" grep -qxF "$conffile" <<<"$conffiles"
done
check "no tovdird in /usr/bin" test -z "$(contents tovdird | grep -x /usr/bin/tovdird || true)"
check "tovdird makes its folders on install (tmpfiles)" \
  grep -q 'systemd-tmpfiles.*tovdird' <<<"$(dpkg-deb -I "$(deb tovdird)" postinst)"
check "libdlltovftpctrl1 holds only the library and its documents" \
  test -z "$(contents libdlltovftpctrl1 | grep -vE "^($lib/libDllTovFtpCtrl\\.so\\.1.*|/usr/share/doc/.*|.*/)\$" || true)"
for p in "${packages[@]}"; do
  check "$p names the licence in its copyright file" \
    grep -q '^License: Expat' <<<"$(dpkg-deb --fsys-tarfile "$(deb "$p")" |
                                    tar -xOf - "./usr/share/doc/$p/copyright")"
done
holds tovftp "/usr/share/man/man1/tovftp.1.gz"
holds tovdird "/usr/share/man/man8/tovdird.8.gz"
holds tovdird "/usr/share/doc/tovdird/examples/tovdird.toml"
check "tovdird holds tovdird.service" \
  grep -qE '^(/usr)?/lib/systemd/system/tovdird\.service$' <<<"$(contents tovdird)"
check "tovdird enables its service on install" \
  grep -q "deb-systemd-helper enable 'tovdird.service'" <<<"$(dpkg-deb -I "$(deb tovdird)" postinst)"

field() { dpkg-deb -f "$(deb "$1")" "$2"; }
check "libdlltovftpctrl1 is Multi-Arch: same" test "$(field libdlltovftpctrl1 Multi-Arch)" = same
check "libdlltovftpctrl1 depends on the C library" grep -q 'libc6' <<<"$(field libdlltovftpctrl1 Depends)"
check "libdlltovftpctrl1 declares its library (shlibs, symbols)" \
  test "$(dpkg-deb --ctrl-tarfile "$(deb libdlltovftpctrl1)" | tar -tf - | grep -cE '^\./(shlibs|symbols)$')" = 2
check "libdlltovftpctrl1 runs ldconfig (triggers)" \
  grep -q ldconfig <<<"$(dpkg-deb -I "$(deb libdlltovftpctrl1)" triggers 2>/dev/null || true)"
check "libdlltovftpctrl-dev depends on exactly this libdlltovftpctrl1" \
  grep -qF "libdlltovftpctrl1 (= $version)" <<<"$(field libdlltovftpctrl-dev Depends)"
check "tovdird depends on the SQLite library" grep -q 'libsqlite3' <<<"$(field tovdird Depends)"
check "tovdird creates its system user on install" \
  grep -q 'systemd-sysusers.*tovdird' <<<"$(dpkg-deb -I "$(deb tovdird)" postinst)"
check "tovdird's system user is tovdird" \
  grep -qE '^u +tovdird ' <<<"$(dpkg-deb --fsys-tarfile "$(deb tovdird)" | tar -xOf - ./usr/lib/sysusers.d/tovdird.conf)"

# ------------------------------------------------ extracted, as a host uses them
echo "--- extracted into $scratch/root"
root="$scratch/root"
mkdir -p "$root"
for p in "${packages[@]}"; do dpkg-deb -x "$(deb "$p")" "$root"; done
check "the development link resolves to the library" \
  test "$(readlink -f "$root$lib/libDllTovFtpCtrl.so")" = "$(readlink -f "$root$lib/libDllTovFtpCtrl.so.1.0.0")"

# The service as README.Debian starts it: the user and folders as the
# package's scripts make them, a password file, records added before the
# first start, the options checked, then the options file served (its
# listen and paths moved into the extracted tree).
echo "--- the service's first start, in $root"
check "systemd-sysusers makes the user tovdird" \
  systemd-sysusers --root="$root" "$root/usr/lib/sysusers.d/tovdird.conf"
check "systemd-tmpfiles makes the state folder" \
  systemd-tmpfiles --create --root="$root" "$root/usr/lib/tmpfiles.d/tovdird.conf"
# The user is in the extracted tree's passwd, not the machine's.
tovdird_uid="$(awk -F: '$1 == "tovdird" {print $3}' "$root/etc/passwd")"
check "/var/lib/tovdird is tovdird's, mode 0750" \
  test "$(stat -c '%u %a' "$root/var/lib/tovdird" 2>/dev/null)" = "$tovdird_uid 750"
tovdird="$root/usr/sbin/tovdird"
conf="$scratch/tovdird.toml"
check "the options file listens on 127.0.0.1:21 and names a password file" \
  grep -qx 'listen = "127.0.0.1:21"' "$root/etc/tovdird/tovdird.toml"
sed -e "s|^listen = .*|listen = \"$service_ip:21\"|" \
    -e "s|\"/var/lib/tovdird/|\"$root/var/lib/tovdird/|" \
    -e "s|\"/etc/tovdird/|\"$root/etc/tovdird/|" \
    "$root/etc/tovdird/tovdird.toml" >"$conf"
grep -q '^password-file' "$conf" || fail "the options file names no password file"
echo "service-secret" >"$root/etc/tovdird/password"
chmod 0640 "$root/etc/tovdird/password"
printf 'kind,name,id24,key32,address\nprimary,office,gw-01,alpha,192.0.2.44\n' >"$scratch/records.csv"
refused_without_create() { ! "$tovdird" records import --config "$conf" "$scratch/records.csv" 2>/dev/null; }
check "records need --create before the first start" refused_without_create
check "records import --create before the first start" \
  "$tovdird" records import --config "$conf" --create "$scratch/records.csv"
check "tovdird --check-config passes the service's options" "$tovdird" --check-config --config "$conf"
timeout 1800 "$tovdird" --config "$conf" >"$scratch/service.log" 2>&1 &
service_pid=$!
for _ in $(seq 1 100); do
  grep -q ' event=serving ' "$scratch/service.log" && break
  kill -0 "$service_pid" 2>/dev/null || break
  sleep 0.1
done
echo "service-secret" >"$scratch/client-password"
check "the service serves the records added before its first start" \
  test "$(timeout 60 "$root/usr/bin/tovftp" address "$service_ip" --id gw-01 --key alpha \
          --password-file "$scratch/client-password")" = 192.0.2.44
kill "$service_pid" 2>/dev/null || true
wait "$service_pid" 2>/dev/null || true
check "the service warned of nothing" test -z "$(grep warning "$scratch/service.log" || true)"

# tovdird from the package serves the consumers; tovftp from the package asks it.
start_reference_server "$root/usr/sbin/tovdird" "$scratch/server.log"
check "tovftp from the package finds gw-01" \
  test "$(timeout 60 "$root/usr/bin/tovftp" address "$server_ip" --id gw-01 --key alpha)" = 192.0.2.10

# The files lie under $root/usr, not /usr: the package config and the
# pkg-config file find them from their own place.
cmake_consumer ".deb, find_package" "$root/usr"
pkg_config_consumer ".deb, pkg-config" "$root$lib/pkgconfig"

echo "Debian package checks: $failures failed"
[ "$failures" -eq 0 ]
