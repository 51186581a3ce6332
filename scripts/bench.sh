#!/usr/bin/env bash
# Builds the benchmarks in build-bench/ (Release) and prints their figures:
# the micro-benchmarks of the configuration path, then a whole-tunnel load
# run on loopback. Arguments go to the load tool (see bench_load --help).
# With --compare first, it runs instead the side-by-side comparison of corvex
# and HAProxy in the four plain/TLS modes; the other arguments go to it (see
# bench_compare --help).
set -euo pipefail
cd "$(dirname "$0")/.."

dir=build-bench
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVEX_BENCH=ON \
  -DCORVEX_WARNINGS_AS_ERRORS=ON >/dev/null

if [[ "${1:-}" == "--compare" ]]; then
  shift
  cmake --build "$dir" --target corvex bench_compare -j2
  # --foreground lets Ctrl-C reach the tool, which then ends its proxies.
  exec timeout --foreground -k 30 1800 "$dir/bench/bench_compare" --corvex "$dir/src/corvex" "$@"
fi

cmake --build "$dir" --target corvex bench_micro bench_load -j2

echo
echo "== Micro-benchmarks (configuration path) =="
"$dir/bench/bench_micro" --benchmark_min_time=0.5

echo
echo "== Whole tunnel under load (loopback) =="
timeout 120 "$dir/bench/bench_load" --corvex "$dir/src/corvex" "$@"
