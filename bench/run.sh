#!/usr/bin/env bash
# Benchmarks of the relay: installs what is missing, builds (Release) into
# build-bench/, runs the per-datagram path micro-benchmark, then the relay
# against its database's own limit (SQLite, PostgreSQL with synchronous_commit
# on and off), then the relay side by side with rsyslog at fixed rates
# (PostgreSQL at the server's defaults and with synchronous_commit off, SQLite;
# zel_logger in autocommit, with GroupCommit, and with a spool; rsyslog with its
# default queue and with its action queue). Prints the tables and writes
# bench/out/results.csv, bench/out/peer.csv and the picture bench/out/peer.png.
#
#   bench/run.sh            the standard run (about 15 minutes on 2 cores, plus the build)
#   bench/run.sh --peer     only the side-by-side comparison (about 8 minutes)
#   bench/run.sh --outage   only the outage scenario: the PostgreSQL server stopped and
#                           started under load, each relay in turn (about 7 minutes);
#                           writes bench/out/outage.csv
#   bench/run.sh --reject   only what rejected rows cost the writer (zel_reject_bench:
#                           20,000 lines into PostgreSQL at its defaults, a CHECK and a
#                           deferred constraint refusing some, GroupCommit=1000 against
#                           autocommit; about 5 minutes, most of it autocommit's fsyncs)
#   bench/run.sh --long     adds a run of 1,000,000 datagrams per database for
#                           the memory figures (about 3 minutes more)
#   bench/run.sh --db sqlite --fractions 0.5,flat ...
#                           any option of zel_bench (see bench/bench_driver.cpp);
#                           --db or --fractions alone leave the comparison out
#
# Needs root (or sudo) for the packages and to run PostgreSQL as its own user.
# Everything it starts listens on 127.0.0.1 only and ends with it.
set -euo pipefail
cd "$(dirname "$0")/.."

driver_only=0
for argument in "$@"; do
  if [[ $argument == --peer || $argument == --outage ]]; then driver_only=1; fi
done

# The benchmark's own packages, installed only here: rsyslog with its
# PostgreSQL output (the peer, run from its own configuration file) and gnuplot
# (the picture). While installing, no daemon starts (tools/install-deps.sh), so
# the system's rsyslog neither runs nor takes /dev/log. rsyslog-pgsql would ask
# (through dbconfig-common) to set up a database of its own on a local server:
# the answer is no, the benchmark gives it its table.
sudo_cmd=()
if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi
if ! dpkg-query -W -f='${Status}' rsyslog-pgsql 2>/dev/null | grep -q 'install ok installed'; then
  echo "rsyslog-pgsql rsyslog-pgsql/dbconfig-install boolean false" |
    "${sudo_cmd[@]}" debconf-set-selections
fi
tools/install-deps.sh rsyslog rsyslog-pgsql gnuplot-nox

build=build-bench
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
mkdir -p bench/out

if [[ ${1:-} == --reject ]]; then
  cmake --build "$build" --target zel_reject_bench
  exec "$build/bench/zel_reject_bench" "${@:2}"
fi

if ((driver_only)); then
  cmake --build "$build" --target zel_bench
else
  cmake --build "$build" --target zel_bench datagram_path_bench
  echo "== per-datagram path outside the database (ns per datagram, allocations per datagram)"
  "$build/bench/datagram_path_bench" --benchmark_min_time=0.2 --benchmark_repetitions=3 \
    --benchmark_report_aggregates_only=true --benchmark_out=bench/out/datagram_path.json \
    --benchmark_out_format=json 2>/dev/null | grep -E '^(Benchmark|-|BM_.*_median)'
  echo
  echo "== relay against the raw database limit"
fi
exec "$build/bench/zel_bench" --csv bench/out/results.csv --peer-csv bench/out/peer.csv "$@"
