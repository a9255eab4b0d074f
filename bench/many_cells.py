#!/usr/bin/env python3
"""Many small cells against one cell of the same replicates, and the peak
memory of a design of 10^5 rows.

Each workload runs pvrank-study -j 1 on a design of many identical rows at
-r 3200 (one or a few chunks a cell) and on one such row with as many
replicates as all of them, in paired runs whose order alternates; it prints
the median of the pairs' ratios of processor time (user and system, from
wait4) and the peak resident memory of both (target: ratio at most 1.5).
Then 10^5 rows at -r 100 whose refCount runs over 5 to 1,254, and over 5 to
9: their peak memory, medians over the runs, and its ratio (memory that
grows with refCount shows here). What it leaves out: the design files'
writing (made once, first) and the page cache (each command runs once
before the pairs). The tables of the two sides are not compared here (their
cells differ); see the test suite.

Usage: bench/many_cells.py [--study build/pvrank-study] [--pairs 7]
                           [--only uniform,formula,process,memory]
"""

import argparse
import os
import statistics
import sys
import tempfile
from pathlib import Path

HEADER = "label,noncentrality,testCount,refCount,alpha,independent,df\n"

# name, the row, rows of the many-cell design.
WORKLOADS = [
    ("uniform", "0,3,12,0.05,1,1", 10000),
    ("formula", "3,4,100,0.05,1,2", 1000),
    ("process", "0,10,1000,0.05,0,1", 100),
]


def write_design(path, rows):
    with open(path, "w") as out:
        out.write(HEADER)
        out.writelines(f"c{i},{row}\n" for i, row in enumerate(rows, 1))


def run(argv):
    """Processor seconds and peak resident KiB of one run, which must succeed."""
    pid = os.fork()
    if pid == 0:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, 1)
        os.execv(argv[0], argv)
    _, status, usage = os.wait4(pid, 0)
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"{' '.join(argv)} failed: status {status}")
    return usage.ru_utime + usage.ru_stime, usage.ru_maxrss


def paired(many, one, pairs):
    """The median ratio many/one over pairs run in alternating order, the
    medians of each side, and the peak memory of each."""
    ratios, a, b, peak_a, peak_b = [], [], [], 0, 0
    run(many), run(one)  # the page cache
    for k in range(pairs):
        if k % 2 == 0:
            (ta, ma), (tb, mb) = run(many), run(one)
        else:
            (tb, mb), (ta, ma) = run(one), run(many)
        ratios.append(ta / tb)
        a.append(ta)
        b.append(tb)
        peak_a, peak_b = max(peak_a, ma), max(peak_b, mb)
    return statistics.median(ratios), statistics.median(a), statistics.median(b), peak_a, peak_b


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    root = Path(__file__).resolve().parents[1]
    parser.add_argument("--study", default=str(root / "build" / "pvrank-study"))
    parser.add_argument("--pairs", type=int, default=7)
    parser.add_argument("--only", default="uniform,formula,process,memory")
    args = parser.parse_args()
    study = os.path.abspath(args.study)
    only = set(args.only.split(","))

    with tempfile.TemporaryDirectory() as work:
        for name, row, rows in WORKLOADS:
            if name not in only:
                continue
            many_csv, one_csv = os.path.join(work, f"{name}-many.csv"), os.path.join(work, f"{name}-one.csv")
            write_design(many_csv, [row] * rows)
            write_design(one_csv, [row])
            many = [study, "-q", "-j", "1", "-r", "3200", many_csv]
            one = [study, "-q", "-j", "1", "-r", str(3200 * rows), one_csv]
            ratio, ta, tb, ma, mb = paired(many, one, args.pairs)
            print(f"{name:8} {rows} rows of {row} at -r 3200 against one at -r {3200 * rows}, -j 1: "
                  f"ratio {ratio:.2f} (target <= 1.5; {ta:.2f} s / {tb:.2f} s), "
                  f"peak memory {ma / 1024:.0f} MiB / {mb / 1024:.0f} MiB")

        if "memory" in only:
            peaks = {}
            for label, refs in (("refCount 5-1254", lambda i: 5 + i % 1250), ("refCount 5-9", lambda i: 5 + i % 5)):
                csv = os.path.join(work, f"memory-{refs(9)}.csv")
                write_design(csv, [f"0,3,{refs(i)},0.05,1,1" for i in range(100000)])
                runs = [run([study, "-q", "-j", "1", "-r", "100", csv]) for _ in range(max(1, args.pairs // 2))]
                peaks[label] = statistics.median(m for _, m in runs)
                seconds = statistics.median(t for t, _ in runs)
                print(f"memory   100000 rows at -r 100, {label}: peak {peaks[label] / 1024:.0f} MiB ({seconds:.1f} s)")
            print(f"memory   ratio of the two peaks {peaks['refCount 5-1254'] / peaks['refCount 5-9']:.2f}")


if __name__ == "__main__":
    main()
