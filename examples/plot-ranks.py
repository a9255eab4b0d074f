#!/usr/bin/python3
"""Draw the histogram of pvrank's ranks as a PNG: of one pvrank run, or of one
cell of a study's histogram file.

usage: pvrank-plot [-o FILE] [--pvrank PATH]
                   runs noncentrality testCount refCount alpha independent df seed
       pvrank-plot [-o FILE] --histogram FILE [--summary FILE] [--cell N]

Installed as pvrank-plot; in the source tree it is examples/plot-ranks.py.

The first form runs pvrank with the eight arguments. The second reads the
file that `pvrank-study --histogram FILE` writes (CSV: cell,rank,count, cells
numbered from 1) and draws cell N (default 1); --summary names the study's
summary table (-o), or its design, whose row N gives the cell's parameters
and design columns for the title and the exact law.

With an independent reference group the null law of the rank has a closed
form: the best of t uniform test p-values among r uniform reference p-values
is preceded by j of them with probability

    P(rank = j) = C(t + r - 1 - j, t - 1) / C(t + r, t),   j = 0 .. r,

and with no test p-value (t = 0) the rank is r. The redraws until the
smallest p-value is at most alpha do not change it: which group each
position of the sorted fill belongs to is independent of the values, and
acceptance looks only at the smallest value. So with noncentrality 0 (within
2^-126) the exact law is drawn beside the histogram as the run's own law, and
with a noncentral test group as the null reference the run departs from.

Needs matplotlib (Debian: python3-matplotlib).
"""

import argparse
import csv
import math
import os
import subprocess
import sys
import textwrap


# pvrank treats |noncentrality| <= 2^-126 as 0: the test p-values are uniforms.
SMALLEST_UNIFORM = 2.0**-126

PARAMETERS = ("noncentrality", "testCount", "refCount", "alpha", "independent", "df")

# The columns pvrank-study adds to the design's in its summary.
SUMMARY_COLUMNS = {
    "replicates", "mean_rank", "mean_rank_se", "mean_rank_lo", "mean_rank_hi", "p_rank0", "p_rank0_lo",
    "p_rank0_hi", "rank_q50", "rank_q90", "rank_q99", "fills_per_replicate", "exact_mean_rank", "null_gof_p",
    "burn_in", "chunks", "se_method",
}


def null_law(tests, refs):
    """P(rank = j), j = 0 .. refs, for uniform test and reference p-values."""
    if tests == 0:
        return [0.0] * refs + [1.0]
    total = math.comb(tests + refs, tests)
    return [math.comb(tests + refs - 1 - j, tests - 1) / total for j in range(refs + 1)]


def column_key(name):
    # Design columns are matched as the study reads them: testCount, test_count, TESTCOUNT.
    return name.replace("_", "").lower()


def fail(message):
    sys.exit(f"pvrank-plot: {message}")


def read_rows(path, reader):
    try:
        with open(path, newline="", encoding="utf-8") as f:
            return list(reader(f))
    except OSError as e:
        fail(f"cannot read {path}: {e.strerror}")


def read_histogram(path, cell):
    """The counts of every rank of one cell, and the number of cells in the file."""
    rows = read_rows(path, csv.reader)
    if not rows or [c.strip() for c in rows[0]] != ["cell", "rank", "count"]:
        fail(f"{path} is not a study's histogram (header cell,rank,count)")
    counts = {}
    cells = set()
    for line, row in enumerate(rows[1:], 2):
        try:
            c, rank, count = (int(x) for x in row)
        except ValueError:
            fail(f"{path}:{line}: expected three whole numbers, got {','.join(row)!r}")
        if c < 1 or rank < 0 or count < 0:
            fail(f"{path}:{line}: a cell from 1, a rank and a count from 0, got {','.join(row)!r}")
        cells.add(c)
        if c == cell:
            counts[rank] = counts.get(rank, 0) + count
    if not counts:
        have = f"cells {min(cells)} to {max(cells)}" if cells else "no cell"
        fail(f"{path} has no counts for cell {cell} ({have})")
    return counts


def read_cell_row(path, cell):
    """Row `cell` of a summary or design table, as {column: text}."""
    rows = read_rows(path, csv.DictReader)
    if cell > len(rows):
        fail(f"{path} has {len(rows)} rows, none for cell {cell}")
    return rows[cell - 1]


def cell_parameters(row, path):
    """The cell's six parameters from its row, or None where a column is missing."""
    by_key = {column_key(name): value for name, value in row.items() if name is not None}
    values = {}
    for name in PARAMETERS:
        text = by_key.get(column_key(name))
        if text is None:
            return None
        try:
            values[name] = float(text)
        except ValueError:
            fail(f"{path}: {name} is not a number: {text!r}")
    return values


def law_for(noncentrality, tests, refs, independent):
    """The exact null law and whether it is the cell's own law; (None, False) without one."""
    if independent == 0 or tests < 0 or refs < 0:
        return None, False
    own = abs(noncentrality) <= SMALLEST_UNIFORM or tests == 0
    return null_law(tests, refs), own


