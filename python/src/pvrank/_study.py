"""study(): a whole pvrank-study run from Python, with typed results."""

import json
import os
from collections.abc import Mapping

import numpy as np
import pandas as pd

from . import _core
from ._progress import progress_reporter
from ._values import encoded, field_text, number_text

class StudyResult:
    """What study() returns.

    summary: a DataFrame, one row per cell: the design's columns and index
        as given (a `replicates` column of the design is the summary's own
        `replicates`), then pvrank-study's statistics: int64 counts, float64
        statistics with NaN where there is no value, se_method as text.
    histogram: a long DataFrame, one row per cell and rank seen: the
        design's columns and index repeated, then `rank` and `count` (int64).
    provenance: the record pvrank-study writes beside its table (FILE.json),
        as a dict: every chunk's pvrank arguments, the rules of the plan,
        each cell's fills and CPU seconds.
    chunks: dict(total=..., found=..., run=...): the chunks of the whole
        study, those found in the checkpoint, those run by this call.

    After a shard run (shard=(I, N)) summary, histogram and provenance are
    None: the run without shard summarises. Printing shows the summary;
    plot() draws it (see pvrank.plot)."""

    def __init__(self, summary, histogram, provenance, chunks, shard=None, checkpoint=None, cells=None):
        self.summary = summary
        self.histogram = histogram
        self.provenance = provenance
        self.chunks = chunks
        self.shard = shard
        self.checkpoint = checkpoint
        # The cell (from 0) of each histogram row, whatever the index holds.
        self._cells = cells

    @property
    def complete(self):
        return self.summary is not None

    def plot(self, *args, **kwargs):
        """pvrank.plot(self, ...)."""
        from ._plot import plot

        return plot(self, *args, **kwargs)

    def _key_columns(self):
        """The summary's design columns, replicates and every estimate with
        its interval, and the names of the columns left out."""
        own = _core.summary_column_info
        replicates = [name for name, *_ in own
                      if _core.design_column_parameter(encoded(name)) == _core.replicates_column]
        estimates = [column for name, _kind, _meaning, low, high in own if low for column in (name, low, high)]
        names = list(self.summary.columns)
        statistics = set(_core.summary_columns)
        first = [i for i, name in enumerate(names) if name not in statistics]
        first += [names.index(name) for name in replicates + estimates if name in names]
        rest = [name for i, name in enumerate(names) if i not in first]
        return self.summary.iloc[:, first], rest

    def __repr__(self):
        if self.summary is None:
            i, n = self.shard
            return (f"<pvrank study: shard {i} of {n} ran {self.chunks['run']} of {self.chunks['total']} chunks "
                    f"into {self.checkpoint!r}; study() without shard summarises>")
        key, rest = self._key_columns()
        with pd.option_context("display.max_columns", None):
            text = repr(key)
        return text + (f"\n(and in .summary: {', '.join(map(str, rest))})" if rest else "")

    def _repr_html_(self):
        if self.summary is None:
            return None
        key, rest = self._key_columns()
        with pd.option_context("display.max_columns", None):
            html = key._repr_html_()
        return html + (f"<p>and in .summary: {', '.join(map(str, rest))}</p>" if rest else "")


def _design_frame(design):
    if isinstance(design, pd.DataFrame):
        return design
    if isinstance(design, (list, tuple)) and all(isinstance(row, Mapping) for row in design):
        return pd.DataFrame(list(design))
    raise TypeError(f"design must be a pandas DataFrame or a list of dicts, not {type(design).__name__}")


def _option_text(name, value, whole=True):
    return None if value is None else number_text(name, value, whole)


