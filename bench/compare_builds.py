#!/usr/bin/env python3
"""Runs two pvrank binaries on the same random argument sets and compares
what they print, byte for byte (standard output, standard error and exit
status). For checking that a change to the engine leaves every line as it
was: build the commit before it into another directory and pass both.

Usage: bench/compare_builds.py OLD_PVRANK NEW_PVRANK [--sets N] [--seed S]
                               [--jobs J] [--timeout SECONDS]

The sets cover every path (uniform or chi-square test group, independent or
process reference group), sizes around the sort's 16/17 boundary, and the
slow corners: tiny alpha with a large noncentrality, huge df, millions of
test records, process references with a tiny alpha, formula cells with a
moderate alpha. Runs are kept short; a set on which either side runs past
the timeout is reported and not counted. PVRANK_ISA in the environment
reaches both sides. Exits 1 when any set differs.
"""

import argparse
import concurrent.futures
import math
import os
import random
import subprocess
import sys

LAMBDAS = [0.3, 2, 5, 12, 40, 150, 400, 1500]
TINY_ALPHAS = [0.0, 1e-20, 1e-16, 1e-15, 1e-14, 3e-14, 1e-13]


def log_uniform(pick, lo, hi):
    return math.exp(pick.uniform(math.log(lo), math.log(hi)))


def seed_of(pick):
    return str(pick.randint(-2**31, 2**31 - 1))


def ordinary(pick):
    formula = pick.random() < 0.5
    n = pick.choice([pick.randint(1, 40), pick.randint(15, 18), pick.randint(200, 3000)])
    tests = pick.randint(0, min(n, 60))
    refs = max(n - tests, 0 if tests > 0 else 1)
    alpha = log_uniform(pick, 1.0, 3.0) if pick.random() < 0.1 else log_uniform(pick, 1e-3, 1.0)
    return [pick.randint(1, 20), pick.choice(LAMBDAS) if formula else 0, tests, refs, "%.6g" % alpha,
            pick.choice([0, 1, 2]), pick.choice([0.5, 1, 2, 3.5, 8, 30]) if formula else 1, seed_of(pick)]


def formula_cell(pick):
    # Few test records, about a hundred references, a moderate alpha.
    return [pick.randint(200, 3000), "%.4g" % log_uniform(pick, 0.5, 20), pick.randint(1, 8),
            pick.randint(20, 300), "%.4g" % log_uniform(pick, 0.01, 0.2), 1, pick.choice([1, 2, 3, 5]),
            seed_of(pick)]


def shifted(pick, lo, hi, df):
    # A noncentrality far enough above the df's spread that tiny p-values are
    # common: the statistic's shift is some 12 standard deviations or more.
    return "%.5g" % max(log_uniform(pick, lo, hi), 12 * math.sqrt(2 * df) + 72)


def tiny_alpha(pick):
    # Most test p-values within the margin of 0, or exactly 0.
    df = pick.choice([0.5, 1, 3, 10, 1e3, 1e6, 1e9])
    return [pick.randint(1, 5), shifted(pick, 20, 1e5, df), pick.randint(20, 3000),
            pick.choice([0, pick.randint(1, 30), pick.randint(100, 2000)]), pick.choice(TINY_ALPHAS),
            pick.choice([0, 1]), df, seed_of(pick)]


def alpha_near_margin(pick):
    # Smallest test p-values near alpha, where the margin decides what is known.
    lam = log_uniform(pick, 10, 200)
    return [pick.randint(1, 10), "%.5g" % lam, pick.randint(1, 400), pick.randint(0, 400),
            "%.3g" % log_uniform(pick, 1e-16, 1e-11), pick.choice([0, 1]), pick.choice([1, 2, 4]),
            seed_of(pick)]


def huge_df(pick):
    df = float("%.3g" % log_uniform(pick, 1e4, 1e10))
    alpha = pick.choice(["0.05", "1e-3", "1e-8", "1e-15"])
    lam = shifted(pick, 1, 1e5, df) if alpha in ("1e-8", "1e-15") else "%.5g" % log_uniform(pick, 1, 1e5)
    return [pick.randint(1, 20), lam, pick.randint(1, 200), pick.randint(0, 500), alpha, pick.choice([0, 1]),
            "%.3g" % df, seed_of(pick)]


