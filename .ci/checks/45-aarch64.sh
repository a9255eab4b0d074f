#!/usr/bin/env bash
# A 64-bit ARM build: Debian's aarch64 cross compiler and multiarch libraries
# (libcsv-dev, libboost-math-dev, libgtest-dev for arm64), built in
# build-aarch64 with cmake/aarch64-linux-gnu.cmake and run under qemu-aarch64
# on each ARM path:
#   sve     -cpu max with 256-bit SVE vectors (the path taken by default),
#   neon    -cpu cortex-a72, which has no SVE (sve is refused there),
#   scalar  PVRANK_ISA=scalar.
# The test suite runs on the sve machine (its kernel tests run every path the
# machine has against the scalar loop), its plain-loop comparisons also on the
# neon machine; the exact runs on all three paths. Then the lines of seeded
# random argument sets (both test groups, uniform and formula, times both
# references, independent and process; small and larger groups; alpha from
# 1e-4 to 1) are compared, set by set, between every ARM path and every x86-64
# path this machine has: all sets through bench/argument_sets (the command
# line's own code, one process per path, sparing qemu a start-up per set),
# the first ones through the pvrank executable too. The tests that start the
# executables as child processes are left out, since a child would not be
# emulated; their exact runs and refusals are checked here through qemu.
#
# qemu runs the binaries with the host's multiarch loader and libraries
# (-L /, Debian's arm64 glibc, libm included): the cross compiler's own copy
# in /usr/aarch64-linux-gnu is another glibc build, whose loader with the
# multiarch libc.so.6 spins in the first pthread_create.
#
# ARGUMENT_SETS (default 1000) sets how many argument sets are compared.
# packages on amd64: g++-aarch64-linux-gnu qemu-user cmake make nlohmann-json3-dev
# packages on amd64: libcsv-dev:arm64 libboost-math-dev:arm64 libgtest-dev:arm64
set -euo pipefail
cd "$(dirname "$0")/../.."
. .ci/golden_runs.sh
. .ci/packages.sh
. .ci/bounded.sh

if [ "$(dpkg --print-architecture)" != amd64 ]; then
  echo "skipped: the aarch64 cross build is checked on amd64 hosts only"
  exit 0
fi
install_named_packages ".ci/checks/${0##*/}"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
step() { echo "-- $* (at ${SECONDS} s)"; }
jobs=$(nproc)
sve_cpu=max,sve-default-vector-length=32
neon_cpu=cortex-a72

step "pvrank for aarch64"
# A fresh directory: the tests' command lines (with the emulator) are written
# when the test programs are built.
rm -rf build-aarch64
cmake -S . -B build-aarch64 --toolchain cmake/aarch64-linux-gnu.cmake -DPVRANK_WERROR=ON >"$work/configure.log"
grep -q 'defines PVRANK_ARM_KERNELS=1; kernels neon= sve=' "$work/configure.log" ||
  fail "the aarch64 build does not take the NEON and SVE kernels: $(grep 'Engine:' "$work/configure.log")"
bounded 2400 cmake --build build-aarch64 -j"$jobs" >"$work/build.log" 2>&1 || { cat "$work/build.log"; fail "the aarch64 build"; }
file build-aarch64/pvrank | grep -q 'ARM aarch64' || fail "build-aarch64/pvrank is not an aarch64 executable"
# The host's programs, from the build .ci/run made (built here when run alone).
if [ ! -x build/pvrank ] || [ ! -x build/pvrank-study ] || [ ! -x build/bench/argument_sets ]; then
  cmake -S . -B build >/dev/null
  bounded 1800 cmake --build build -j"$jobs" --target pvrank pvrank-study argument_sets >/dev/null
fi

arm() {  # arm CPU [PVRANK_ISA] -- ARGS...: pvrank under qemu on that CPU and path
  local cpu=$1 isa=$2
  shift 3
  QEMU_CPU=$cpu PVRANK_ISA=$isa qemu-aarch64 -L / build-aarch64/pvrank "$@"
}

step "paths: taken and refused"
[ "$(QEMU_CPU=$sve_cpu qemu-aarch64 -L / build-aarch64/tests/test_random_vector \
  --gtest_filter=IsaChoice.* 2>&1 | grep -c OK)" -ge 1 ] || fail "IsaChoice under qemu"