def study(design, replicates=None, seed=1, jobs=None, burn_in=None, level=0.95, checkpoint=None, shard=None,
          require_complete=False, progress=None):
    """Runs a simulation study, as pvrank-study does, and returns a
    StudyResult: .summary (pvrank-study's table as a DataFrame),
    .histogram (the counts of every rank, long) and .provenance (the record
    of every chunk), all from this one run.

    design: a DataFrame, or a list of dicts, with the columns noncentrality,
        testCount, refCount, alpha, independent and df in any order, in
        camelCase or snake_case and any letter case (test_count); an optional
        replicates column gives a cell its own count. Other columns are
        carried through; rank and count, the histogram's own, are refused.
    replicates: kept replicates per cell (None: every row's own, from a
        replicates column).
    seed: the base seed. jobs: worker threads (None: one per core).
    burn_in: leading replicates discarded by every chunk (None: each cell's
        default). level: of every interval, between 0 and 1.
    checkpoint: a directory that keeps every finished chunk; the same call
        again goes on where an interrupted one stopped.
    shard: (I, N) runs only share I of N of the chunks into checkpoint and
        summarises nothing; a call without shard then summarises.
    require_complete: with checkpoint and no shard, run no chunk when any is
        missing, and raise RuntimeError naming them (a lost shard).
    progress: a progress bar on standard error (Debian's python3-tqdm) when
        True; None: only in an interactive session or notebook; False: none.

    Raises ValueError for a design or option that pvrank-study refuses (a
    design's line numbers are those of the design written as CSV, the header
    on line 1) or a checkpoint of another study, RuntimeError for damaged
    checkpoint files or missing chunks, OSError for a checkpoint directory
    that cannot be used, MemoryError for what would not fit in memory,
    KeyboardInterrupt on Ctrl-C (finished chunks stay in checkpoint)."""
    frame = _design_frame(design)
    # Each option as the text a user would type; the engine reads and checks them.
    options = {
        "replicates": _option_text("replicates", replicates),
        "seed": number_text("seed", seed),
        "jobs": _option_text("jobs", jobs),  # None: one thread per core
        "burn-in": _option_text("burn-in", burn_in),
        "level": number_text("level", level),
    }
    if checkpoint is not None:
        checkpoint = os.fsdecode(checkpoint) if isinstance(checkpoint, bytes) else os.fspath(checkpoint)
        options["checkpoint"] = encoded(checkpoint)
    if shard is not None:
        if isinstance(shard, str) or not hasattr(shard, "__len__") or len(shard) != 2:
            raise TypeError(f"shard must be a pair (I, N), not {shard!r}")
        options["shard"] = number_text("shard's I", shard[0]) + "/" + number_text("shard's N", shard[1])
    if not isinstance(require_complete, (bool, np.bool_)):
        raise TypeError(f"require_complete must be True or False, not {type(require_complete).__name__}")

    names = [str(name) for name in frame.columns]
    header = [encoded(name) for name in names]
    parameter = [0 <= _core.design_column_parameter(name) for name in header]
    rows = [[field_text(value, parameter[c]) for c, value in enumerate(row)]
            for row in frame.itertuples(index=False, name=None)]
    with progress_reporter(progress) as report:
        found = _core.study(header, rows, options, bool(require_complete), "pvrank (Python package)", report)
    total, had, ran = found["chunks"]
    chunks = dict(total=total, found=had, run=ran)
    if "summary" not in found:
        return StudyResult(None, None, None, chunks, shard=found["shard"], checkpoint=checkpoint)

    # The design as given, but its replicates column: the summary has its own.
    if found["replicates_column"] is not None:
        frame = frame.drop(columns=frame.columns[found["replicates_column"]])
    # Columns inserted by position: the index (duplicate labels too) is the design's.
    summary = frame.copy()
    for name, values in found["summary"].items():
        summary.insert(len(summary.columns), name, np.array(values, dtype=object) if name == "se_method" else values)

    cells, ranks, counts = found["histogram"]
    histogram = frame.iloc[cells].copy()
    histogram.insert(len(histogram.columns), "rank", ranks.astype(np.int64), allow_duplicates=True)
    histogram.insert(len(histogram.columns), "count", counts, allow_duplicates=True)
    provenance = json.loads(found["provenance"])
    return StudyResult(summary, histogram, provenance, chunks, shard=None, checkpoint=checkpoint, cells=cells)