def many_tests(pick):
    # Millions of test records, few replicates.
    return [1, pick.choice([0, 3, 400, 2000]), pick.randint(1000000, 3000000), pick.randint(0, 20),
            pick.choice(["0.05", "1e-15", "0"]), pick.choice([0, 1]), 1, seed_of(pick)]


def process_tiny_alpha(pick):
    # The test group accepts; the process references are ranked against it.
    return [pick.randint(1, 10), "%.5g" % log_uniform(pick, 300, 5000), pick.randint(10, 1000),
            pick.randint(100, 5000), pick.choice(TINY_ALPHAS), 0, pick.choice([1, 4]), seed_of(pick)]


def edge(pick):
    return pick.choice([
        ["0", "0", "3", "12", "0.05", "1", "1", "1"],
        ["-3", "5", "3", "12", "0.05", "1", "1", "1"],
        ["3", "abc", "3", "12", "0.05", "yes", "1", "7"],
        ["2", "5", "3", "12", "0.05", "1", "0", "1"],
        ["2", "-1", "3", "12", "0.05", "1", "1", "1"],
        ["2", "0", "0", "0", "0.05", "1", "1", "1"],
        ["8", "0", "3", "12", "0.05", "1", "1", "12345"],
        ["8", "0", "1", "4", "0.5", "1", "2", "1"],
        ["5", "1e-39", "4", "20", "1e-30", "1", "-2", "9"],
    ])


# (share of the sets, generator)
KINDS = [(0.30, ordinary), (0.15, formula_cell), (0.20, tiny_alpha), (0.10, alpha_near_margin),
         (0.08, huge_df), (0.10, process_tiny_alpha), (0.005, many_tests), (0.065, edge)]


def argument_sets(count, seed):
    pick = random.Random(seed)
    sets = []
    for share, make in KINDS:
        for _ in range(max(1, round(share * count))):
            sets.append((make.__name__, [str(a) for a in make(pick)]))
    return sets


def run(binary, args, timeout):
    try:
        done = subprocess.run([binary] + args, capture_output=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        return None
    return done.returncode, done.stdout, done.stderr


def compare(old, new, args, timeout):
    a = run(old, args, timeout)
    b = run(new, args, timeout)
    if a is None or b is None:
        return "timeout"
    return "same" if a == b else "differ"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("old")
    parser.add_argument("new")
    parser.add_argument("--sets", type=int, default=1200)
    parser.add_argument("--seed", type=int, default=20300)
    parser.add_argument("--jobs", type=int, default=4)
    parser.add_argument("--timeout", type=float, default=120)
    options = parser.parse_args()

    sets = argument_sets(options.sets, options.seed)
    tally = {}
    problems = []
    with concurrent.futures.ThreadPoolExecutor(options.jobs) as pool:
        futures = {pool.submit(compare, options.old, options.new, args, options.timeout): (kind, args)
                   for kind, args in sets}
        for future in concurrent.futures.as_completed(futures):
            kind, args = futures[future]
            verdict = future.result()
            counts = tally.setdefault(kind, {"same": 0, "differ": 0, "timeout": 0})
            counts[verdict] += 1
            if verdict != "same":
                problems.append("%s %s: %s" % (verdict, kind, " ".join(args)))

    isa = os.environ.get("PVRANK_ISA", "default")
    print("path %s, %d argument sets, seed %d" % (isa, len(sets), options.seed))
    print("%-20s %6s %6s %8s" % ("kind", "same", "differ", "timeout"))
    for kind in sorted(tally):
        c = tally[kind]
        print("%-20s %6d %6d %8d" % (kind, c["same"], c["differ"], c["timeout"]))
    total = {v: sum(c[v] for c in tally.values()) for v in ("same", "differ", "timeout")}
    print("%-20s %6d %6d %8d" % ("all", total["same"], total["differ"], total["timeout"]))
    for line in sorted(problems):
        print(line)
    return 1 if total["differ"] else 0


if __name__ == "__main__":
    sys.exit(main())