for row in "$sve_cpu sve 0" "$sve_cpu neon 0" "$sve_cpu scalar 0" "$neon_cpu neon 0" "$neon_cpu sve 2" \
  "max sve 2" "$sve_cpu avx2 2" "$sve_cpu avx512 2" "$sve_cpu NEON 2"; do
  read -r cpu isa want <<<"$row"
  status=0
  arm "$cpu" "$isa" -- 8 0 3 12 0.05 1 1 12345 >"$work/out" 2>"$work/err" || status=$?
  [ "$status" = "$want" ] || fail "PVRANK_ISA=$isa on $cpu: status $status, not $want ($(cat "$work/err"))"
  if [ "$want" = 2 ]; then
    grep -q '^pvrank: PVRANK_ISA' "$work/err" || fail "PVRANK_ISA=$isa on $cpu: $(cat "$work/err")"
  fi
done

step "tests under qemu-aarch64: all on the SVE machine, the plain-loop comparisons on the NEON one"
# The study's coverage checks test statistics, not this platform's arithmetic,
# and would take most of an hour emulated.
skip='^(CommandLine|EndToEnd|StudyCommand|StudyManual|IsaPaths)\.|Coverage|IntervalsCover|TinyAlpha|^SweepTools$|^PvrankPlot$'
QEMU_CPU=$sve_cpu bounded 2400 ctest --test-dir build-aarch64 -j"$jobs" --timeout 900 -E "$skip" --output-on-failure >"$work/ctest" ||
  { cat "$work/ctest"; fail "tests on the SVE machine"; }
grep 'tests passed' "$work/ctest"
QEMU_CPU=$neon_cpu bounded 1800 ctest --test-dir build-aarch64 -j"$jobs" --timeout 900 -R '^(FastRanking|OuProcess|Simulation|Ranking)' \
  --output-on-failure >"$work/ctest" || { cat "$work/ctest"; fail "tests on the NEON machine"; }
grep 'tests passed' "$work/ctest"

step "exact runs on every ARM path"
for path in "$sve_cpu sve" "$neon_cpu neon" "$neon_cpu scalar"; do
  read -r cpu isa <<<"$path"
  golden_runs arm "$cpu" "$isa" -- || fail "exact runs on $isa"
done

step "random argument sets: aarch64 paths against x86-64"
sets=${ARGUMENT_SETS:-1000}
# runs noncentrality testCount refCount alpha independent df seed, cycling
# through the four paths; mostly small groups, some larger ones; alpha mostly
# log-uniform from 1e-4 to 1 (a fill is redrawn about 1/alpha records
# apart), with 1 and 0.05 as they are often given.
awk -v sets="$sets" 'BEGIN {
  srand(20240601)
  split("1 2 2.5 3 7 10", dfs, " ")
  for (i = 0; i < sets; i++) {
    formula = int(i / 2) % 2; independent = 1 - i % 2
    size = rand()
    if (size < 0.7) { t = 1 + int(rand() * 10); r = 1 + int(rand() * 60); runs = 1 + int(rand() * 30) }
    else if (size < 0.95) { t = 1 + int(rand() * 100); r = 1 + int(rand() * 2000); runs = 1 + int(rand() * 10) }
    else { t = 1 + int(rand() * 500); r = 1 + int(rand() * 30000); runs = 1 + int(rand() * 3) }
    a = rand()
    alpha = a < 0.15 ? "1" : a < 0.25 ? "0.05" : sprintf("%.4g", 10 ^ (-4 * rand()))
    nc = formula ? sprintf("%.5g", 10 ^ (-1 + 2.5 * rand())) : "0"
    df = dfs[1 + int(rand() * 6)]
    seed = int(rand() * 4294967296) - 2147483648
    printf "%d %s %d %d %s %d %s %d\n", runs, nc, t, r, alpha, independent, df, seed
  }
}' >"$work/args"
[ "$(wc -l <"$work/args")" = "$sets" ] || fail "argument sets not written"

