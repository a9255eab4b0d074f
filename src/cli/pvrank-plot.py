#!/usr/bin/python3
"""Draw the histogram of pvrank's ranks as a PNG: of one pvrank run, or of one
cell of a study's histogram file.

usage: pvrank-plot [-o FILE] [--pvrank PATH]
                   runs noncentrality testCount refCount alpha independent df seed
       pvrank-plot [-o FILE] --histogram FILE [--summary FILE] [--cell N]

The first form runs pvrank with the eight arguments. The second reads the
file that `pvrank-study --histogram FILE` writes (CSV: cell,rank,count, cells
numbered from 1) and draws cell N (default 1); --summary names the study's
summary table (-o), or its design, whose row N gives the cell's parameters
and design columns for the title and the exact law. Which of its columns are
the summary's own comes from `pvrank-study --columns`: pvrank-study is looked
for beside this program, then on PATH ($PVRANK_STUDY names another). A
histogram and a summary of different studies are refused: they must agree on
the cells, every cell's replicates and highest rank, and the cell's mean rank
and P(rank = 0).

Ranks are counted as they stream in, and more than 60 of them are drawn in
bins, so a run of any length and refCount plots in bounded memory.

With an independent reference group the law of the rank is known, for any
noncentrality: `pvrank-study --law` computes it, and it is drawn as a curve
over the histogram. The title gives the mean rank and P(rank = 0): a run's
with 95% intervals where its replicates are independent (not with a process
reference, whose state runs on from one replicate to the next: a study of
the cell gives those intervals), a study cell's with the study's intervals.

Needs matplotlib (Debian: python3-matplotlib).
"""

import argparse
import csv
import json
import math
import os
import shutil
import statistics
import subprocess
import sys
import textwrap


RUN_ARGUMENTS = ("runs", "noncentrality", "testCount", "refCount", "alpha", "independent", "df", "seed")

# Up to this many ranks are drawn one by one; more go into about BINS bins.
ONE_BY_ONE = 60
BINS = 50

# What the histogram itself says of a cell, by the role of the summary column
# that says the same (as pvrank-study --columns gives them): a histogram and
# a summary of one study agree on these.
FROM_COUNTS = {
    "count": lambda counts: counts.total,
    "mean": lambda counts: counts.mean(),
    "share_zero": lambda counts: counts.share_of_zero(),
}


def fail(message):
    sys.exit(f"pvrank-plot: {message}")


def beside_or_on_path(name, variable):
    """A program of the kit: $variable, else the one beside this program, else on PATH."""
    given = os.environ.get(variable)
    if given:
        return given
    beside = os.path.join(os.path.dirname(os.path.abspath(sys.argv[0])), name)
    if os.access(beside, os.X_OK):
        return beside
    return shutil.which(name) or name


def number(value):
    """A statistic for a title: four significant digits, integers whole."""
    if not math.isfinite(value):
        return str(value)
    if value == int(value) and abs(value) < 1e15:
        return str(int(value))
    return f"{value:.4g}"


def read_number(text, where):
    try:
        return float(text)
    except ValueError:
        fail(f"{where} is not a number: {text!r}")


def with_interval(value, low, high):
    """value (low, high), to two significant digits of the interval's half-width."""
    half = (high - low) / 2
    if not half > 0:
        return f"{number(value)} ({number(low)}, {number(high)})"
    decimals = max(0, 1 - math.floor(math.log10(half)))
    return f"{value:.{decimals}f} ({low:.{decimals}f}, {high:.{decimals}f})"


