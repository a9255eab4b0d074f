"""pvrank: Monte Carlo simulation of ranked p-values, without a subprocess.

simulate(...) gives the ranks that the pvrank command prints for the same
eight arguments; study(...) the table of pvrank-study; null_law(...) the exact
law of the rank when every p-value is a null one.

Arguments are typed: integers accept whole floats (1e5 is 100000) and refuse
2.5; anything that is not a number raises TypeError. Every input that pvrank
refuses raises ValueError with pvrank's message. Ctrl-C stops a long call with
KeyboardInterrupt; other threads run while the engine does.
"""

import io
import numbers
from collections.abc import Mapping

import numpy as np
import pandas as pd

from . import _core
from ._core import __version__

__all__ = ["simulate", "study", "null_law", "__version__"]

_INT32 = (-(2**31), 2**31 - 1)
_INT64 = (-(2**63), 2**63 - 1)


def _not_a_number(name, value):
    text = value if isinstance(value, str) else repr(value)
    return TypeError(f"{name} must be a number, not {type(value).__name__}: {_core.quote_value(text)}")


def _integer(name, value, bounds=_INT32):
    """The value as an int, and its text for messages."""
    if isinstance(value, (np.bool_, numbers.Integral)):
        number = int(value)
        text = str(number)
    elif isinstance(value, numbers.Real):
        real = float(value)
        # Whole floats read as integers: 1e5 is 100000, and says so.
        text = repr(real).removesuffix(".0")
        if not real.is_integer():
            raise ValueError(f"{name} must be a whole number: {_core.quote_value(text)}")
        number = int(real)
    else:
        raise _not_a_number(name, value)
    if not bounds[0] <= number <= bounds[1]:
        if bounds == _INT32:
            raise ValueError(_core.outside_int32_message(name, text))
        raise ValueError(f"{name} is outside the signed 64-bit range: {_core.quote_value(text)}")
    return number, text


def _decimal(name, value):
    """The value as a float, and its text for messages."""
    if isinstance(value, (np.bool_, numbers.Integral)):
        text = str(int(value))
        try:
            return float(int(value)), text
        except OverflowError:
            raise ValueError(_core.too_large_for_double_message(name, text)) from None
    if isinstance(value, numbers.Real):
        try:
            real = float(value)
        except OverflowError:
            raise ValueError(_core.too_large_for_double_message(name, str(value))) from None
        return real, repr(real)
    raise _not_a_number(name, value)


def simulate(runs, noncentrality, test_count, ref_count, alpha, independent, df, seed):
    """The ranks of `runs` replicates: a numpy int32 array equal, value for
    value, to the lines of `pvrank runs noncentrality testCount refCount
    alpha independent df seed`. runs of 0 or less gives an empty array.

    Raises ValueError for what pvrank refuses, MemoryError for a record set
    larger than the machine's memory, KeyboardInterrupt on Ctrl-C."""
    given = (runs, noncentrality, test_count, ref_count, alpha, independent, df, seed)
    values, texts = [], []
    for name, kind, value in zip(_core.parameter_names, _core.parameter_kinds, given):
        read = _decimal if kind == "decimal" else _integer
        number, text = read(name, value)
        values.append(number)
        texts.append(text)
    return _core.simulate(*values, texts)


def null_law(test_count, ref_count):
    """P(rank = j) for j = 0 .. ref_count when test_count uniform test p-values
    stand among ref_count independent uniform ones: a numpy float64 array,
    C(t + r - 1 - j, t - 1) / C(t + r, t). With no test p-value every rank is
    ref_count."""
    t, t_text = _integer("testCount", test_count)
    r, r_text = _integer("refCount", ref_count)
    texts = ["1", "0", t_text, r_text, "1", "1", "1", "1"]
    return _core.null_law(t, r, texts)


def _field(value):
    """A design value as the text a CSV file would hold."""
    if value is None:
        return ""
    if isinstance(value, str):
        return value
    if isinstance(value, (np.bool_, numbers.Integral)):
        return str(int(value))
    if isinstance(value, numbers.Real):
        return repr(float(value))
    return str(value)


def study(design, replicates, seed=1, jobs=None, burn_in=None):
    """Runs a simulation study and returns pvrank-study's table as a pandas
    DataFrame: one row per cell, the design's columns, then the statistics.

    design: a DataFrame, or a list of dicts, with the columns noncentrality,
    testCount, refCount, alpha, independent and df (any order); other columns
    are carried through. replicates: kept replicates per cell. seed: the base
    seed. jobs: worker threads (None: one per core). burn_in: leading
    replicates discarded by every chunk (None: the default for each cell).

    Raises ValueError for a design or option that pvrank-study refuses (a
    design's line numbers are those of the design written as CSV, the header
    on line 1), MemoryError for a record set larger than the memory,
    KeyboardInterrupt on Ctrl-C."""
    if isinstance(design, pd.DataFrame):
        frame = design
    elif isinstance(design, (list, tuple)) and all(isinstance(row, Mapping) for row in design):
        frame = pd.DataFrame(list(design))
    else:
        raise TypeError(f"design must be a pandas DataFrame or a list of dicts, not {type(design).__name__}")
    replicates, _ = _integer("replicates", replicates, _INT64)
    seed, _ = _integer("seed", seed)
    if jobs is None:
        jobs = 0
    else:
        jobs, _ = _integer("jobs", jobs)
        # 0 is the engine's "one per core", which None says here.
        refusal = _core.check_option("jobs", jobs, str(jobs))
        if refusal:
            raise ValueError(refusal)
    if burn_in is not None:
        burn_in, _ = _integer("burn_in", burn_in, _INT64)

    header = [str(name) for name in frame.columns]
    rows = [[_field(value) for value in row] for row in frame.itertuples(index=False, name=None)]
    table = _core.study(header, rows, replicates, seed, jobs, burn_in)
    # The design comes back as given (its own types); the statistics are
    # read from the table as a user of pvrank-study reads it.
    statistics = pd.read_csv(io.StringIO(table), usecols=list(_core.summary_columns))
    return pd.concat([frame.reset_index(drop=True), statistics], axis=1)
