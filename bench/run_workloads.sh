#!/usr/bin/env bash
# Runs the standard workloads against independent floors, in-process and as the
# whole command, then the slow corners against a larger alpha, as medians of
# paired runs. Usage:
#   bench/run_workloads.sh [repeats] [--compare OTHER_PVRANK] [--only W7,T1,...]
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j"$(nproc)" --target workloads pvrank >/dev/null
exec ./build/bench/workloads "${@:-9}"
