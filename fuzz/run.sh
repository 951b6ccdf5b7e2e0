#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan+UBSan) in build-fuzz/ and runs them.
#   fuzz/run.sh                        every target, 60 s each
#   fuzz/run.sh expand_pattern         one target, 60 s
#   fuzz/run.sh all 600                every target, 600 s each
# Targets: expand_pattern statement_pattern ini_reader text_conversion
# binding_address datagram_values syslog_header.
# New inputs collect in build-fuzz/fuzz/corpus/<target>/ (the seeds in
# fuzz/corpus/ stay untouched); crashes go to build-fuzz/fuzz/artifacts/<target>/.
set -euo pipefail
cd "$(dirname "$0")/.."

all=(expand_pattern statement_pattern ini_reader text_conversion binding_address datagram_values
     syslog_header)
which=${1:-all}
seconds=${2:-60}
if [[ $which == all ]]; then
  targets=("${all[@]}")
elif [[ " ${all[*]} " == *" $which "* ]]; then
  targets=("$which")
else
  echo "unknown target '$which'; choose one of: all ${all[*]}" >&2
  exit 2
fi

build=build-fuzz
cmake -S . -B "$build" -G Ninja \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DZEL_FUZZ=ON -DZEL_TESTS=OFF -DZEL_BENCH=OFF >/dev/null
cmake --build "$build" -j2 --target "${targets[@]/#/fuzz_}"

failed=()
for target in "${targets[@]}"; do
  work=$build/fuzz/corpus/$target
  artifacts=$build/fuzz/artifacts/$target
  mkdir -p "$work" "$artifacts"
  echo "== fuzz_$target for $seconds s"
  if ! "$build/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=10 \
      -print_final_stats=1 -artifact_prefix="$artifacts/" "$work" "fuzz/corpus/$target"; then
    failed+=("$target")
  fi
done
if ((${#failed[@]})); then
  echo "findings in: ${failed[*]} (see $build/fuzz/artifacts/)" >&2
  exit 1
fi
