#!/usr/bin/env bash
# Sanitizers and fuzzing: builds every target (the programs, the tests, the
# benchmarks and the libFuzzer target) with clang under AddressSanitizer and
# UndefinedBehaviorSanitizer, warnings as errors, in build-asan; runs the
# whole test suite against it (the tests that start pvrank and pvrank-study
# start the sanitized ones), failing on any report, even one from a child
# whose status a test does not look at; then fuzzes the argument handling for
# a bounded time (PVRANK_FUZZ_SECONDS, default 90).
# locales: the sources from which the number tests make a comma-decimal locale.
# packages: clang-14 libclang-rt-14-dev cmake make libboost-math-dev libgtest-dev libbenchmark-dev libcsv-dev
# packages: nlohmann-json3-dev locales
set -euo pipefail
cd "$(dirname "$0")/../.."
. .ci/bounded.sh
. .ci/packages.sh

install_named_packages ".ci/checks/${0##*/}"

seconds=${PVRANK_FUZZ_SECONDS:-90}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

export ASAN_OPTIONS=halt_on_error=1:detect_stack_use_after_return=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

echo "-- sanitized build of every target"
bounded 600 cmake -S . -B build-asan -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DPVRANK_SANITIZE='address;undefined' -DPVRANK_FUZZ=ON -DPVRANK_BUILD_BENCH=ON -DPVRANK_WERROR=ON \
  >"$work/build.log" 2>&1 || { cat "$work/build.log" >&2; fail "configuring build-asan"; }
bounded 1800 cmake --build build-asan -j"$(nproc)" >"$work/build.log" 2>&1 ||
  { grep -E -B2 -A8 'error|Error' "$work/build.log" | tail -80 >&2 || true; fail "building build-asan"; }
for target in pvrank pvrank-study pvrank_fuzz_arguments tests/test_study; do
  [ "$(nm "build-asan/$target" | grep -c '__asan_init')" -gt 0 ] || fail "build-asan/$target is not built with AddressSanitizer"
done

echo "-- the whole test suite against the sanitized build"
# Every process writes its reports to a file of its own, not to its standard
# error, which a test may swallow: none is lost.
mkdir "$work/reports"
status=0
ASAN_OPTIONS=$ASAN_OPTIONS:log_path=$work/reports/asan UBSAN_OPTIONS=$UBSAN_OPTIONS:log_path=$work/reports/ubsan \
  bounded 1800 ctest --test-dir build-asan --output-on-failure --no-tests=error -j"$(nproc)" || status=$?
if [ -n "$(ls "$work/reports")" ]; then
  for report in "$work"/reports/*; do echo "== $(basename "$report")"; head -60 "$report"; done >&2
  fail "the sanitizers reported faults"
fi
[ "$status" = 0 ] || fail "the test suite under the sanitizers (status $status)"

echo "-- fuzzing the arguments for ${seconds}s"
mkdir "$work/corpus"
i=0
while IFS= read -r line; do
  printf '%s' "$line" | tr ' ' '\0' >"$work/corpus/seed$i"
  i=$((i + 1))
done <fuzz/seeds.txt
# -timeout bounds every input (the target starts only runs that finish
# quickly); the outer timeout guards against the fuzzer itself stalling.
status=0
bounded $((seconds + 300)) ./build-asan/pvrank_fuzz_arguments "$work/corpus" \
  -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -max_len=256 \
  -dict=fuzz/arguments.dict -artifact_prefix="$work/" -print_final_stats=1 >"$work/fuzz.log" 2>&1 || status=$?
if [ "$status" != 0 ]; then
  grep -v -E '^#[0-9]+\s+(NEW|REDUCE|pulse|INITED)' "$work/fuzz.log" | tail -60 >&2
  for artifact in "$work"/crash-* "$work"/timeout-* "$work"/oom-* "$work"/leak-*; do
    [ -e "$artifact" ] || continue
    echo "input $(basename "$artifact") (arguments separated by NUL):" >&2
    od -c "$artifact" | head -20 >&2
  done
  fail "fuzzing the arguments (status $status)"
fi
grep -E '^(Done|stat::number_of_executed_units|stat::peak_rss_mb)' "$work/fuzz.log"
