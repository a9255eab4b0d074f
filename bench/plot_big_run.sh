#!/usr/bin/env bash
# pvrank-plot of single runs with many reference p-values (refCount 30,000
# and 300,000) against an independent floor: the same pvrank run to
# /dev/null, then Python starting matplotlib and writing an empty figure of
# the same size as a PNG. The floor leaves out what pvrank-plot adds: reading
# and counting the ranks, binning them, the exact law's curve and the title.
# Runs are paired and interleaved; the script prints, per run, the median
# time of each side, their median paired ratio (target <= 3) and the peak
# memory of pvrank-plot's process tree, its largest process (target under
# 200 MB; before binning these took 75 s and 770 MB, and over 120 s and
# 2.2 GB without finishing).
# Usage: bench/plot_big_run.sh [pairs] [build directory]
set -euo pipefail
cd "$(dirname "$0")/.."
pairs=${1:-5}
build=${2:-build}
if [ "$build" = build ]; then
  cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build build -j"$(nproc)" --target pvrank pvrank_plot >/dev/null
fi
plot=$build/pvrank-plot
pvrank=$build/pvrank
# The interpreter pvrank-plot names, where matplotlib lives.
python=$(head -1 "$plot" | sed 's/^#! *//')
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The floor, given the run's arguments: the run, and matplotlib's start with an empty PNG.
cat >"$work/floor.sh" <<FLOOR
"$pvrank" "\$@" >/dev/null
"$python" -c 'import sys, matplotlib; matplotlib.use("Agg"); import matplotlib.pyplot as plt
plt.subplots(figsize=(6.4, 3.6), dpi=100)[0].savefig(sys.argv[1])' "$work/floor.png"
FLOOR

measure() {  # measure ARGS...: paired runs of pvrank-plot and the floor
  local rows=() a b k
  for ((k = 0; k < pairs; k++)); do
    a=$( { /usr/bin/time -f "%e %M" "$plot" -o "$work/plot.png" "$@"; } 2>&1 | tail -1)
    b=$( { /usr/bin/time -f "%e" bash "$work/floor.sh" "$@"; } 2>&1 | tail -1)
    rows+=("${a% *} $b ${a#* }")
  done
  printf '%s\n' "${rows[@]}" | awk -v run="$*" '
    function median(v, n,   i, j, t) {
      for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (v[j] < v[i]) { t = v[i]; v[i] = v[j]; v[j] = t }
      return v[int((n + 1) / 2)]
    }
    { a[NR] = $1; b[NR] = $2; r[NR] = $1 / $2; if ($3 > peak) peak = $3 }
    END { printf "pvrank-plot %s: %.2f s against a floor of %.2f s, median ratio %.2f (target <= 3), peak memory %.0f MB (target < 200)\n",
                 run, median(a, NR), median(b, NR), median(r, NR), peak / 1024 }'
}

measure 200 0 3 30000 0.05 1 1 5
measure 200 0 50 300000 0.05 1 1 5
