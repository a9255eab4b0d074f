#!/usr/bin/env python3
"""Are runs from neighbouring seeds independent?

usage: seed_study.py [--pvrank PATH] [--seeds N] [--run-seeds M] [--quick]

Compares pairs of seeds (s, s + 1), s = 1 .. N, with pairs of hashed seeds
(h(i), h(i + 1)), where h is the job-seed function of examples/pvrank-seed.
Two views, each printed as a Markdown table:

1. The generator itself (compiled from src/random with draws.cpp): at several
   draw positions, the correlation of the two seeds' uniforms, and a
   chi-square test of the difference of their 32-bit values modulo 2^32,
   binned by its top 6 bits (63 degrees of freedom; about 63 +- 11 when the
   streams are unrelated, 0.1% above 103).
2. pvrank's result lines for a few parameter sets: the correlation of the two
   seeds' first lines, of all lines position by position, and of the means of
   their lines. Under independence a correlation over n pairs is about
   normal with standard deviation 1/sqrt(n): the z column is r * sqrt(n).
   The first lines also get a chi-square test of independence, with the ranks
   cut into classes at their quartiles, which sees relations that are not
   linear.

Needs g++, numpy (Debian: python3-numpy) and a built pvrank.
"""

import argparse
import concurrent.futures
import os
import pathlib
import subprocess
import sys
import tempfile

import numpy as np

HERE = pathlib.Path(__file__).resolve().parent
SOURCE = HERE.parent.parent
SCALE = 2.3283064370807974e-10  # 2^-32 + 2^-64: combined value -> uniform

POSITIONS = [1, 2, 3, 10, 100, 1000, 3000, 10000, 30000, 100000]
PARAMETER_SETS = [
    ("0 3 12 0.05 1 1", "README example"),
    ("0 1 20 0.05 0 1", "Ornstein–Uhlenbeck reference"),
    ("4 1 20 0.05 1 1", "noncentral test"),
]
LINES = 20


def job_seed(index):
    """examples/pvrank-seed: the MurmurHash3 finaliser, as signed 32 bits."""
    h = index & 0xFFFFFFFF
    h ^= h >> 16
    h = (h * 0x85EBCA6B) & 0xFFFFFFFF
    h ^= h >> 13
    h = (h * 0xC2B2AE35) & 0xFFFFFFFF
    h ^= h >> 16
    return h - (1 << 32) if h >= 1 << 31 else h


def schemes(n):
    return [
        ("neighbours s, s+1", list(range(1, n + 2))),
        ("neighbours 2^30+s", [(1 << 30) + s for s in range(1, n + 2)]),
        ("hashed h(i), h(i+1)", [job_seed(i) for i in range(1, n + 2)]),
    ]


def build_draws(workdir):
    exe = workdir / "draws"
    # The generator's plain loop is enough here: the scalar kernels only.
    sources = ["rndm.cpp", "fill.cpp", "fill_scalar.cpp", "deviates_scalar.cpp", "isa.cpp"]
    subprocess.run(["g++", "-std=c++17", "-O2", f"-I{SOURCE / 'src'}", str(HERE / "draws.cpp"),
                    *(str(SOURCE / "src/random" / name) for name in sources), "-o", str(exe)],
                   check=True)
    return exe


def draws_table(exe, n, positions):
    """One row per draw position: r and chi-square for every seed scheme."""
    results = []
    for name, seeds in schemes(n):
        out = subprocess.run([str(exe), *map(str, positions)], input="\n".join(map(str, seeds)),
                             capture_output=True, text=True, check=True).stdout
        k = np.array(out.split(), dtype=np.uint64).reshape(len(seeds), len(positions))
        column = []
        for j in range(len(positions)):
            u = k[:, j].astype(np.float64) * SCALE
            r = np.corrcoef(u[:-1], u[1:])[0, 1]
            diff = (k[1:, j].astype(np.int64) - k[:-1, j].astype(np.int64)) % (1 << 32)
            bins = np.bincount((diff >> 26).astype(np.int64), minlength=64)
            expected = len(diff) / 64
            column.append((r, ((bins - expected) ** 2 / expected).sum()))
        results.append((name, column))
    print(f"### Generator values at draw positions ({n} seed pairs)\n")
    print("| draw | " + " | ".join(f"{name}: r, χ²" for name, _ in results) + " |")
    print("|---:|" + "---|" * len(results))
    for j, position in enumerate(positions):
        cells = [f"{column[j][0]:+.3f}, {column[j][1]:.0f}" for _, column in results]
        print(f"| {position} | " + " | ".join(cells) + " |")
    print()