def run_estimates(counts, law, refs, independent, level=0.95):
    """A run's mean rank and P(rank = 0), each with its interval where the
    replicates are independent (a process reference carries its state from
    one replicate to the next, and counts alone cannot say how far), and the
    exact value where the law is known."""
    n = counts.total
    mean, zero = counts.mean(), counts.share_of_zero()
    exact = (None, None) if law is None else (law.mean(), law.at_least(0) - law.at_least(1))
    if independent != 1 or n < 2:
        shown = [f"mean rank {number(mean)}", f"P(rank = 0) {number(zero)}"]
        if law is not None:
            shown = [f"{text} (exact {number(value)})" for text, value in zip(shown, exact)]
        why = "serially dependent ranks" if n >= 2 else "a single run"
        return ", ".join(shown) + f"; no intervals ({why})"
    z = statistics.NormalDist().inv_cdf(0.5 + level / 2)
    half = z * math.sqrt(max(counts.mean_square() - mean * mean, 0.0) * n / max(n - 1, 1) / n)
    # Wilson's score interval, as the study gives P(rank = 0).
    centre = (zero + z * z / (2 * n)) / (1 + z * z / n)
    spread = z / (1 + z * z / n) * math.sqrt(zero * (1 - zero) / n + z * z / (4 * n * n))
    # As the study's: the mean's interval within the ranks' range.
    shown = [f"mean rank {with_interval(mean, max(mean - half, 0.0), min(mean + half, math.inf if refs is None else refs))}",
             f"P(rank = 0) {with_interval(zero, max(centre - spread, 0.0), min(centre + spread, 1.0))}"]
    if law is not None:
        shown = [f"{text}, exact {number(value)}" for text, value in zip(shown, exact)]
    return "; ".join(shown) + f"; {level:.4g} intervals"


class Counts:
    """The replicates of each rank, grown as ranks arrive."""

    def __init__(self):
        import numpy as np

        self.np = np
        self.by_rank = np.zeros(0, dtype=np.int64)

    def add(self, ranks, weights=None):
        np = self.np
        more = np.bincount(ranks, weights=weights, minlength=self.by_rank.size).astype(np.int64)
        more[: self.by_rank.size] += self.by_rank
        self.by_rank = more

    @property
    def total(self):
        return int(self.by_rank.sum())

    @property
    def highest(self):
        return int(self.by_rank.nonzero()[0][-1])

    def mean(self):
        return float((self.np.arange(self.by_rank.size) * self.by_rank).sum()) / self.total

    def mean_square(self):
        j = self.np.arange(self.by_rank.size, dtype=float)
        return float((j * j * self.by_rank).sum()) / self.total

    def share_of_zero(self):
        return int(self.by_rank[0]) / self.total if self.by_rank.size else 0.0


class Law:
    """A rank's exact law, P(rank = j) for j = 0 .. refCount."""

    def __init__(self, probabilities):
        import numpy as np

        # P(rank >= j), j = 0 .. refCount + 1.
        self.tail = np.concatenate([np.cumsum(probabilities[::-1])[::-1], [0.0]])

    def mean(self):
        return float(self.tail[1:].sum())

    def at_least(self, j):
        """P(rank >= j)."""
        return float(self.tail[min(max(j, 0), self.tail.size - 1)])

    def quantile(self, q):
        """The least rank j with P(rank <= j) >= q."""
        import numpy as np

        return int(np.argmax(1.0 - self.tail[1:] >= q))


def cell_law(noncentrality, tests, refs, alpha, independent, df):
    """The exact law of a cell's rank, from pvrank-study --law, where one is
    known (independent references); None elsewhere."""
    if independent == 0 or tests < 0 or refs < 0:
        return None
    import numpy as np

    study = beside_or_on_path("pvrank-study", "PVRANK_STUDY")
    cell = ",".join(repr(float(v)) if isinstance(v, float) else str(v) for v in (noncentrality, tests, refs, alpha, df))
    try:
        done = subprocess.run([study, "--law", cell], capture_output=True, text=True)
    except OSError as e:
        fail(f"cannot run {study} for the exact law: {e.strerror}")
    if done.returncode != 0:
        return None
    rows = done.stdout.splitlines()[1:]
    return Law(np.array([float(row.split(",")[1]) for row in rows]))


