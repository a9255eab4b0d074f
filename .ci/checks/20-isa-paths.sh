#!/usr/bin/env bash
# Runs the test suite once per generator path this machine supports
# (PVRANK_ISA=scalar, avx2, avx512, neon, sve), on the build .ci/run made.
set -euo pipefail
cd "$(dirname "$0")/../.."
. .ci/bounded.sh

if [ ! -x build/pvrank ]; then
  bounded 600 cmake -S . -B build >/dev/null && bounded 1800 cmake --build build -j"$(nproc)" >/dev/null
fi
ran=0
for isa in scalar avx2 avx512 neon sve; do
  # pvrank refuses a path the CPU lacks (status 2).
  if ! PVRANK_ISA=$isa ./build/pvrank 1 0 1 1 1 1 1 1 >/dev/null 2>&1; then
    echo "-- PVRANK_ISA=$isa: not supported here, skipped"
    continue
  fi
  echo "-- test suite with PVRANK_ISA=$isa"
  PVRANK_ISA=$isa bounded 1200 ctest --test-dir build --output-on-failure -j"$(nproc)"
  ran=$((ran + 1))
done
[ "$ran" -ge 1 ] || { echo "FAIL: not even the scalar path ran" >&2; exit 1; }
