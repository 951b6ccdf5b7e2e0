#!/usr/bin/env bash
# Installs what is missing, builds zel_logger and its tests, and runs them all.
#   ./test.sh                      the normal build in build/
#   ZEL_SANITIZE=address ./test.sh ASan+UBSan build in build-address/
#   ZEL_SANITIZE=thread ./test.sh  TSan build in build-thread/
set -euo pipefail
cd "$(dirname "$0")"

tools/install-deps.sh

sanitize=${ZEL_SANITIZE:-}
build=build${sanitize:+-$sanitize}
cmake -S . -B "$build" -G Ninja \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DZEL_SANITIZE="$sanitize" >/dev/null
cmake --build "$build"
ctest --test-dir "$build" --output-on-failure -j2