def draw(output, counts, refs, law, own_law, label, title):
    """Bars of the ranks' frequencies, beside the exact law when there is one."""
    total = sum(counts.values())
    top = max([refs, *counts]) if refs is not None else max(counts)
    positions = range(top + 1)
    freq = [counts.get(j, 0) / total for j in positions]

    # Imported here so that --help and argument errors need no matplotlib.
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, ax = plt.subplots(figsize=(6.4, 3.6), dpi=100)
    if law is None:
        ax.bar(positions, freq, width=0.8, color="tab:blue", label=label)
    else:
        ax.bar([j - 0.2 for j in positions], freq, width=0.4, color="tab:blue", label=label)
        ax.bar([j + 0.2 for j in range(len(law))], law, width=0.4, color="tab:orange",
               label="exact law" if own_law else "exact null law (noncentrality 0)")
    ax.set_xlabel("rank: reference p-values ahead of the best test p-value")
    ax.set_ylabel("fraction of replicates")
    ax.set_title(title, fontsize=9)
    if top <= 30:
        ax.set_xticks(list(positions))
    ax.legend(frameon=False)
    fig.tight_layout()
    fig.savefig(output)


def plot_run(parser, a):
    names = ("runs", "noncentrality", "testCount", "refCount", "alpha", "independent", "df", "seed")
    if len(a.arguments) != len(names):
        parser.error(f"expected the 8 arguments {' '.join(names)}, or --histogram FILE; got {len(a.arguments)}")
    args = a.arguments
    try:
        int(args[0]), int(args[7]), float(args[4]), float(args[6])
        noncentrality, tests, refs, independent = float(args[1]), int(args[2]), int(args[3]), int(args[5])
    except ValueError as e:
        parser.error(f"arguments must be plain numbers ({e})")

    try:
        run = subprocess.run([a.pvrank, *args], stdout=subprocess.PIPE, text=True)
    except OSError as e:
        fail(f"cannot run {a.pvrank}: {e}")
    if run.returncode != 0:
        fail(f"pvrank exited with status {run.returncode}")
    ranks = [int(line) for line in run.stdout.split()]
    if not ranks:
        fail("pvrank printed no ranks (runs must be at least 1)")
    counts = {}
    for r in ranks:
        counts[r] = counts.get(r, 0) + 1
    law, own = law_for(noncentrality, tests, refs, independent)
    draw(a.output, counts, refs, law, own, f"pvrank, {len(ranks)} runs", "pvrank " + " ".join(args))


def plot_study_cell(parser, a):
    if a.arguments:
        parser.error("--histogram takes no pvrank arguments")
    if a.cell < 1:
        parser.error(f"--cell counts from 1, got {a.cell}")
    counts = read_histogram(a.histogram, a.cell)
    replicates = sum(counts.values())
    title = f"cell {a.cell} of {os.path.basename(a.histogram)}"
    refs = law = None
    own = False
    if a.summary:
        row = read_cell_row(a.summary, a.cell)
        params = cell_parameters(row, a.summary)
        design = [f"{name}={value}" for name, value in row.items()
                  if name is not None and name not in SUMMARY_COLUMNS]
        title = "\n".join(textwrap.wrap(f"cell {a.cell}: " + ", ".join(design), 90))
        if params is not None:
            tests, refs = int(params["testCount"]), int(params["refCount"])
            law, own = law_for(params["noncentrality"], tests, refs, int(params["independent"]))
        if row.get("null_gof_p"):
            title += f"\ngoodness of fit to the exact law: p = {row['null_gof_p']}"
    draw(a.output, counts, refs, law, own, f"pvrank-study, {replicates} replicates", title)


def main():
    parser = argparse.ArgumentParser(
        description="Histogram of pvrank's ranks as a PNG: of a pvrank run, or of a study's cell.",
        usage="%(prog)s [-o FILE] [--pvrank PATH] "
              "runs noncentrality testCount refCount alpha independent df seed\n"
              "       %(prog)s [-o FILE] --histogram FILE [--summary FILE] [--cell N]")
    parser.add_argument("-o", "--output", default="ranks.png", help="PNG to write (default ranks.png)")
    parser.add_argument("--pvrank", default=os.environ.get("PVRANK", "pvrank"),
                        help="pvrank executable (default: $PVRANK, else pvrank on PATH)")
    parser.add_argument("--histogram", metavar="FILE",
                        help="a study's histogram (pvrank-study --histogram FILE: cell,rank,count)")
    parser.add_argument("--summary", metavar="FILE",
                        help="the study's summary table (or its design): row N gives cell N's parameters "
                             "and design columns")
    parser.add_argument("--cell", type=int, default=1, help="the cell to draw, from 1 (default 1)")
    parser.add_argument("arguments", nargs="*", help=argparse.SUPPRESS)
    a = parser.parse_args()
    if a.histogram is not None:
        plot_study_cell(parser, a)
    else:
        if a.summary is not None or a.cell != 1:
            parser.error("--summary and --cell go with --histogram")
        plot_run(parser, a)


if __name__ == "__main__":
    main()