# sets NAME COMMAND...: per argument set, its line count and hash under
# COMMAND (bench/argument_sets, natively or under qemu) reading every set.
sets_under() {
  local name=$1
  shift
  "$@" <"$work/args" >"$work/sets.$name" || fail "$name: bench/argument_sets failed"
  [ "$(wc -l <"$work/sets.$name")" = "$sets" ] || fail "$name: not every argument set ran"
}
# executable NAME COMMAND...: the same for the first $sample sets, one
# pvrank run each.
sample=60
executable() {
  local name=$1
  shift
  export PVRANK_RUN="$*"
  head -n "$sample" "$work/args" | nl -ba -w1 -s' ' |
    xargs -P "$jobs" -L 1 bash -c 'i=$1; shift; printf "%s %s\n" "$i" "$({ $PVRANK_RUN "$@" 2>&1; echo "status $?"; } | md5sum)"' _ |
    sort -n >"$work/runs.$name"
}
x86=()
for isa in scalar avx2 avx512; do
  PVRANK_ISA=$isa ./build/pvrank 1 0 1 1 1 1 1 1 >/dev/null 2>&1 || continue
  x86+=("x86-$isa")
  sets_under "x86-$isa" env PVRANK_ISA=$isa ./build/bench/argument_sets
done
executable x86 ./build/pvrank
arm_paths=("arm-sve $sve_cpu sve" "arm-neon $neon_cpu neon" "arm-scalar $neon_cpu scalar")
# The three paths side by side, one emulated process each.
pids=()
for path in "${arm_paths[@]}"; do
  read -r name cpu isa <<<"$path"
  sets_under "$name" env QEMU_CPU="$cpu" PVRANK_ISA="$isa" qemu-aarch64 -L / build-aarch64/bench/argument_sets &
  pids+=($!)
done
for pid in "${pids[@]}"; do wait "$pid" || fail "an ARM path did not run every argument set"; done
reference=${x86[0]}
for path in "${x86[@]:1}" "${arm_paths[@]}"; do
  read -r name _ <<<"$path"
  if ! cmp -s "$work/sets.$reference" "$work/sets.$name"; then
    diff "$work/sets.$reference" "$work/sets.$name" | grep '^>' | head -n 5 | while read -r _ i _; do
      echo "differs: $(sed -n "${i}p" "$work/args")" >&2
    done
    fail "$name prints other lines than $reference"
  fi
done
for path in "${arm_paths[@]}"; do
  read -r name cpu isa <<<"$path"
  executable "$name" env QEMU_CPU="$cpu" PVRANK_ISA="$isa" qemu-aarch64 -L / build-aarch64/pvrank
  cmp -s "$work/runs.x86" "$work/runs.$name" || fail "$name: the pvrank executable prints other lines than on x86-64"
done
echo "$sets argument sets: the same lines on ${x86[*]} arm-sve arm-neon arm-scalar"
echo "(the first $sample also through the pvrank executable on every ARM path and x86-64)"

step "a study under qemu-aarch64 against x86-64"
printf 'noncentrality,testCount,refCount,alpha,independent,df\n0,3,12,0.05,1,1\n4,2,40,0.01,1,2\n0,5,200,0.05,0,1\n' \
  >"$work/design.csv"
./build/pvrank-study -q -j 2 -r 3000 "$work/design.csv" >"$work/study.x86"
QEMU_CPU=$sve_cpu qemu-aarch64 -L / build-aarch64/pvrank-study -q -j 2 -r 3000 "$work/design.csv" >"$work/study.arm"
# Every column byte for byte, but those computed from the exact law: sums of
# many values of the maths library, which may differ in the last digits
# between platforms (docs/reproducibility.md); those within 1e-12 relative.
exact=$(./build/pvrank-study --columns | awk -F, 'NR > 1 && /exact/ { printf "%s ", $1 }')
awk -F, -v exact=" $exact" '
  FNR == 1 { if (NR == 1) for (i = 1; i <= NF; i++) name[i] = $i; next }
  NR == FNR { row[FNR] = $0; next }
  {
    if (!(FNR in row)) { print "row " FNR " only on aarch64"; bad = 1; next }
    n = split(row[FNR], x86, ",")
    if (n != NF) { print "row " FNR ": " n " fields against " NF; bad = 1; next }
    for (i = 1; i <= NF; i++) {
      if (x86[i] == $i) continue
      d = x86[i] - $i; d = d < 0 ? -d : d; m = x86[i] < 0 ? -x86[i] : x86[i]
      if (index(exact, " " name[i] " ") && x86[i] ~ /^-?[0-9]/ && d <= 1e-12 * m) continue
      print "row " FNR ", " name[i] ": " x86[i] " against " $i; bad = 1
    }
  }
  END { if (FNR != length(row) + 1) { print "row counts differ"; bad = 1 } exit bad }
' "$work/study.x86" "$work/study.arm" >&2 || fail "the study's table differs"
echo "aarch64 checks passed"
