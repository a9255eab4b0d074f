#!/usr/bin/env bash
# Prints ns per record of the standard workloads next to the cost of one draw
# measured in the same run, as a ratio. Usage: bench/run_workloads.sh [repeats]
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j"$(nproc)" --target workloads >/dev/null
exec ./build/bench/workloads "${1:-3}"
