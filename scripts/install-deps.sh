#!/usr/bin/env bash
# Installs every Debian package that building and testing needs.
# Safe to run again: apt-get skips what is already there.
set -euo pipefail

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

want_wine="${TOV_WITH_WINE:-1}"

native=(cmake ninja-build g++ clang clang-tidy clang-format libclang-rt-14-dev
        libgtest-dev libgmock-dev libbenchmark-dev libcli11-dev nlohmann-json3-dev
        libsqlite3-dev libasio-dev libcurl4-openssl-dev strace gnuplot-nox binutils file
        python3 procps iproute2 llvm
        pkgconf dpkg-dev unzip)
# tovdird's options file; the service and manual page checks.
native+=(libtomlplusplus-dev)
native+=(systemd man-db groff-base)
# zip: scripts/packaging/package-windows.sh re-packs the zips with stripped DLLs.
native+=(zip)
# FTPS: OpenSSL's headers (the library loads libssl at run time) and the
# test fakes; vsftpd as an independent FTPS server; tcpdump for the capture.
native+=(libssl-dev openssl vsftpd tcpdump)
# tovdird on PostgreSQL, and HAProxy in front of two instances: stage 30-postgres.
native+=(postgresql libpqxx-dev haproxy)
# The sqlite3 shell: the online copy of a served database that
# docs/operator.md gives, which the backup tests take.
native+=(sqlite3)
# promtool (from Debian's prometheus) checks the metrics endpoint's output.
native+=(prometheus)
# Coverage report (stage 70-coverage).
native+=(gcovr)
# Debian packages and their checks (stage 65-debian).
native+=(debhelper lintian fakeroot)
# The bindings for other host languages (stage 45-bindings): C# on Mono, and
# Free Pascal; the Python one needs python3 alone.
native+=(mono-mcs mono-runtime fp-compiler)
windows=(g++-mingw-w64-i686 g++-mingw-w64-x86-64 wine64)
# `wine` itself: the command that the README's quick start runs programs with.
windows+=(wine)

missing=()
for p in "${native[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ "$want_wine" = 1 ]; then
  for p in "${windows[@]}"; do
    dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
  done
  # 32-bit programs under Wine need the i386 architecture and wine32.
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    $SUDO dpkg --add-architecture i386
    need_update=1
  fi
  dpkg -s wine32:i386 >/dev/null 2>&1 || missing+=("wine32:i386")
fi

if [ "${#missing[@]}" -gt 0 ]; then
  echo "installing: ${missing[*]}"
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
elif [ "${need_update:-0}" = 1 ]; then
  $SUDO apt-get update -qq
fi
