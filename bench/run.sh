#!/usr/bin/env bash
# Benchmarks of the relay: installs what is missing, builds (Release) into
# build-bench/, runs the per-datagram path micro-benchmark, then the relay
# against its database's own limit (SQLite, PostgreSQL with synchronous_commit
# on and off), prints one table and writes bench/out/results.csv.
#
#   bench/run.sh            the standard run (about 5 minutes on 2 cores, plus the build)
#   bench/run.sh --long     adds a run of 1,000,000 datagrams per database for
#                           the memory figures (about 3 minutes more)
#   bench/run.sh --db sqlite --fractions 0.5,flat ...
#                           any option of zel_bench (see bench/bench_driver.cpp)
#
# Needs root (or sudo) for the packages and to run PostgreSQL as its own user.
# Everything it starts listens on 127.0.0.1 only and ends with it.
set -euo pipefail
cd "$(dirname "$0")/.."

tools/install-deps.sh

build=build-bench
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$build" --target zel_bench datagram_path_bench

mkdir -p bench/out
echo "== per-datagram path outside the database (ns per datagram, allocations per datagram)"
"$build/bench/datagram_path_bench" --benchmark_min_time=0.2 --benchmark_repetitions=3 \
  --benchmark_report_aggregates_only=true --benchmark_out=bench/out/datagram_path.json \
  --benchmark_out_format=json 2>/dev/null | grep -E '^(Benchmark|-|BM_.*_median)'

echo
echo "== relay against the raw database limit"
exec "$build/bench/zel_bench" --csv bench/out/results.csv "$@"
