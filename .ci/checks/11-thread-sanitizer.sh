#!/usr/bin/env bash
# ThreadSanitizer on the tests that run threads: the study's (test_study, and
# test_study_cli, whose pvrank-study runs a worker per job), a study in a
# comma-decimal locale (test_numbers) and the stop flag set from another
# thread (test_simulation). Built with g++ -fsanitize=thread,
# warnings as errors, in build-tsan: the programs the tests start are
# sanitized too, and a report from any process fails the check.
# packages: g++ cmake make libboost-math-dev libgtest-dev libcsv-dev nlohmann-json3-dev locales
set -euo pipefail
cd "$(dirname "$0")/../.."
. .ci/bounded.sh
. .ci/packages.sh

install_named_packages ".ci/checks/${0##*/}"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# The test executables that run threads, or start a program that does.
tests=(test_study test_study_cli test_numbers test_simulation)
# Left out: the coverage tests, which run the same runner as the others but
# for minutes of simulation (40 times slower under TSan) to test statistics.
leave_out='Coverage|IntervalsCover'

echo "-- ThreadSanitizer build"
bounded 600 cmake -S . -B build-tsan -DCMAKE_CXX_COMPILER=g++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DPVRANK_SANITIZE=thread -DPVRANK_BUILD_BENCH=OFF -DPVRANK_WERROR=ON \
  >"$work/build.log" 2>&1 || { cat "$work/build.log" >&2; fail "configuring build-tsan"; }
bounded 1800 cmake --build build-tsan -j"$(nproc)" --target pvrank pvrank-study "${tests[@]}" >"$work/build.log" 2>&1 ||
  { grep -E -B2 -A8 'error|Error' "$work/build.log" | tail -80 >&2 || true; fail "building build-tsan"; }
for target in pvrank-study "${tests[@]/#/tests/}"; do
  [ "$(nm "build-tsan/$target" | grep -c '__tsan_init')" -gt 0 ] || fail "build-tsan/$target is not built with ThreadSanitizer"
done

echo "-- ${tests[*]} under ThreadSanitizer"
# Every process writes its reports to a file of its own, not to its standard
# error, which a test may swallow: none is lost.
mkdir "$work/reports"
status=0
labels=$(IFS='|'; echo "${tests[*]}")
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 log_path=$work/reports/tsan" \
  bounded 1800 ctest --test-dir build-tsan --output-on-failure --no-tests=error -j"$(nproc)" -L "^($labels)\$" \
  -E "$leave_out" || status=$?
if [ -n "$(ls "$work/reports")" ]; then
  for report in "$work"/reports/*; do echo "== $(basename "$report")"; head -80 "$report"; done >&2
  fail "ThreadSanitizer reported faults"
fi
[ "$status" = 0 ] || fail "the tests under ThreadSanitizer (status $status)"
echo "thread sanitizer checks passed"
