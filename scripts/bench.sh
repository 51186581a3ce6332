#!/usr/bin/env bash
# Builds the benchmarks in build-bench/ (Release) and prints their figures:
# the micro-benchmarks of the configuration path, then a whole-tunnel load
# run on loopback. Arguments go to the load tool (see bench_load --help).
set -euo pipefail
cd "$(dirname "$0")/.."

dir=build-bench
# g++ 12 at -O3 reports a false -Wrestrict inside std::string's inlined copy;
# kept as a warning here so that the optimised build is not refused for it.
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVEX_BENCH=ON \
  -DCMAKE_CXX_FLAGS="-Wno-error=restrict" >/dev/null
cmake --build "$dir" --target corvex bench_micro bench_load -j2

echo
echo "== Micro-benchmarks (configuration path) =="
"$dir/bench/bench_micro" --benchmark_min_time=0.5

echo
echo "== Whole tunnel under load (loopback) =="
timeout 120 "$dir/bench/bench_load" --corvex "$dir/src/corvex" "$@"
