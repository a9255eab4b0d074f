import concurrent.futures
import math
import os
import random
import subprocess
import sys
from fractions import Fraction
from pathlib import Path

import numpy as np
import pytest

import pvrank

GOLDEN_RUNS = Path(__file__).with_name("golden_runs.txt")


def golden_runs():
    """The exact runs of the repository's tests/golden_runs.txt: pvrank's
    eight arguments as numbers, and its lines."""
    runs = []
    for line in GOLDEN_RUNS.read_text().splitlines():
        if line.strip() and not line.startswith("#"):
            args, _, lines = line.partition(":")
            numbers = tuple(int(a) if a.lstrip("-").isdigit() else float(a) for a in args.split())
            runs.append((numbers, [int(v) for v in lines.split()]))
    return runs


EXACT_RUNS = golden_runs()


def cli_ranks(cli, args):
    done = cli(*args)
    assert done.returncode == 0, done.stderr
    return [int(line) for line in done.stdout.split()]


@pytest.mark.parametrize("args, expected", EXACT_RUNS)
def test_exact_runs(args, expected, pvrank_cli):
    assert len(args) == 8 and len(EXACT_RUNS) >= 4
    ranks = pvrank.simulate(*args)
    assert ranks.dtype == np.int32 and ranks.ndim == 1
    assert ranks.tolist() == expected == cli_ranks(pvrank_cli, args)


def random_sets(count, seed=2024):
    """Cheap argument sets, spread over the four paths (chi-square formula or
    uniform test p-values, independent or process references)."""
    rng = random.Random(seed)
    for k in range(count):
        formula, independent = divmod(k % 4, 2)
        test_count = rng.randint(0 if not formula else 1, 5)
        yield (
            rng.randint(1, 40),
            rng.choice([0.5, 3.0, rng.uniform(0.1, 30.0)]) if formula else 0,
            test_count,
            rng.randint(0 if test_count else 1, 60),
            rng.uniform(0.01, 1.0),
            rng.choice([1, 7, -2]) if independent else 0,
            rng.choice([1, 2.5, rng.uniform(0.2, 50.0)]),
            rng.randint(-(2**31), 2**31 - 1),
        )


@pytest.mark.parametrize("args", list(random_sets(40)))
def test_random_sets_equal_the_command_line(args, pvrank_cli):
    # The command line is given the texts Python prints, which read back exactly.
    assert pvrank.simulate(*args).tolist() == cli_ranks(pvrank_cli, [repr(a) for a in args])


def test_calls_at_once_from_threads_are_the_calls_alone():
    # A thread keeps its runs' memory from call to call: calls on several
    # threads at once give what each gives alone.
    sets = list(random_sets(24, seed=7))
    alone = [pvrank.simulate(*args).tolist() for args in sets]
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        for _ in range(3):
            assert [ranks.tolist() for ranks in pool.map(lambda args: pvrank.simulate(*args), sets)] == alone


@pytest.mark.parametrize("runs", [0, -5, -(2**31)])
def test_no_runs_is_an_empty_array(runs):
    ranks = pvrank.simulate(runs, 0, 3, 12, 0.05, 1, 1, 1)
    assert ranks.dtype == np.int32 and ranks.shape == (0,)


BASE = dict(runs=3, noncentrality=0, test_count=3, ref_count=12, alpha=0.05, independent=1, df=1, seed=12345)


def call(**changes):
    return pvrank.simulate(**{**BASE, **changes})


# Typed arguments: what the values mean, or how they are refused.
@pytest.mark.parametrize(
    "changes, same_as",
    [
        (dict(seed=12345.0), dict(seed=12345)),
        (dict(seed=1.2345e4), dict(seed=12345)),
        (dict(runs=np.int64(3), test_count=np.int16(3), seed=np.uint32(12345)), {}),
        (dict(alpha=np.float32(0.25)), dict(alpha=float(np.float32(0.25)))),
        (dict(alpha=Fraction(1, 20)), dict(alpha=0.05)),
        (dict(independent=True), dict(independent=1)),
        (dict(independent=False), dict(independent=0)),
        (dict(noncentrality=2, df=3), dict(noncentrality=2.0, df=3.0)),
    ],
)
def test_typed_values_read_as_numbers(changes, same_as):
    assert call(**changes).tolist() == call(**same_as).tolist()


