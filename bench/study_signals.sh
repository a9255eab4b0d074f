#!/usr/bin/env bash
# How soon pvrank-study ends after SIGINT, SIGTERM or SIGHUP at each stage:
# while it waits for its design (a FIFO it has opened), while it reads and
# plans a large design (sent once /proc/PID/io shows the whole design read),
# and while chunks run (sent once a chunk file has appeared). Prints each
# latency and the largest (target <= 500 ms).
# Usage: bench/study_signals.sh [build directory]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
if [ "$build" = build ]; then
  cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build build -j"$(nproc)" --target pvrank-study >/dev/null
fi
study=$PWD/$build/pvrank-study
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
header="replicates,noncentrality,testCount,refCount,alpha,independent,df"
# Slow cells (process steps), many of them.
awk -v h="$header" 'BEGIN { print h; for (i = 0; i < 300000; i++) print "100,0,1,1000,0.05,0,1" }' >"$work/large.csv"
printf '%s\n3200,0,3,12,0.05,1,1\n100000000,0,1,1000,0.05,0,1\n' "$header" >"$work/small.csv"

now_ms() { date +%s%3N; }
worst=0
for stage in waiting planning running; do
  for signal in INT TERM HUP; do
    rm -rf "$work/ckpt" "$work/fifo"
    case $stage in
      waiting)
        mkfifo "$work/fifo"
        "$study" -q --checkpoint "$work/ckpt" "$work/fifo" 2>/dev/null &
        pid=$!
        exec 3>"$work/fifo"  # opens once the study has opened it
        echo "$header" >&3
        ;;
      planning)
        "$study" -q --checkpoint "$work/ckpt" "$work/large.csv" 2>/dev/null &
        pid=$!
        size=$(stat -c %s "$work/large.csv")
        until [ "$(awk '/^rchar/ {print $2}' "/proc/$pid/io" 2>/dev/null || echo 0)" -ge "$size" ]; do sleep 0.001; done
        ;;
      running)
        "$study" -q --checkpoint "$work/ckpt" "$work/small.csv" 2>/dev/null &
        pid=$!
        until ls "$work/ckpt" 2>/dev/null | grep -q '^cell-'; do sleep 0.001; done
        ;;
    esac
    start=$(now_ms)
    kill -s "$signal" "$pid"
    status=0
    wait "$pid" || status=$?
    latency=$(($(now_ms) - start))
    [ "$stage" = waiting ] && exec 3>&-
    [ "$latency" -gt "$worst" ] && worst=$latency
    echo "$stage SIG$signal: status $status after $latency ms"
  done
done
echo "largest latency: $worst ms (target <= 500)"
