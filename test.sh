#!/usr/bin/env bash
# Installs what is missing, builds zel_logger and its tests, and runs them all:
# first the product alone with GCC, the distribution's compiler, and its
# hardening flags, as the Debian package is built (build-gcc/, no tests; the
# package test makes its package there); then the normal build (build/), then
# the same suite under ASan+UBSan (build-address/) and under TSan
# (build-thread/), each with clang.
#   ./test.sh                           all four builds (what CI runs)
#   ./test.sh gcc|normal|address|thread  only the builds named
set -euo pipefail
cd "$(dirname "$0")"

tools/install-deps.sh

variants=("$@")
if ((${#variants[@]} == 0)); then
  variants=(gcc normal address thread)
fi

for variant in "${variants[@]}"; do
  case $variant in
    gcc)
      echo "== the product with GCC and the distribution's flags in build-gcc/"
      CC=gcc CXX=g++ cmake -S . -B build-gcc -G Ninja \
        -DZEL_TESTS=OFF -DZEL_BENCH=OFF -DZEL_DISTRIBUTION_FLAGS=ON >/dev/null
      cmake --build build-gcc
      export ZEL_PACKAGE_BUILD=$PWD/build-gcc
      continue
      ;;
    # The benchmarks are built (and so compile-checked) once, in the normal build.
    normal) build=build sanitize= bench=ON ;;
    address | thread) build=build-$variant sanitize=$variant bench=OFF ;;
    *) echo "unknown build '$variant': gcc, normal, address or thread" >&2; exit 2 ;;
  esac
  echo "== $variant build in $build/"
  cmake -S . -B "$build" -G Ninja \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DZEL_TESTS=ON -DZEL_BENCH="$bench" -DZEL_SANITIZE="$sanitize" >/dev/null
  cmake --build "$build"
  ctest --test-dir "$build" --output-on-failure -j2
done
