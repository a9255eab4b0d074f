#!/usr/bin/env bash
# A 32-bit x86 build (-m32, where doubles would be evaluated in x87 registers
# unless the build asks for SSE2): builds GoogleTest for i386 from Debian's
# sources (libcsv for i386 from Debian's multiarch), builds pvrank and its tests in build-m32, and runs them under
# qemu-i386 (this kernel may not run i386 binaries itself). The tests that
# start the executable as a child process are left out, since a child would
# not be emulated; the exact runs and the memory refusal are checked here
# through qemu instead.
set -euo pipefail
cd "$(dirname "$0")/../.."
. .ci/bounded.sh

if [ "$(dpkg --print-architecture)" != amd64 ]; then
  echo "skipped: -m32 builds are checked on amd64 hosts only"
  exit 0
fi
need=()
for pkg in g++-multilib qemu-user cmake make libboost-math-dev libgtest-dev; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || need+=("$pkg")
done
# pvrank-study links libcsv: its i386 build comes from Debian's multiarch.
dpkg-query -W -f='${Status}' libcsv-dev:i386 2>/dev/null | grep -q 'install ok installed' || need+=(libcsv-dev:i386)
if [ ${#need[@]} -gt 0 ]; then
  dpkg --print-foreign-architectures | grep -qx i386 || dpkg --add-architecture i386
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
emulator="qemu-i386;-L;/"

echo "-- GoogleTest for i386"
cmake -S /usr/src/googletest -B "$work/gtest" -DCMAKE_CXX_FLAGS=-m32 -DCMAKE_C_FLAGS=-m32 -DBUILD_GMOCK=OFF \
  -DCMAKE_INSTALL_PREFIX="$work/prefix" >/dev/null
bounded 1200 cmake --build "$work/gtest" -j"$(nproc)" >/dev/null
cmake --install "$work/gtest" >/dev/null

echo "-- pvrank, -m32"
cmake -S . -B build-m32 -DCMAKE_CXX_FLAGS=-m32 -DPVRANK_WERROR=ON -DPVRANK_BUILD_BENCH=OFF -DCMAKE_PREFIX_PATH="$work/prefix" \
  "-DCMAKE_CROSSCOMPILING_EMULATOR=$emulator" >/dev/null
grep -q '^PVRANK_PLAIN_DOUBLE_WITH_FLAGS:INTERNAL=1$' build-m32/CMakeCache.txt || fail "the -m32 build did not ask for SSE2"
grep -q -- '-msse2 -mfpmath=sse' build-m32/CMakeFiles/pvrank_core.dir/flags.make || fail "the -m32 engine is not compiled with -msse2 -mfpmath=sse"
bounded 1800 cmake --build build-m32 -j"$(nproc)" >/dev/null
file build-m32/pvrank | grep -q '32-bit' || fail "build-m32/pvrank is not a 32-bit executable"

echo "-- tests under qemu-i386"
# The study's coverage checks run tens of seconds of simulation natively:
# emulated they would take most of an hour, and they test statistics, not
# this platform's arithmetic, which the exact runs and the rest check.
bounded 1800 ctest --test-dir build-m32 -j"$(nproc)" \
  -E '^(CommandLine|EndToEnd|StudyCommand|IsaPaths)\.|Coverage|IntervalsCover' --output-on-failure

echo "-- the executable under qemu-i386"
run() { qemu-i386 -L / build-m32/pvrank "$@"; }
[ "$(run 8 0 3 12 0.05 1 1 12345 | paste -sd' ')" = "2 3 0 4 4 7 2 1" ] || fail "exact run 8 0 3 12 0.05 1 1 12345"
[ "$(run 8 0 1 4 0.5 1 2 1 | paste -sd' ')" = "3 1 2 4 2 1 3 1" ] || fail "exact run 8 0 1 4 0.5 1 2 1"
# The same lines as the 64-bit build on the formula and process paths.
for words in "40 5 3 40 0.01 1 2.5 9" "40 4 1 20 0.05 0 1 7" "20 400 40 25 0 1 1 3"; do
  # shellcheck disable=SC2086
  [ "$(run $words | md5sum)" = "$(./build/pvrank $words | md5sum)" ] || fail "32-bit lines differ: $words"
done
# The largest set a 32-bit vector can hold is refused with the memory message.
status=0
run 0 0 1 178956969 1 1 1 1 2>"$work/err" || status=$?
[ "$status" = 1 ] && grep -q '^pvrank: 178956970 records (testCount + refCount) need .* of memory$' "$work/err" ||
  fail "178956970 records on 32 bits: status $status, $(cat "$work/err")"
echo "32-bit build checks passed"
