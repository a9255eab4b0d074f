#!/usr/bin/env bash
# A 32-bit x86 build, where doubles would be evaluated in x87 registers unless
# the build asks for SSE2: Debian's i686 cross compiler (which, unlike
# g++-multilib, coexists with the aarch64 cross compiler of 45-aarch64.sh),
# libcsv and the C++ runtime for i386 from Debian's multiarch, GoogleTest
# built for i386 from Debian's sources. Builds pvrank and its tests in
# build-i686 and runs them under qemu-i386 (this kernel may not run i386
# binaries itself). The tests that start the executable as a child process
# are left out, since a child would not be emulated; the exact runs and the
# memory refusal are checked here through qemu.
#
# qemu runs the binaries with the host's multiarch loader and libraries
# (-L /). The cross compiler's own copies in /usr/i686-linux-gnu are another
# build of glibc: their loader with the multiarch libc.so.6 (which the loader
# finds through /etc/ld.so.cache) spins in the first pthread_create.
# packages on amd64: g++-i686-linux-gnu qemu-user cmake make libboost-math-dev libgtest-dev nlohmann-json3-dev
# packages on amd64: libcsv-dev:i386 libstdc++6:i386
set -euo pipefail
cd "$(dirname "$0")/../.."
. .ci/bounded.sh
. .ci/golden_runs.sh
. .ci/packages.sh

if [ "$(dpkg --print-architecture)" != amd64 ]; then
  echo "skipped: 32-bit x86 builds are checked on amd64 hosts only"
  exit 0
fi
install_named_packages ".ci/checks/${0##*/}"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
toolchain=$PWD/cmake/i686-linux-gnu.cmake

echo "-- GoogleTest for i386"
cmake -S /usr/src/googletest -B "$work/gtest" --toolchain "$toolchain" -DBUILD_GMOCK=OFF \
  -DCMAKE_INSTALL_PREFIX="$work/prefix" >/dev/null
bounded 1200 cmake --build "$work/gtest" -j"$(nproc)" >/dev/null
cmake --install "$work/gtest" >/dev/null

echo "-- pvrank for i686"
# A fresh directory: the tests' command lines (with the emulator) are written
# when the test programs are built.
rm -rf build-i686
cmake -S . -B build-i686 --toolchain "$toolchain" -DPVRANK_WERROR=ON -DPVRANK_BUILD_BENCH=OFF \
  -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
grep -q -- '-msse2 -mfpmath=sse' build-i686/CMakeFiles/pvrank_core.dir/flags.make ||
  fail "the i686 engine is not compiled with -msse2 -mfpmath=sse"
bounded 1800 cmake --build build-i686 -j"$(nproc)" >/dev/null
file build-i686/pvrank | grep -q '32-bit.*80386' || fail "build-i686/pvrank is not a 32-bit x86 executable"

echo "-- tests under qemu-i386"
# The study's coverage checks run tens of seconds of simulation natively:
# emulated they would take most of an hour, and they test statistics, not
# this platform's arithmetic, which the exact runs and the rest check.
bounded 1800 ctest --test-dir build-i686 -j"$(nproc)" --timeout 600 \
  -E '^(CommandLine|EndToEnd|StudyCommand|StudyManual|IsaPaths)\.|Coverage|IntervalsCover|TinyAlpha|^SweepTools$|^PvrankPlot$' --output-on-failure

echo "-- the executable under qemu-i386"
run() { qemu-i386 -L / build-i686/pvrank "$@"; }
# The exact runs, on the formula and process paths too.
golden_runs run || fail "32-bit lines differ from the exact runs"
# No vector kernels on 32-bit x86: a forced one is refused.
status=0
PVRANK_ISA=avx2 run 1 0 1 1 1 1 1 1 >/dev/null 2>&1 || status=$?
[ "$status" = 2 ] || fail "PVRANK_ISA=avx2 on the i686 build: status $status, not 2"
# The largest set a 32-bit vector can hold is refused with the memory message.
status=0
run 0 0 1 178956969 1 1 1 1 2>"$work/err" || status=$?
[ "$status" = 1 ] && grep -q '^pvrank: 178956970 records (testCount + refCount) need .* of memory$' "$work/err" ||
  fail "178956970 records on 32 bits: status $status, $(cat "$work/err")"
echo "32-bit build checks passed"
