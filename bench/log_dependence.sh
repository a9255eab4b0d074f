#!/usr/bin/env bash
# How far the process path's deviates, states, p-values and lines depend on
# the platform's maths library: glibc's two x86-64 variants of log and exp
# (with FMA, chosen on processors that have it, and SSE2, forced through
# GLIBC_TUNABLES), and Debian's arm64 glibc under qemu-aarch64 when
# build-aarch64 is there (.ci/checks/45-aarch64.sh makes it). Usage:
#   bench/log_dependence.sh [STEPS] [SEED]      (default 20000000 42)
set -euo pipefail
cd "$(dirname "$0")/.."
steps=${1:-20000000}
seed=${2:-42}
cmake -S . -B build >/dev/null
cmake --build build -j"$(nproc)" --target log_dependence pvrank >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
sse2=glibc.cpu.hwcaps=-FMA,-AVX2  # no FMA: glibc takes its SSE2 logarithm

echo "-- $steps process steps from seed $seed"
./build/bench/log_dependence write "$steps" "$seed" "$work/fma"
GLIBC_TUNABLES=$sse2 ./build/bench/log_dependence write "$steps" "$seed" "$work/sse2"
echo "x86-64, glibc's FMA variants (log, exp, ...) against its SSE2 ones:"
./build/bench/log_dependence compare "$work/fma" "$work/sse2"
arm=()
if [ -f build-aarch64/libpvrank_core.a ] && command -v aarch64-linux-gnu-g++ >/dev/null && command -v qemu-aarch64 >/dev/null; then
  aarch64-linux-gnu-g++ -std=c++17 -O2 -ffp-contract=off -fno-fast-math -DPVRANK_ARM_KERNELS=1 -Isrc \
    bench/log_dependence.cpp build-aarch64/libpvrank_core.a -o "$work/log_dependence.arm"
  qemu-aarch64 -L / "$work/log_dependence.arm" write "$steps" "$seed" "$work/arm"
  echo "x86-64 (FMA variants) against arm64:"
  ./build/bench/log_dependence compare "$work/fma" "$work/arm"
  arm=(qemu-aarch64 -L / build-aarch64/pvrank)
fi

# Lines: process-path runs of 10 + 1000 records, 9,000 replicates each.
echo "-- lines of process-path runs"
for args in "9000 0 10 1000 0.05 0 1 1" "9000 0 3 1000 0.01 0 1 2" "9000 2 10 1000 0.05 0 2 3" "3000 0 10 10000 0.05 0 1 4"; do
  # shellcheck disable=SC2086
  ./build/pvrank $args >"$work/lines.fma"
  # shellcheck disable=SC2086
  GLIBC_TUNABLES=$sse2 ./build/pvrank $args >"$work/lines.sse2"
  line="$args: $(wc -l <"$work/lines.fma") lines, SSE2 log differs on $(diff "$work/lines.fma" "$work/lines.sse2" | grep -c '^>' || true)"
  if [ ${#arm[@]} -gt 0 ]; then
    # shellcheck disable=SC2086
    "${arm[@]}" $args >"$work/lines.arm"
    line="$line, arm64 on $(diff "$work/lines.fma" "$work/lines.arm" | grep -c '^>' || true)"
  fi
  echo "$line"
done