@pytest.mark.parametrize(
    "changes, error, message",
    [
        (dict(runs=2.5), ValueError, "runs must be a whole number: '2.5'"),
        (dict(seed=-0.5), ValueError, "seed must be a whole number: '-0.5'"),
        (dict(test_count=float("nan")), ValueError, "testCount is not a number: 'nan'"),
        (dict(ref_count=float("inf")), ValueError, "refCount is not a number: 'inf'"),
        (dict(seed=3e9), ValueError, "seed is outside the signed 32-bit range: '3000000000'"),
        (dict(runs=1e20), ValueError, "runs is outside the signed 32-bit range: '1e+20'"),
        (dict(runs=2**31), ValueError, "runs is outside the signed 32-bit range: '2147483648'"),
        (dict(alpha=10**400), ValueError, "alpha is too large for a double: '1" + "0" * 47 + "'... (401 bytes)"),
        (dict(runs="5"), TypeError, "runs must be a number, not str: '5'"),
        (dict(alpha="yes"), TypeError, "alpha must be a number, not str: 'yes'"),
        (dict(df=None), TypeError, "df must be a number, not NoneType: 'None'"),
        (dict(seed=[1]), TypeError, "seed must be a number, not list: '[1]'"),
        (dict(alpha=float("nan")), ValueError, "alpha is not a number: 'nan'"),
    ],
)
def test_typed_refusals(changes, error, message):
    with pytest.raises(error) as raised:
        call(**changes)
    assert str(raised.value) == message


# 2**31 records need 40 GiB; where that fits, pvrank would run them.
needs_less_than_40_gib = pytest.mark.skipif(
    os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE") >= 40 * 2**30, reason="40 GiB fit in memory here"
)


# Inputs pvrank refuses: the same message, as ValueError (or MemoryError for
# a record set beyond the machine's memory, a failure while running).
@pytest.mark.parametrize(
    "changes",
    [
        dict(noncentrality=-1, df=2),
        dict(noncentrality=2**31 + 1),
        dict(noncentrality=1e300),
        dict(test_count=-1),
        dict(ref_count=-(2**31)),
        dict(test_count=0, ref_count=0),
        dict(test_count=2**31 - 1, ref_count=1),
        dict(alpha=-0.001),
        dict(alpha=1e-39),
        dict(alpha=0, independent=0),
        dict(noncentrality=4, df=0.05),
        dict(noncentrality=4, df=2e10),
        dict(noncentrality=-1, test_count=-1),
        dict(runs=-(2**31) - 1),
        pytest.param(dict(test_count=1, ref_count=2**31 - 2), marks=needs_less_than_40_gib),
    ],
)
def test_refusals_are_the_command_lines(changes, pvrank_cli):
    args = {**BASE, **changes}
    status, message = pvrank_cli.message(*args.values())
    with pytest.raises(ValueError if status == 2 else MemoryError) as raised:
        pvrank.simulate(**args)
    assert str(raised.value) == message


def test_formula_path_accepts_alpha_zero():
    assert call(noncentrality=40, test_count=1, alpha=0, runs=1).tolist() == [0]


def test_null_law_is_the_exact_law():
    for t, r in [(1, 0), (1, 5), (3, 12), (7, 40)]:
        law = pvrank.null_law(t, r)
        assert law.dtype == np.float64 and law.shape == (r + 1,)
        exact = [math.comb(t + r - 1 - j, t - 1) / math.comb(t + r, t) for j in range(r + 1)]
        np.testing.assert_allclose(law, exact, rtol=1e-13)
    assert pvrank.null_law(0, 3).tolist() == [0, 0, 0, 1]
    assert pvrank.null_law(3.0, 12.0).tolist() == pvrank.null_law(3, 12).tolist()


@pytest.mark.parametrize(
    "t, r, message",
    [
        (-1, 4, "testCount must not be negative: '-1'"),
        (0, 0, "testCount + refCount must be at least 1: '0' + '0'"),
        (1.5, 4, "testCount must be a whole number: '1.5'"),
        (2**31, 1, "testCount is outside the signed 32-bit range: '2147483648'"),
    ],
)
def test_null_law_refusals(t, r, message):
    with pytest.raises(ValueError) as raised:
        pvrank.null_law(t, r)
    assert str(raised.value) == message


def test_version_is_the_programs(pvrank_cli):
    assert isinstance(pvrank.__version__, str)
    assert pvrank_cli("--version").stdout.split() == ["pvrank", pvrank.__version__]


@pytest.mark.parametrize("isa", ["scalar", "avx2", "avx512", "neon", "sve", "sse9"])
def test_forced_vector_paths_agree_or_are_refused_like_the_command_line(isa, pvrank_cli, monkeypatch):
    # The path is chosen once per process, so each is tried in a child.
    monkeypatch.setenv("PVRANK_ISA", isa)
    sets = [args for args, _ in EXACT_RUNS] + list(random_sets(12, seed=7))
    child = subprocess.run(
        [sys.executable, "-c", "import sys, pvrank\nfor line in sys.stdin:\n"
         "    try: print(pvrank.simulate(*eval(line)).tolist())\n"
         "    except ValueError as e: print('ValueError', e)"],
        input="\n".join(map(repr, sets)), capture_output=True, text=True, check=True,
    ).stdout.splitlines()
    done = pvrank_cli(*map(repr, sets[0]))
    if done.returncode == 2:  # a path this machine cannot run
        assert child == ["ValueError " + done.stderr.removeprefix("pvrank: ").strip()] * len(sets)
    else:
        assert child == [str(cli_ranks(pvrank_cli, map(repr, args))) for args in sets]
