#!/usr/bin/env bash
# Installs what is missing, builds zel_logger and its tests, and runs them all:
# first the normal build (build/), then the same suite under ASan+UBSan
# (build-address/) and under TSan (build-thread/).
#   ./test.sh                      all three builds (what CI runs)
#   ./test.sh normal|address|thread  only the builds named
set -euo pipefail
cd "$(dirname "$0")"

tools/install-deps.sh

variants=("$@")
if ((${#variants[@]} == 0)); then
  variants=(normal address thread)
fi

for variant in "${variants[@]}"; do
  case $variant in
    normal) build=build sanitize= ;;
    address | thread) build=build-$variant sanitize=$variant ;;
    *) echo "unknown build '$variant': normal, address or thread" >&2; exit 2 ;;
  esac
  echo "== $variant build in $build/"
  cmake -S . -B "$build" -G Ninja \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DZEL_SANITIZE="$sanitize" >/dev/null
  cmake --build "$build"
  ctest --test-dir "$build" --output-on-failure -j2
done
