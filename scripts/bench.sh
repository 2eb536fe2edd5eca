#!/usr/bin/env bash
# Builds and runs the benchmarks (optimised, no sanitizers), with the OpenCV
# and ViSP comparisons. Not part of CI.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/install-bench-deps.sh
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DZEB_BUILD_TESTS=OFF \
  -DZEB_BUILD_BENCHMARKS=ON
cmake --build build/bench -j "$(nproc)"
for b in build/bench/bench/*_bench; do
  [ -x "$b" ] && "$b" "$@"
done
