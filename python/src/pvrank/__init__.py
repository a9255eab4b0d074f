"""pvrank: Monte Carlo simulation of ranked p-values, without a subprocess.

simulate(...) gives the ranks that the pvrank command prints for the same
eight arguments; study(...) runs pvrank-study's whole study (summary, rank
histogram and provenance record, checkpoints and shards); plot(...) draws a
study; exact_law(...) the exact law of the rank with independent references,
null_law(...) its case where every p-value is a null one.

Arguments are typed: integers accept whole numbers of any numeric type (1e5
is 100000) and refuse 2.5; NaN and infinities are refused as pvrank-study
refuses them; anything that is not a number raises TypeError. Every input
that pvrank refuses raises ValueError with pvrank's message; what would not
fit in memory raises MemoryError before anything is allocated. Ctrl-C stops a
long call with KeyboardInterrupt; other threads run while the engine does.
"""

from . import _core
from ._core import __version__
from ._plot import plot
from ._study import StudyResult, study
from ._values import number_text as _number_text

__all__ = ["simulate", "study", "StudyResult", "plot", "exact_law", "null_law", "__version__"]

def simulate(runs, noncentrality, test_count, ref_count, alpha, independent, df, seed):
    """The ranks of `runs` replicates: a numpy int32 array equal, value for
    value, to the lines of `pvrank runs noncentrality testCount refCount
    alpha independent df seed`. runs of 0 or less gives an empty array.

    Raises ValueError for what pvrank refuses, MemoryError for a record set
    or an array of ranks larger than the machine's memory, KeyboardInterrupt
    on Ctrl-C."""
    given = (runs, noncentrality, test_count, ref_count, alpha, independent, df, seed)
    return _core.simulate([_number_text(name, value, kind == "integer")
                           for name, kind, value in zip(_core.parameter_names, _core.parameter_kinds, given)])


def exact_law(noncentrality, test_count, ref_count, alpha, df):
    """P(rank = j) for j = 0 .. ref_count: the law of simulate()'s result with
    these values and independent references (any runs and seed), as a numpy
    float64 array. The rank of a fill is taken given that its smallest
    p-value is at most alpha, with the chances of the program's 2^-32 grid
    of deviates (see pvrank-study(1), P-VALUES ON A GRID); each probability
    within about 1e-13. With noncentrality 0 it is null_law(test_count,
    ref_count) whatever alpha is.

    Raises ValueError for values pvrank refuses, MemoryError when the array
    would not fit."""
    given = (noncentrality, test_count, ref_count, alpha, df)
    names = ("noncentrality", "testCount", "refCount", "alpha", "df")
    kinds = dict(zip(_core.parameter_names, _core.parameter_kinds))
    return _core.exact_law(*[_number_text(name, value, kinds[name] == "integer") for name, value in zip(names, given)])


def null_law(test_count, ref_count):
    """P(rank = j) for j = 0 .. ref_count when test_count uniform test p-values
    stand among ref_count independent uniform ones: a numpy float64 array,
    C(t + r - 1 - j, t - 1) / C(t + r, t). With no test p-value every rank is
    ref_count. MemoryError when the array would not fit."""
    return _core.null_law(_number_text("testCount", test_count), _number_text("refCount", ref_count))
