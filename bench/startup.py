#!/usr/bin/env python3
"""Start-up of pvrank against a statically linked hello-world, as a ratio.

Times `pvrank 1 0 1 1 0.5 1 1 1` (one replicate of two records: the run is
almost all start-up and exit) and a static C hello-world built here with the
system's compiler, each from spawn to exit, standard output to /dev/null, in
interleaved pairs whose order alternates; prints the medians and their ratio
and exits 1 when the ratio is above the target. What it leaves out: the shell
(the programs are spawned directly) and the page cache (both are warmed up
first); what it keeps: exec, the dynamic loader where there is one, static
constructors, the run and exit.

Usage: bench/startup.py [--pvrank build/pvrank] [--pairs 2000] [--target 1.5]
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HELLO = '#include <stdio.h>\nint main(void) { puts("hello, world"); return 0; }\n'


def build_hello(directory):
    source = Path(directory) / "hello.c"
    source.write_text(HELLO)
    program = Path(directory) / "hello"
    compiler = os.environ.get("CC", "cc")
    subprocess.run([compiler, "-O2", "-static", str(source), "-o", str(program)], check=True)
    return str(program)


def run_time(argv, devnull):
    """Seconds from spawn to exit of one run, which must succeed."""
    start = time.perf_counter_ns()
    pid = os.posix_spawn(argv[0], argv, os.environ, file_actions=[(os.POSIX_SPAWN_DUP2, devnull, 1)])
    _, status = os.waitpid(pid, 0)
    elapsed = time.perf_counter_ns() - start
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"{argv[0]} failed: status {status}")
    return elapsed / 1e9


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    root = Path(__file__).resolve().parents[1]
    parser.add_argument("--pvrank", default=str(root / "build" / "pvrank"))
    parser.add_argument("--pairs", type=int, default=2000)
    parser.add_argument("--target", type=float, default=1.5)
    args = parser.parse_args()

    pvrank = [os.path.abspath(args.pvrank), "1", "0", "1", "1", "0.5", "1", "1", "1"]
    with tempfile.TemporaryDirectory() as work, open(os.devnull, "w") as devnull:
        hello = [build_hello(work)]
        out = devnull.fileno()
        for _ in range(50):
            run_time(pvrank, out)
            run_time(hello, out)
        ours, floor = [], []
        for i in range(args.pairs):
            first, second = (pvrank, hello) if i % 2 == 0 else (hello, pvrank)
            a, b = run_time(first, out), run_time(second, out)
            ours.append(a if first is pvrank else b)
            floor.append(b if first is pvrank else a)

    ours_median, floor_median = statistics.median(ours), statistics.median(floor)
    ratio = ours_median / floor_median
    print(f"{' '.join(pvrank[1:])}: median {ours_median * 1e6:.0f} us over {args.pairs} runs")
    print(f"static hello-world: median {floor_median * 1e6:.0f} us")
    print(f"ratio {ratio:.2f} (target <= {args.target})")
    return 0 if ratio <= args.target else 1


if __name__ == "__main__":
    sys.exit(main())