def run_lines(pvrank, args, seed):
    out = subprocess.run([pvrank, str(LINES), *args.split(), str(seed)], capture_output=True,
                         text=True, check=True).stdout
    return [int(x) for x in out.split()]


def independence_chi2(x, y):
    """Chi-square of the contingency table of x and y, both cut into classes
    at their pooled quartiles; returns (statistic, degrees of freedom)."""
    edges = np.unique(np.quantile(np.concatenate([x, y]), [0.25, 0.5, 0.75]))
    cx, cy = np.searchsorted(edges, x, side="right"), np.searchsorted(edges, y, side="right")
    k = len(edges) + 1
    table = np.zeros((k, k))
    np.add.at(table, (cx, cy), 1)
    table = table[table.sum(axis=1) > 0][:, table.sum(axis=0) > 0]
    expected = np.outer(table.sum(axis=1), table.sum(axis=0)) / table.sum()
    return ((table - expected) ** 2 / expected).sum(), (table.shape[0] - 1) * (table.shape[1] - 1)


def lines_table(pvrank, m):
    print(f"### pvrank result lines ({m} seed pairs, {LINES} lines a run)\n")
    print("| parameters (runs and seed aside) | seeds | r first lines (z) | χ² first lines (df) "
          "| r line by line (z) | r means (z) |")
    print("|---|---|---|---|---|---|")
    with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 2) as pool:
        for args, what in PARAMETER_SETS:
            for name, seeds in schemes(m):
                if name.startswith("neighbours 2^30"):
                    continue
                runs = np.array(list(pool.map(lambda s: run_lines(pvrank, args, s), seeds)), dtype=float)
                a, b = runs[:-1], runs[1:]
                first = np.corrcoef(a[:, 0], b[:, 0])[0, 1]
                # Line by line: correlation at each line position, averaged;
                # the average of LINES such correlations has sd 1/sqrt(m * LINES).
                by_line = np.mean([np.corrcoef(a[:, j], b[:, j])[0, 1] for j in range(LINES)])
                means = np.corrcoef(a.mean(axis=1), b.mean(axis=1))[0, 1]
                chi2, df = independence_chi2(a[:, 0], b[:, 0])
                n = len(a)
                print(f"| `{args}` ({what}) | {name} | {first:+.3f} ({first * n**0.5:+.1f}) | "
                      f"{chi2:.1f} ({df}) | "
                      f"{by_line:+.3f} ({by_line * (n * LINES)**0.5:+.1f}) | "
                      f"{means:+.3f} ({means * n**0.5:+.1f}) |")
    print()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--pvrank", default="pvrank", help="pvrank executable (default: on PATH)")
    parser.add_argument("--seeds", type=int, default=20000, help="seed pairs for the generator table")
    parser.add_argument("--run-seeds", type=int, default=4000, help="seed pairs for the result-line table")
    parser.add_argument("--quick", action="store_true", help="small sizes, for a smoke test")
    a = parser.parse_args()
    if a.quick:
        a.seeds, a.run_seeds = 500, 100
    with tempfile.TemporaryDirectory() as tmp:
        exe = build_draws(pathlib.Path(tmp))
        positions = POSITIONS if not a.quick else POSITIONS[:6]
        draws_table(exe, a.seeds, positions)
    lines_table(a.pvrank, a.run_seeds)
    return 0


if __name__ == "__main__":
    sys.exit(main())