def bin_edges(highest):
    """Edges of the bins of ranks 0 .. highest: one rank each up to ONE_BY_ONE ranks."""
    width = 1 if highest + 1 <= ONE_BY_ONE else math.ceil((highest + 1) / BINS)
    return list(range(0, highest + width + 1, width))[: (highest // width) + 2], width


def draw(output, counts, refs, law, label, title):
    """Bars of the ranks' shares, in bins where there are many, under the exact law's curve."""
    np = counts.np
    highest = counts.highest
    if law is not None:
        # Ranks the law makes likely, whatever the run reached; all of a small group.
        highest = max(highest, law.quantile(0.999) if refs + 1 > ONE_BY_ONE else refs)
    elif refs is not None and refs + 1 <= ONE_BY_ONE:
        highest = max(highest, refs)
    edges, width = bin_edges(highest)
    by_rank = np.zeros(edges[-1], dtype=np.int64)
    shown = min(counts.by_rank.size, by_rank.size)
    by_rank[:shown] = counts.by_rank[:shown]
    share = by_rank.reshape(-1, width).sum(axis=1) / counts.total
    centres = np.array(edges[:-1]) + (width - 1) / 2

    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, ax = plt.subplots(figsize=(6.4, 3.6), dpi=100)
    ax.bar(centres, share, width=0.8 * width, color="tab:blue", label=label)
    if law is not None:
        mass = [law.at_least(a) - law.at_least(b) for a, b in zip(edges, edges[1:])]
        ax.plot(centres, mass, "o-", color="tab:orange", markersize=3, linewidth=1.2, label="exact law")
    ranks = "rank: reference p-values ahead of the best test p-value"
    ax.set_xlabel(ranks if width == 1 else f"{ranks}, in bins of {width}")
    ax.set_ylabel("fraction of replicates")
    ax.set_title(title, fontsize=9)
    if width == 1 and len(centres) <= 30:
        ax.set_xticks(list(centres))
    ax.legend(frameon=False)
    fig.tight_layout()
    try:
        fig.savefig(output)
    except (OSError, ValueError) as e:
        fail(f"cannot write {output}: {getattr(e, 'strerror', None) or e}")


def need_matplotlib():
    from importlib.util import find_spec

    if find_spec("matplotlib") is None or find_spec("numpy") is None:
        fail("needs matplotlib (Debian: python3-matplotlib)")


def check_output(path):
    """Refuses, before any work, an output in a directory that is not there or not writable."""
    directory = os.path.dirname(path) or "."
    if not os.path.isdir(directory):
        fail(f"cannot write {path}: no directory {directory}")
    if os.path.isdir(path):
        fail(f"cannot write {path}: it is a directory")
    if not os.access(directory, os.W_OK):
        fail(f"cannot write {path}: the directory {directory} is not writable")
    from matplotlib.figure import Figure

    kinds = Figure().canvas.get_supported_filetypes()
    kind = os.path.splitext(path)[1][1:].lower()
    if kind and kind not in kinds:
        fail(f"cannot write {path}: no picture format .{kind} (only {', '.join(sorted(kinds))})")


def run_ranks(pvrank, args):
    """The counts of pvrank's ranks, read as they stream in."""
    import numpy as np

    counts = Counts()
    try:
        child = subprocess.Popen([pvrank, *args], stdout=subprocess.PIPE)
    except OSError as e:
        fail(f"cannot run {pvrank}: {e.strerror}")
    rest = b""
    with child:
        while block := child.stdout.read(1 << 20):
            block = rest + block
            cut = block.rfind(b"\n") + 1
            rest = block[cut:]
            if cut:
                try:
                    counts.add(np.array(block[:cut].split(), dtype=np.int64))
                except ValueError:
                    child.kill()
                    fail(f"{pvrank} printed something other than ranks")
    if child.returncode != 0:
        fail(f"pvrank exited with status {child.returncode}")
    if rest.strip():
        counts.add(np.array(rest.split(), dtype=np.int64))
    if counts.total == 0:
        fail("pvrank printed no ranks (runs must be at least 1)")
    return counts


def whole(text):
    value = float(text)
    if value != int(value):
        raise ValueError(text)
    return int(value)


def plot_run(parser, a):
    if len(a.arguments) != len(RUN_ARGUMENTS):
        parser.error(f"expected the 8 arguments {' '.join(RUN_ARGUMENTS)}, or --histogram FILE; "
                     f"got {len(a.arguments)}")
    need_matplotlib()
    check_output(a.output)
    pvrank = a.pvrank or beside_or_on_path("pvrank", "PVRANK")
    counts = run_ranks(pvrank, a.arguments)
    try:  # pvrank has read them; the law needs them as numbers
        _, noncentrality, tests, refs, alpha, independent, df = (
            f(text) for f, text in zip((whole, float, whole, whole, float, whole, float), a.arguments))
        law = cell_law(noncentrality, tests, refs, alpha, independent, df)
    except ValueError:
        refs, law, independent = None, None, None
    title = f"pvrank {' '.join(a.arguments)}\n{counts.total} runs: {run_estimates(counts, law, refs, independent)}"
    draw(a.output, counts, refs, law, f"pvrank, {counts.total} runs", title)


def open_csv(path):
    try:
        return open(path, newline="", encoding="utf-8", errors="surrogateescape")
    except OSError as e:
        fail(f"cannot read {path}: {e.strerror}")


def read_histogram(path, cell):
    """The counts of one cell, and every cell's total and highest rank."""
    import numpy as np

    totals, highest = {}, {}
    counts = Counts()
    with open_csv(path) as f:
        reader = csv.reader(f)
        if [c.strip() for c in next(reader, [])] != ["cell", "rank", "count"]:
            fail(f"{path} is not a study's histogram (header cell,rank,count)")
        ranks, weights = [], []
        for line, row in enumerate(reader, 2):
            try:
                c, rank, count = (int(x) for x in row)
            except ValueError:
                fail(f"{path}:{line}: expected three whole numbers, got {','.join(row)!r}")
            if c < 1 or rank < 0 or count < 0:
                fail(f"{path}:{line}: a cell from 1, a rank and a count from 0, got {','.join(row)!r}")
            totals[c] = totals.get(c, 0) + count
            highest[c] = max(highest.get(c, 0), rank)
            if c == cell:
                ranks.append(rank)
                weights.append(count)
    if not ranks:
        have = f"cells {min(totals)} to {max(totals)}" if totals else "no cell"
        fail(f"{path} has no counts for cell {cell} ({have})")
    counts.add(np.array(ranks, dtype=np.int64), np.array(weights, dtype=np.float64))
    return counts, totals, highest


def summary_columns():
    """The summary's own columns as pvrank-study describes them: {name: row}."""
    study = beside_or_on_path("pvrank-study", "PVRANK_STUDY")
    try:
        done = subprocess.run([study, "--columns"], capture_output=True, text=True)
    except OSError as e:
        fail(f"cannot run {study} to read the summary's columns: {e.strerror} "
             "(pvrank-study is looked for beside pvrank-plot, then on PATH)")
    if done.returncode != 0:
        fail(f"{study} --columns failed: {done.stderr.strip()}")
    return {row["name"]: row for row in csv.DictReader(done.stdout.splitlines())}


def role_column(own, role):
    """The summary's column of a role, as pvrank-study describes it; None if none."""
    return next((name for name, about in own.items() if about.get("role") == role), None)


def parameters_of(row, path):
    """The cell's parameters from its row (named as pvrank-study reads them:
    testCount, test_count, TESTCOUNT), or None where a column is missing."""
    by_key = {name.replace("_", "").lower(): value for name, value in row.items() if name is not None}
    values = []
    for name in RUN_ARGUMENTS[1:7]:
        text = by_key.get(name.lower())
        if text is None:
            return None
        try:
            values.append(float(text))
        except ValueError:
            fail(f"{path}: {name} is not a number: {text!r}")
    noncentrality, tests, refs, alpha, independent, df = values
    return noncentrality, int(tests), int(refs), alpha, int(independent), df


def read_summary(path, cell):
    with open_csv(path) as f:
        rows = list(csv.DictReader(f))
    if cell > len(rows):
        fail(f"{path} has {len(rows)} rows, none for cell {cell}")
    return rows


def same_study(histogram, summary, rows, counts, totals, highest, cell, own):
    """Refuses a histogram and a summary (or design) of different studies."""
    def refuse(why):
        fail(f"{histogram} and {summary} are not of one study: {why}")

    if sorted(totals) != list(range(1, len(rows) + 1)):
        refuse(f"the histogram has cells {min(totals)} to {max(totals)}, the summary {len(rows)} rows")
    for c, row in enumerate(rows, 1):
        parameters = parameters_of(row, summary)
        if parameters is not None and highest[c] > parameters[2] >= 0:
            refuse(f"cell {c} has rank {highest[c]} in the histogram, refCount {parameters[2]} in the summary")
        count = role_column(own, "count")
        replicates = row.get(count) if count else None
        if replicates and read_number(replicates, f"{summary}: cell {c}'s replicates") != totals[c]:
            refuse(f"cell {c} has {totals[c]} replicates in the histogram, {replicates} in the summary")
    for role, from_counts in FROM_COUNTS.items():
        name = role_column(own, role)
        text = rows[cell - 1].get(name) if name else None
        if text:
            expected, found = read_number(text, f"{summary}: cell {cell}'s {name}"), from_counts(counts)
            if abs(found - expected) > 1e-9 * max(1.0, abs(expected)):
                refuse(f"cell {cell}'s {name} is {number(found)} in the histogram, {number(expected)} in the summary")


def study_level(summary):
    """The level of the study's intervals, from the record beside its table."""
    try:
        with open(summary + ".json", encoding="utf-8") as f:
            return float(json.load(f)["level"])
    except (OSError, ValueError, KeyError, TypeError):
        return None


def cell_title(cell, row, own, level):
    design = [f"{name}={value}" for name, value in row.items() if name is not None and name not in own]
    lines = textwrap.wrap(f"cell {cell}: " + ", ".join(design), 85)
    estimates = [f"{name} {with_interval(*(read_number(row[c], f'cell {cell} {c}') for c in columns))}"
                 for name, about in own.items() for columns in [(name, about["low"], about["high"])]
                 if about["low"] and all(row.get(c) for c in columns)]
    if estimates:
        at = f"; {level:.4g} intervals" if level is not None else ""
        lines.append(", ".join(estimates) + at)
    fit = role_column(own, "fit")
    if fit and row.get(fit):
        p = read_number(row[fit], f"cell {cell} {fit}")
        lines.append(f"goodness of fit to the exact law: p = {number(p)}")
    return "\n".join(lines)


def plot_study_cell(parser, a):
    if a.arguments:
        parser.error("--histogram takes no pvrank arguments")
    if a.cell < 1:
        parser.error(f"--cell counts from 1, got {a.cell}")
    need_matplotlib()
    check_output(a.output)
    counts, totals, highest = read_histogram(a.histogram, a.cell)
    title = f"cell {a.cell} of {os.path.basename(a.histogram)}"
    refs = law = None
    if a.summary:
        own = summary_columns()
        rows = read_summary(a.summary, a.cell)
        same_study(a.histogram, a.summary, rows, counts, totals, highest, a.cell, own)
        row = rows[a.cell - 1]
        title = cell_title(a.cell, row, own, study_level(a.summary))
        parameters = parameters_of(row, a.summary)
        if parameters is not None:
            refs = parameters[2]
            law = cell_law(*parameters)
    draw(a.output, counts, refs, law, f"pvrank-study, {counts.total} replicates", title)


def main():
    parser = argparse.ArgumentParser(
        description="Histogram of pvrank's ranks as a PNG: of a pvrank run, or of a study's cell.",
        usage="%(prog)s [-o FILE] [--pvrank PATH] "
              "runs noncentrality testCount refCount alpha independent df seed\n"
              "       %(prog)s [-o FILE] --histogram FILE [--summary FILE] [--cell N]")
    parser.add_argument("-o", "--output", default="ranks.png", help="PNG to write (default ranks.png)")
    parser.add_argument("--pvrank", help="pvrank executable (default: $PVRANK, else the pvrank beside "
                                         "pvrank-plot, else pvrank on PATH)")
    parser.add_argument("--histogram", metavar="FILE",
                        help="a study's histogram (pvrank-study --histogram FILE: cell,rank,count)")
    parser.add_argument("--summary", metavar="FILE",
                        help="the study's summary table (or its design): row N gives cell N's parameters "
                             "and design columns; its columns are told apart by pvrank-study --columns")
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
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(130)
