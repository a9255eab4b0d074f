#!/usr/bin/env bash
# pvrank-study's throughput on all cores against one thread, and its cost for
# one cell against the plain pvrank run of the same replicates, each the best
# of several timings taken in this run. Usage: bench/study_scaling.sh [repeats]
set -euo pipefail
cd "$(dirname "$0")/.."
repeats=${1:-3}
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j"$(nproc)" --target pvrank pvrank-study >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# 16 cells: null and chi-square tests among uniforms, the process reference,
# a small alpha.
{
  echo "label,noncentrality,testCount,refCount,alpha,independent,df"
  for i in $(seq 1 16); do
    case $((i % 4)) in
      0) echo "c$i,0,10,4000,0.05,1,1" ;;
      1) echo "c$i,3,10,4000,0.05,1,2" ;;
      2) echo "c$i,0,5,2000,0.05,0,1" ;;
      3) echo "c$i,0,2,4000,0.01,1,1" ;;
    esac
  done
} >"$work/design.csv"
echo "label,noncentrality,testCount,refCount,alpha,independent,df" >"$work/one.csv"
echo "one,0,10,4000,0.05,1,1" >>"$work/one.csv"

best() {  # best REPEATS COMMAND...: the shortest wall time in seconds
  local n=$1 t b=
  shift
  for ((r = 0; r < n; r++)); do
    t=$( (TIMEFORMAT=%R; time "$@" >/dev/null) 2>&1 )
    if [ -z "$b" ] || awk -v a="$t" -v b="$b" 'BEGIN { exit !(a < b) }'; then b=$t; fi
  done
  echo "$b"
}

cores=$(nproc)
replicates=100000
one=$(best "$repeats" ./build/pvrank-study -q -r "$replicates" -j 1 "$work/design.csv")
all=$(best "$repeats" ./build/pvrank-study -q -r "$replicates" -j "$cores" "$work/design.csv")
awk -v one="$one" -v all="$all" -v c="$cores" -v r="$replicates" 'BEGIN {
  printf "16 cells x %d replicates: 1 thread %.2f s, %d threads %.2f s: %.2f x the single-thread throughput (target >= 6 on 8 cores)\n", r, one, c, all, one / all }'

cell=200000
plain=$(best "$repeats" ./build/pvrank "$cell" 0 10 4000 0.05 1 1 12345)
study=$(best "$repeats" ./build/pvrank-study -q -r "$cell" -j 1 "$work/one.csv")
awk -v p="$plain" -v s="$study" -v r="$cell" 'BEGIN {
  printf "one cell, %d replicates of 0 10 4000 0.05 1 1: pvrank %.2f s, pvrank-study -j 1 %.2f s: %.3f x (target <= 1.05)\n", r, p, s, s / p }'
