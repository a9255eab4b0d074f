#!/usr/bin/env bash
# Sanitizers and fuzzing: builds pvrank, its command-line and end-to-end tests
# and the libFuzzer target with clang under AddressSanitizer and
# UndefinedBehaviorSanitizer (in build-asan), runs those tests against the
# sanitized executable, then fuzzes the argument handling for a bounded time
# (PVRANK_FUZZ_SECONDS, default 90).
set -euo pipefail
cd "$(dirname "$0")/../.."

need=()
for pkg in clang-14 libclang-rt-14-dev cmake make libboost-math-dev libgtest-dev; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || need+=("$pkg")
done
if [ ${#need[@]} -gt 0 ]; then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi

seconds=${PVRANK_FUZZ_SECONDS:-90}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

export ASAN_OPTIONS=halt_on_error=1:detect_stack_use_after_return=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

echo "-- sanitized build"
cmake -S . -B build-asan -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DPVRANK_FUZZ=ON -DPVRANK_BUILD_BENCH=OFF >/dev/null
cmake --build build-asan -j"$(nproc)" --target pvrank pvrank_fuzz_arguments test_cli test_end_to_end >/dev/null

echo "-- command-line and end-to-end tests against the sanitized executable"
./build-asan/tests/test_cli --gtest_brief=1
./build-asan/tests/test_end_to_end --gtest_brief=1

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
timeout $((seconds + 300)) ./build-asan/pvrank_fuzz_arguments "$work/corpus" \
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
