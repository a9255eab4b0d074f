#!/usr/bin/env bash
# The cost of many small cells against one cell of the same total work: a
# design of 10^4 rows (then 10^5) run with -r 3200 (32 chunks of 100 each)
# against one row run with 10^4 (10^5) times as many replicates. Runs are
# paired and interleaved; the script prints the median of the paired time
# ratios (target <= 2) and the peak memory of the large design (target under
# 1 GB). Usage: bench/study_planning.sh [pairs] [build directory]
set -euo pipefail
cd "$(dirname "$0")/.."
pairs=${1:-5}
build=${2:-build}
if [ "$build" = build ]; then
  cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build build -j"$(nproc)" --target pvrank-study >/dev/null
fi
study=$build/pvrank-study
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

design() {  # design ROWS FILE
  awk -v n="$1" 'BEGIN { print "label,noncentrality,testCount,refCount,alpha,independent,df";
                         for (i = 1; i <= n; i++) printf "c%d,0,3,12,0.05,1,1\n", i }' >"$2"
}
design 1 "$work/one.csv"

measure() {  # measure ROWS: paired runs, then the medians and the peak memory
  local rows=$1 many=$work/rows$1.csv ratios=() a b peak=0 m
  design "$rows" "$many"
  for ((k = 0; k < pairs; k++)); do
    a=$( { /usr/bin/time -f "%e %M" "$study" -q -r 3200 "$many" >/dev/null; } 2>&1 | tail -1)
    b=$( { /usr/bin/time -f "%e" "$study" -q -r $((3200 * rows)) "$work/one.csv" >/dev/null; } 2>&1 | tail -1)
    m=${a#* }
    [ "$m" -gt "$peak" ] && peak=$m
    ratios+=("$(awk -v a="${a% *}" -v b="$b" 'BEGIN { printf "%.4f %s %s", a / b, a, b }')")
  done
  printf '%s\n' "${ratios[@]}" | sort -n | awk -v rows="$rows" -v peak="$peak" '
    { r[NR] = $1; t[NR] = $2; u[NR] = $3 }
    END { m = int((NR + 1) / 2);
          printf "%d rows x -r 3200 against one cell x -r %d: median ratio %.2f (target <= 2; pair %.2f s / %.2f s), peak memory %.0f MB (target < 1000)\n",
                 rows, 3200 * rows, r[m], t[m], u[m], peak / 1024 }'
}

measure 10000
measure 100000

# The design header: 10^5 columns (target: read under 1 s).
awk 'BEGIN { printf "noncentrality,testCount,refCount,alpha,independent,df";
             for (i = 1; i <= 100000; i++) printf ",extra%d", i; printf "\n0,3,12,0.05,1,1";
             for (i = 1; i <= 100000; i++) printf ",x"; printf "\n" }' >"$work/wide.csv"
t=$( { /usr/bin/time -f "%e" "$study" -q -r 1 "$work/wide.csv" >/dev/null; } 2>&1 | tail -1)
echo "100000 design columns: read and run in $t s (target < 1)"
