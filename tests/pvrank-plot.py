"""pvrank-plot against the built kit: what it draws (bars, the exact law's
curve, titles) and what it refuses, with a message and no picture.

usage: python3 tests/pvrank-plot.py BUILD/pvrank-plot
pvrank and pvrank-study are those beside it. Exits 77 (skipped) without
matplotlib."""

import csv
import math
import os
import re
import runpy
import subprocess
import sys
import tempfile

try:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
except ImportError:
    print("matplotlib is not installed: skipped")
    sys.exit(77)

PLOT = os.path.abspath(sys.argv[1])
KIT = os.path.dirname(PLOT)
DESIGN = """label,noncentrality,testCount,refCount,alpha,independent,df
null,0,3,12,0.05,1,1
process,0,1,10,0.05,0,1
"""


def null_law(t, r):
    """P(rank = j), j = 0 .. r, by the closed form with whole numbers."""
    return [math.comb(t + r - 1 - j, t - 1) / math.comb(t + r, t) for j in range(r + 1)]


def drawn(*args):
    """pvrank-plot run in this process: its figure's title, bars (centre,
    height) and curve (x, y), after writing the picture."""
    plt.close("all")
    program = runpy.run_path(PLOT, run_name="pvrank_plot")
    sys.argv = [PLOT, *args]
    program["main"]()
    ax = plt.gcf().axes[0]
    bars = [(p.get_x() + p.get_width() / 2, p.get_height()) for p in ax.patches]
    curves = [line.get_xydata().tolist() for line in ax.get_lines()]
    return ax.get_title(), bars, curves[0] if curves else None, ax.get_xlabel()


def run(*args, env=None, cwd=None):
    return subprocess.run([PLOT, *args], capture_output=True, text=True, env=env, cwd=cwd, timeout=300)


def study(directory, name, *options, design=DESIGN):
    path = os.path.join(directory, f"{name}.design.csv")
    with open(path, "w") as f:
        f.write(design)
    summary, histogram = (os.path.join(directory, f"{name}.{kind}.csv") for kind in ("summary", "ranks"))
    subprocess.run([os.path.join(KIT, "pvrank-study"), "-q", "-o", summary, "--histogram", histogram, *options, path],
                   check=True)
    return summary, histogram, path


def check_run(directory):
    # A run's ranks one by one, against its own exact law.
    out = os.path.join(directory, "run.png")
    title, bars, curve, _ = drawn("-o", out, "4000", "0", "3", "12", "0.05", "1", "1", "12345")
    ranks = [int(x) for x in subprocess.run([os.path.join(KIT, "pvrank"), "4000", "0", "3", "12", "0.05", "1", "1",
                                             "12345"], capture_output=True, text=True, check=True).stdout.split()]
    assert bars == [(j, ranks.count(j) / len(ranks)) for j in range(13)], bars
    assert [x for x, _ in curve] == list(range(13))
    assert all(abs(y - p) < 1e-12 for (_, y), p in zip(curve, null_law(3, 12))), curve
    # Independent replicates: each estimate with its 95% interval, to the
    # digits the interval warrants, and the exact value.
    n = len(ranks)
    mean, zero = sum(ranks) / n, ranks.count(0) / n
    sd = (sum((r - mean) ** 2 for r in ranks) / (n - 1)) ** 0.5
    z = 1.959963984540054
    shown = re.fullmatch(r"pvrank 4000 0 3 12 0\.05 1 1 12345\n4000 runs: mean rank (\S+) \((\S+), (\S+)\), exact 3; "
                         r"P\(rank = 0\) (\S+) \((\S+), (\S+)\), exact 0\.2; 0\.95 intervals", title)
    assert shown, title
    wilson = [(zero + z * z / (2 * n) + sign * z * (zero * (1 - zero) / n + z * z / (4 * n * n)) ** 0.5) / (1 + z * z / n)
              for sign in (-1, 1)]
    expected = [mean, mean - z * sd / n ** 0.5, mean + z * sd / n ** 0.5, zero, *wilson]
    assert all(abs(float(text) - value) <= 0.0005 for text, value in zip(shown.groups(), expected)), (title, expected)
    # A process reference: no interval from one run's counts.
    title, _, curve, _ = drawn("-o", out, "4000", "0", "3", "12", "0.05", "0", "1", "12345")
    assert curve is None and title.endswith("; no intervals (serially dependent ranks)"), title
    assert open(out, "rb").read(8) == b"\x89PNG\r\n\x1a\n"

    # Many ranks in bins; the curve is the law of each bin.
    title, bars, curve, label = drawn("-o", out, "300", "0", "3", "3000", "0.05", "1", "1", "7")
    width = int(re.search(r"in bins of (\d+)$", label).group(1))
    law = null_law(3, 3000)
    assert len(bars) <= 51 and abs(sum(h for _, h in bars) - 1) < 1e-12, bars
    for k, (x, y) in enumerate(curve):
        assert x == k * width + (width - 1) / 2 and abs(y - sum(law[k * width:(k + 1) * width])) < 1e-9, (k, x, y)


