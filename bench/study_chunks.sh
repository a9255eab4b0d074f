#!/usr/bin/env bash
# The chunk layout of a study that grows: a cell's chunks are one sequence
# fixed by the cell (64 chunks of a base size of about 4 ms, 64 of twice
# that, ...), whatever the number of replicates.
#
# (a) A study of one cell still keeps 8 cores busy from 10^6 replicates on:
#     pvrank-study -j 8 against -j 1 on a cheap cell and a process cell at
#     10^6, 10^7 and 10^8 replicates, each speed-up the median over pairs of
#     runs (-j 1, then -j 8), beside the most that the run's chunks allow 8
#     workers taking them in plan order (from the run's record, a chunk's
#     cost taken as its burn-in plus its replicates). Given an older
#     pvrank-study (for example one built from 4d322f8, the layout of 32
#     chunks a cell, in a scratch directory), each of its runs is paired with
#     this one's at the same -j, back to back, which goes first alternating,
#     and the median ratio of the paired -j 8 times is shown.
# (b) The bookkeeping of a huge R stays bounded: wall time, peak memory and
#     exit status of plans of up to 10^15 replicates a cell, refused or run
#     (those that would run for hours are interrupted after a few seconds,
#     once their plan is made), and of target runs with --max-replicates
#     10^15.
#
# Leaves out: the cost of writing chunk files (no --checkpoint in (a)), and
# how busy the machine is: on a shared machine the -j 8 times, and so the
# speed-ups, are low by whatever other work takes the cores (the load
# average is printed).
#
# Usage: bench/study_chunks.sh [pairs] [older pvrank-study]   (pairs: 3)
set -euo pipefail
cd "$(dirname "$0")/.."
pairs=${1:-3}
older=${2:-}
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j4 --target pvrank-study >/dev/null
study=$PWD/build/pvrank-study
[ -z "$older" ] || [ -x "$older" ] || { echo "not a program: $older" >&2; exit 2; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

header=label,noncentrality,testCount,refCount,alpha,independent,df
printf '%s\n%s\n' "$header" "cheap,0,3,12,0.05,1,1" >"$work/cheap.csv"
printf '%s\n%s\n' "$header" "process,0,1,10,0.05,0,1" >"$work/process.csv"

seconds() {  # seconds OUT COMMAND...: the wall time of one run, its table to OUT
  local start end
  start=$(date +%s%N)
  "${@:2}" -q -o "$1" >/dev/null 2>&1
  end=$(date +%s%N)
  echo $(( (end - start) / 1000 ))e-6
}

# The most 8 workers can gain on a record's chunks, taken in order, each by
# the first worker free: total work over the time the last one ends.
bound() {
  python3 - "$1" <<'PY'
import heapq, json, sys
cells = json.load(open(sys.argv[1]))["cells"]
costs = [c["discard"] + c["replicates"] for cell in cells for c in cell["chunks"]]
workers = [0.0] * 8
for cost in costs:
    heapq.heappush(workers, heapq.heappop(workers) + cost)
print(len(costs), "%.2f" % (sum(costs) / max(workers)))
PY
}

row() {  # row TAG: chunks, median times, median speed-up, bound
  local j1 j8 up n most
  j1=$(awk -v t="$1" '$2 == t && $3 == 1 { print $4 }' "$work/times" | median)
  j8=$(awk -v t="$1" '$2 == t && $3 == 8 { print $4 }' "$work/times" | median)
  up=$(awk -v t="$1" '$2 == t { s[$1, $3] = $4 } END { for (k in s) { split(k, i, SUBSEP); if (i[2] == 1) print s[k] / s[i[1], 8] } }' \
    "$work/times" | median)
  read -r n most < <(bound "$work/$1.csv.json")
  printf '%-7s %6.2f %6.2f %8.2f %6s' "$n" "$j1" "$j8" "$up" "$most"
}
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

echo "(a) one cell, -j 8 against -j 1: medians of $pairs pairs; load average $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-8s %-6s | %-7s %6s %6s %8s %6s' cell R chunks 'j1 s' 'j8 s' speed-up bound
[ -z "$older" ] && echo || printf ' | %-7s %6s %6s %8s %6s | %s\n' 'older' 'j1 s' 'j8 s' speed-up bound 'j8 this/older'
for cell in cheap process; do
  for r in 1000000 10000000 100000000; do
    : >"$work/times"
    for ((p = 0; p < pairs; p++)); do
      # The two programs' runs at one -j back to back, which goes first
      # alternating, so that both meet the same load.
      programs=(this)
      [ -z "$older" ] || programs+=(older)
      (( p % 2 == 1 )) && [ -n "$older" ] && programs=(older this)
      for j in 1 8; do
        for tag in "${programs[@]}"; do
          program=$study
          [ "$tag" = this ] || program=$older
          echo "$p $tag $j $(seconds "$work/$tag.csv" "$program" -j "$j" -r "$r" "$work/$cell.csv")" >>"$work/times"
        done
      done
    done
    printf '%-8s %-6s | %s' "$cell" "1e$(( ${#r} - 1 ))" "$(row this)"
    if [ -n "$older" ]; then
      ratio=$(awk '$3 == 8 { t[$1, $2] = $4 } END { for (k in t) { split(k, i, SUBSEP); if (i[2] == "this") print t[k] / t[i[1], "older"] } }' \
        "$work/times" | median)
      printf ' | %s | %.3f\n' "$(row older)" "$ratio"
    else
      echo
    fi
  done
done

echo
echo "(b) bookkeeping of a huge R: wall time, peak memory, exit status"
{ echo "$header"; for i in $(seq 64); do echo "c$i,0,3,$((11 + i)),0.05,1,1"; done; } >"$work/64.csv"
{ echo "$header"; for i in $(seq 1000); do echo "c$i,0,3,12,0.05,1,1"; done; } >"$work/1000.csv"
measure() {  # measure WHAT SECONDS ARGS...: one run, interrupted (SIGINT) after SECONDS
  local what=$1 limit=$2 wall kb status
  shift 2
  rm -rf "$work/ckpt"
  timeout -s INT "$limit" /usr/bin/time -o "$work/time" -f '%e %M %x' "$study" -q "$@" >/dev/null 2>"$work/err" || true
  read -r wall kb status < <(tail -n 1 "$work/time")
  printf '%-68s %7.2f s %7.1f MB  exit %s\n' "$what" "$wall" "$(awk -v k="$kb" 'BEGIN { print k / 1024 }')" "$status"
}
measure "-r 1e15, 1 cell: refused, every chunk missing (--require-complete)" 120 \
  -r 1e15 --checkpoint "$work/ckpt" --require-complete "$work/cheap.csv"
measure "-r 1e15, 1 cell: run, interrupted after 5 s" 5 -r 1e15 "$work/cheap.csv"
measure "-r 1e15, 1 process cell: run, interrupted after 5 s" 5 -r 1e15 "$work/process.csv"
measure "-r 1e12, 64 cells: refused, every chunk missing (--require-complete)" 120 \
  -r 1e12 --checkpoint "$work/ckpt" --require-complete "$work/64.csv"
measure "-r 1e12, 64 cells: run, interrupted after 5 s" 5 -r 1e12 "$work/64.csv"
measure "-r 1e15, 1000 cells: refused, records beyond memory" 120 -r 1e15 "$work/1000.csv"
measure "-r 1e16: refused, above the most replicates" 120 -r 1e16 "$work/cheap.csv"
measure "--target mean_rank=0.01 --max-replicates 1e15, 1 cell: met" 120 \
  -r 1000 --target mean_rank=0.01 --max-replicates 1e15 "$work/cheap.csv"
measure "--target mean_rank=1e-9 --max-replicates 1e15, 1 cell: after 5 s" 5 \
  -r 1000 --target mean_rank=1e-9 --max-replicates 1e15 "$work/cheap.csv"
measure "--target mean_rank=1e-9 --max-replicates 1e15, 64 cells: after 5 s" 5 \
  -r 1000 --target mean_rank=1e-9 --max-replicates 1e15 "$work/64.csv"
measure "--target ... --max-replicates 1e15, 64 cells: refused, none stored" 120 \
  -r 1000 --target mean_rank=1e-9 --max-replicates 1e15 --checkpoint "$work/ckpt" --require-complete "$work/64.csv"
