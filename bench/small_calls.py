#!/usr/bin/env python3
"""Small calls from the packages, per call: pvrank.simulate(10, 0, 3, 12,
0.05, 1, 1, 42) against numpy's default_rng().random(10) in Python, and
pvrank_simulate with the same values against runif(10) in R, as ratios.

Each pair times a batch of calls of both (the order alternating), the same
loop around each; the script prints the medians per call and the median of
the pairs' ratios (target: at most 30), and, for scale, simulate's cost per
replicate in calls of 10 against one call of 10,000. What it leaves out:
importing or loading the packages and a first batch of each (warm-up). R
runs when Rscript and the R package are there (--r-library names the
library to load it from); it is skipped otherwise. numpy's generator uses
no BLAS, so OPENBLAS_CORETYPE does not touch it.

Usage: bench/small_calls.py [--pairs 21] [--calls 2000] [--r-library DIR]
       (with the pvrank package importable: installed, or PYTHONPATH)
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import textwrap
import time

ARGS = (10, 0, 3, 12, 0.05, 1, 1, 42)
TARGET = 30

R_SCRIPT = textwrap.dedent(
    """
    suppressPackageStartupMessages(library(pvrank))
    pairs <- as.integer(commandArgs(TRUE)[1]); calls <- as.integer(commandArgs(TRUE)[2])
    per_call <- function(f) {
      start <- Sys.time()
      for (i in seq_len(calls)) f()
      as.numeric(Sys.time() - start, units = "secs") / calls
    }
    floor <- function() runif(10)
    small <- function() pvrank_simulate(10, 0, 3, 12, 0.05, 1, 1, 42)
    invisible(per_call(floor)); invisible(per_call(small))
    for (k in seq_len(pairs)) {
      if (k %% 2 == 1) { a <- per_call(small); b <- per_call(floor) } else { b <- per_call(floor); a <- per_call(small) }
      cat(a, b, "\\n")
    }
    """
)


def per_call(call, calls):
    start = time.perf_counter_ns()
    for _ in range(calls):
        call()
    return (time.perf_counter_ns() - start) / calls / 1e9


def summary(what, pairs):
    ratios = [a / b for a, b in pairs]
    ratio = statistics.median(ratios)
    a = statistics.median(p[0] for p in pairs)
    b = statistics.median(p[1] for p in pairs)
    print(f"{what}: {a * 1e6:.1f} us a call against {b * 1e6:.2f} us; ratio {ratio:.1f} (target <= {TARGET})")
    return ratio


def python_pairs(pairs, calls):
    import numpy as np
    import pvrank

    random = np.random.default_rng(1).random
    floor = lambda: random(10)  # noqa: E731 (the same call shape on both sides)
    small = lambda: pvrank.simulate(*ARGS)  # noqa: E731
    per_call(floor, calls), per_call(small, calls)
    out = []
    for k in range(pairs):
        if k % 2 == 0:
            a, b = per_call(small, calls), per_call(floor, calls)
        else:
            b, a = per_call(floor, calls), per_call(small, calls)
        out.append((a, b))
    # Per replicate: calls of 10 against one call of 10,000.
    large = statistics.median(per_call(lambda: pvrank.simulate(10000, *ARGS[1:]), 5) for _ in range(5))
    small_each = statistics.median(a for a, _ in out) / 10
    print(f"python: pvrank {pvrank.__version__} from {os.path.dirname(pvrank.__file__)}; per replicate "
          f"{small_each * 1e9:.0f} ns in calls of 10, {large / 10000 * 1e9:.0f} ns in a call of 10,000 "
          f"({small_each / (large / 10000):.1f}x)")
    return out


def r_pairs(pairs, calls, library):
    rscript = shutil.which("Rscript")
    if rscript is None:
        print("R: no Rscript here, skipped")
        return None
    env = dict(os.environ)
    if library:
        env["R_LIBS"] = library
    done = subprocess.run([rscript, "-e", R_SCRIPT, str(pairs), str(calls)], capture_output=True, text=True, env=env)
    if done.returncode != 0:
        print(f"R: the package did not load, skipped ({done.stderr.strip().splitlines()[-1:]})")
        return None
    return [tuple(float(x) for x in line.split()) for line in done.stdout.splitlines() if line.strip()]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--pairs", type=int, default=21)
    parser.add_argument("--calls", type=int, default=2000)
    parser.add_argument("--r-library", default="")
    args = parser.parse_args()
    ratios = [summary("python: pvrank.simulate(10, ...) against default_rng().random(10)",
                      python_pairs(args.pairs, args.calls))]
    # R's loop costs more a turn: more calls, so that a batch is long beside the clock's step.
    r = r_pairs(args.pairs, 10 * args.calls, args.r_library)
    if r:
        ratios.append(summary("R: pvrank_simulate(10, ...) against runif(10)", r))
    sys.exit(0 if all(ratio <= TARGET for ratio in ratios) else 1)


if __name__ == "__main__":
    main()