def check_study_cell(directory):
    summary, histogram, _ = study(directory, "one", "-r", "4000")
    rows = list(csv.DictReader(open(summary)))
    counts = [row for row in csv.DictReader(open(histogram)) if row["cell"] == "1"]
    title, bars, curve, _ = drawn("-o", os.path.join(directory, "cell.png"), "--histogram", histogram,
                                  "--summary", summary, "--cell", "1")
    assert bars == [(int(c["rank"]), int(c["count"]) / 4000) for c in counts], bars
    assert all(abs(y - p) < 1e-12 for (_, y), p in zip(curve, null_law(3, 12)))
    lines = title.split("\n")
    # The design's columns only; the estimates with their intervals, to the
    # digits the intervals warrant; the goodness of fit.
    assert lines[0] == "cell 1: label=null, noncentrality=0, testCount=3, refCount=12, alpha=0.05,", lines
    assert lines[1] == "independent=1, df=1", lines
    row = rows[0]
    assert re.fullmatch(r"mean_rank \d\.\d{3} \(\d\.\d{3}, \d\.\d{3}\), p_rank0 0\.\d{3} \(0\.\d{3}, 0\.\d{3}\); "
                        r"0\.95 intervals", lines[2]), lines
    assert lines[2].startswith(f"mean_rank {float(row['mean_rank']):.3f} ({float(row['mean_rank_lo']):.3f}, ")
    assert lines[3] == f"goodness of fit to the exact law: p = {float(row['null_gof_p']):.4g}", lines
    # A process cell: no exact law, no goodness of fit.
    title, _, curve, _ = drawn("-o", os.path.join(directory, "cell.png"), "--histogram", histogram,
                               "--summary", summary, "--cell", "2")
    assert curve is None and "goodness" not in title and "p_rank0" in title, title


def check_refusals(directory):
    summary, histogram, design = study(directory, "one", "-r", "4000")
    reseeded = study(directory, "reseeded", "-r", "4000", "-s", "2")
    shorter = study(directory, "shorter", "-r", "3000")
    wider = study(directory, "wider", "-r", "4000", design=DESIGN + "more,0,1,5,0.05,1,1\n")
    alone = os.path.join(directory, "alone")
    os.mkdir(alone)
    os.symlink(os.path.join(KIT, "pvrank"), os.path.join(alone, "pvrank"))
    with open(PLOT, "rb") as f, open(os.path.join(alone, "pvrank-plot"), "wb") as g:
        g.write(f.read())
    os.chmod(os.path.join(alone, "pvrank-plot"), 0o755)
    no_study = dict(os.environ, PATH=alone)
    no_study.pop("PVRANK_STUDY", None)
    out = os.path.join(directory, "refused.png")
    mismatch = f"{reseeded[1]} and {summary} are not of one study"
    cases = [
        (["--histogram", reseeded[1], "--summary", summary, "--cell", "2"], None,
         f"{mismatch}: cell 2's mean_rank is "),
        (["--histogram", shorter[1], "--summary", summary], None,
         f"{shorter[1]} and {summary} are not of one study: cell 1 has 3000 replicates in the histogram, 4000 "),
        (["--histogram", wider[1], "--summary", summary], None,
         f"{wider[1]} and {summary} are not of one study: the histogram has cells 1 to 3, the summary 2 rows"),
        (["--histogram", histogram, "--summary", wider[0]], None, "the histogram has cells 1 to 2, the summary 3 rows"),
        (["--histogram", histogram, "--cell", "3"], None, f"{histogram} has no counts for cell 3 (cells 1 to 2)"),
        (["--histogram", os.path.join(directory, "missing.csv")], None, "missing.csv: No such file or directory"),
        (["--histogram", histogram, "--summary", "missing.csv"], None, "cannot read missing.csv: No such file"),
        (["-o", os.path.join(directory, "no", "such.png"), "20", "0", "3", "12", "0.05", "1", "1", "5"], None,
         f"cannot write {directory}/no/such.png: no directory {directory}/no"),
        (["-o", os.path.join(directory, "x.nope"), "20", "0", "3", "12", "0.05", "1", "1", "5"], None,
         "cannot write " + os.path.join(directory, "x.nope") + ": no picture format .nope"),
        (["20", "0", "3", "-12", "0.05", "1", "1", "5"], None, "pvrank exited with status 2"),
        (["--histogram", histogram, "--summary", summary], no_study, "to read the summary's columns"),
    ]
    for args, env, message in cases:
        program = os.path.join(alone, "pvrank-plot") if env is no_study else PLOT
        if "-o" not in args:
            args = ["-o", out, *args]
        done = subprocess.run([program, *args], capture_output=True, text=True, env=env, timeout=300)
        assert done.returncode != 0 and "Traceback" not in done.stderr, (args, done.stderr)
        assert message in done.stderr and done.stderr.startswith(("pvrank-plot: ", "pvrank: ")), (args, done.stderr)
        assert not os.path.exists(out), args
    # A design stands for the summary where it is the study's.
    assert run("-o", out, "--histogram", histogram, "--summary", design, "--cell", "2").returncode == 0


def main():
    with tempfile.TemporaryDirectory() as directory:
        for check in (check_run, check_study_cell, check_refusals):
            os.makedirs(os.path.join(directory, check.__name__))
            check(os.path.join(directory, check.__name__))
            print(f"{check.__name__}: ok")


if __name__ == "__main__":
    main()
