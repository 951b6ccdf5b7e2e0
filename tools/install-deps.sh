#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing zel_logger need,
# but only those that are missing. Safe to run again; needs root (or sudo) to install.
#
#   tools/install-deps.sh [--demo] [PACKAGE...]
#
# --demo installs only what building the product and running run.sh's demo on
# SQLite need (no test libraries, no database servers, no container tools).
# Packages named on the command line are installed as well (bench/run.sh asks for
# the ones only the benchmark uses). While installing, no package may start a
# daemon of its own.
set -euo pipefail

# Building the product, and the demo: the compiler, ODBC with the SQLite
# driver, libsystemd, the sqlite3 shell (the demo's table) and logger; the
# sender time zone (abseil's time zone library and the zone database) and the
# spool (SQLite's C library).
demo_packages=(
  cmake ninja-build pkg-config clang g++
  unixodbc unixodbc-dev libsqliteodbc sqlite3
  libsystemd-dev bsdutils
  libabsl-dev tzdata libsqlite3-dev
)
# Everything else the tests need.
test_packages=(
  libclang-rt-14-dev libgtest-dev libgmock-dev libbenchmark-dev
  odbc-postgresql postgresql
  # MariaDB for the tests: the server and client programs without the system's
  # service (mariadb-server would add a unit and an init script to enable), and
  # the driver; the tests start a throw-away server of their own
  mariadb-server-core mariadb-client-core odbc-mariadb
  systemd util-linux procps iproute2
  # the Debian package (CPack runs dpkg-shlibdeps, file and strip) and its test
  # (lintian, man for the man pages, and the packaged logrotate rule)
  dpkg-dev file binutils logrotate lintian man-db
  # the test under real systemd: a container booted on a debootstrapped tree
  systemd-container debootstrap
  # the metrics file read back by the Prometheus client library's own parser
  python3-prometheus-client
  # the source's layout, checked against .clang-format
  clang-format git
)

packages=("${demo_packages[@]}")
if [[ ${1:-} == --demo ]]; then
  shift
else
  packages+=("${test_packages[@]}")
fi
packages+=("$@")

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  sudo_cmd=()
  if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  # Do not let a package start its daemon: not the postgresql package its own
  # cluster on port 5432, nor rsyslog the system's logger on /dev/log. The tests
  # and the benchmark start throw-away instances of their own.
  if [[ ! -e /usr/sbin/policy-rc.d ]]; then
    printf '#!/bin/sh\nexit 101\n' | "${sudo_cmd[@]}" tee /usr/sbin/policy-rc.d >/dev/null
    "${sudo_cmd[@]}" chmod +x /usr/sbin/policy-rc.d
    trap '"${sudo_cmd[@]}" rm -f /usr/sbin/policy-rc.d' EXIT
  fi
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
