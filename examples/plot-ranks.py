#!/usr/bin/python3
"""Run pvrank and draw the histogram of its ranks as a PNG.

usage: pvrank-plot [-o FILE] [--pvrank PATH]
                   runs noncentrality testCount refCount alpha independent df seed

Installed as pvrank-plot; in the source tree it is examples/plot-ranks.py.

With an independent reference group the null law of the rank has a closed
form: the best of t uniform test p-values among r uniform reference p-values
is preceded by j of them with probability

    P(rank = j) = C(t + r - 1 - j, t - 1) / C(t + r, t),   j = 0 .. r.

The redraws until the smallest p-value is at most alpha do not change it:
which group each position of the sorted fill belongs to is independent of the
values, and acceptance looks only at the smallest value. So with noncentrality
0 the exact law is drawn beside the histogram as the run's own law, and with a
noncentral test group as the null reference the run departs from.

Needs matplotlib (Debian: python3-matplotlib).
"""

import argparse
import math
import os
import subprocess
import sys


# pvrank treats |noncentrality| <= 2^-126 as 0: the test p-values are uniforms.
SMALLEST_UNIFORM = 2.0**-126


def null_law(tests, refs):
    """P(rank = j), j = 0 .. refs, for uniform test and reference p-values."""
    total = math.comb(tests + refs, tests)
    return [math.comb(tests + refs - 1 - j, tests - 1) / total for j in range(refs + 1)]


def main():
    parser = argparse.ArgumentParser(description="Histogram of pvrank's ranks as a PNG.")
    parser.add_argument("-o", "--output", default="ranks.png", help="PNG to write (default ranks.png)")
    parser.add_argument("--pvrank", default=os.environ.get("PVRANK", "pvrank"),
                        help="pvrank executable (default: $PVRANK, else pvrank on PATH)")
    names = ("runs", "noncentrality", "testCount", "refCount", "alpha", "independent", "df", "seed")
    for name in names:
        parser.add_argument(name)
    a = parser.parse_args()
    args = [getattr(a, name) for name in names]
    try:
        int(a.runs), int(a.seed), float(a.alpha), float(a.df)
        refs, tests, independent = int(a.refCount), int(a.testCount), int(a.independent)
        noncentrality = float(a.noncentrality)
    except ValueError as e:
        parser.error(f"arguments must be plain numbers ({e})")

    try:
        run = subprocess.run([a.pvrank, *args], stdout=subprocess.PIPE, text=True)
    except OSError as e:
        sys.exit(f"plot-ranks: cannot run {a.pvrank}: {e}")
    if run.returncode != 0:
        sys.exit(f"plot-ranks: pvrank exited with status {run.returncode}")
    ranks = [int(line) for line in run.stdout.split()]
    if not ranks:
        sys.exit("plot-ranks: pvrank printed no ranks (runs must be at least 1)")

    top = max(refs, max(ranks))
    counts = [0] * (top + 1)
    for r in ranks:
        counts[r] += 1
    positions = range(top + 1)
    freq = [c / len(ranks) for c in counts]

    # Imported here so that --help and argument errors need no matplotlib.
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, ax = plt.subplots(figsize=(6.4, 3.6), dpi=100)
    law = None
    if independent != 0 and tests >= 1:
        law = null_law(tests, refs)
    if law is None:
        ax.bar(positions, freq, width=0.8, color="tab:blue", label=f"pvrank, {len(ranks)} runs")
    else:
        null_run = abs(noncentrality) <= SMALLEST_UNIFORM
        ax.bar([j - 0.2 for j in positions], freq, width=0.4, color="tab:blue",
               label=f"pvrank, {len(ranks)} runs")
        ax.bar([j + 0.2 for j in range(len(law))], law, width=0.4, color="tab:orange",
               label="exact law" if null_run else "exact null law (noncentrality 0)")
    ax.set_xlabel("rank: reference p-values ahead of the best test p-value")
    ax.set_ylabel("fraction of runs")
    ax.set_title("pvrank " + " ".join(args), fontsize=10)
    if top <= 30:
        ax.set_xticks(list(positions))
    ax.legend(frameon=False)
    fig.tight_layout()
    fig.savefig(a.output)


if __name__ == "__main__":
    main()
