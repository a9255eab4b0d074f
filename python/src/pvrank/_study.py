"""study(): a whole pvrank-study run from Python, with typed results."""

import json
import os
import warnings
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


def _target_texts(target):
    """target as "STAT=HALFWIDTH" texts: from a mapping {stat: half-width},
    one such text, or a list of them."""
    if target is None:
        return []
    if isinstance(target, Mapping):
        return [f"{stat}={number_text('target', width, whole=False)}" for stat, width in target.items()]
    if isinstance(target, (str, bytes)):
        target = [target]
    texts = []
    for item in target:
        if not isinstance(item, (str, bytes)):
            raise TypeError(f"target must be a dict {{'mean_rank': 0.05}} or texts 'mean_rank=0.05', not {item!r}")
        texts.append(item if isinstance(item, str) else os.fsdecode(item))
    return texts


def study(design, replicates=None, seed=1, jobs=None, burn_in=None, level=0.95, checkpoint=None, shard=None,
          require_complete=False, progress=None, target=None, max_replicates=None, exact=False):
    """Runs a simulation study, as pvrank-study does, and returns a
    StudyResult: .summary (pvrank-study's table as a DataFrame),
    .histogram (the counts of every rank, long) and .provenance (the record
    of every chunk), all from this one run.

    design: a DataFrame, or a list of dicts, with the columns noncentrality,
        testCount, refCount, alpha, independent and df in any order, in
        camelCase or snake_case and any letter case (test_count); independent
        may be bool, or text TRUE or FALSE in any letter case. -0 is 0: the
        same cell. An optional replicates column gives a cell its own count;
        where it is missing (NaN, None, pd.NA, as read_csv reads an empty
        field) the cell takes replicates. Other
        columns are carried through; rank and count, the histogram's own,
        are refused. A file written by df.to_csv(f) (or R's write.csv) reads
        back with pd.read_csv(f, index_col=0), or with pd.read_csv(f), which
        keeps the index as a column "Unnamed: 0"; pvrank-study reads the
        same file alike, carrying the index as its table's first column.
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
    target: a precision target, {"mean_rank": 0.05, "p_rank0": 0.005} (or
        texts "mean_rank=0.05"): each cell runs chunk after chunk until the
        half-width of every named interval is at most its target, or it
        reaches max_replicates (default 1e7); replicates is then the least a
        cell runs. The summary's target_met says which cells met it, and
        replicates_needed what each would need.
    exact: when True, cells with independent references take their exact
        law (see exact_law) and run nothing: replicates 0, se_method
        "exact", errors 0 and intervals collapsed on the exact values, the
        histogram without their rows; process cells run as ever.
    progress: a progress bar on standard error (Debian's python3-tqdm) when
        True; None: only in an interactive session or notebook; False: none.

    Raises ValueError for a design or option that pvrank-study refuses, in
    its words but naming the row by its index label where pvrank-study gives
    a line ("design row 2: column alpha: alpha must not be negative: '-1'"),
    or a checkpoint of another study, RuntimeError for damaged
    checkpoint files or missing chunks, OSError for a checkpoint directory
    that cannot be used, MemoryError for what would not fit in memory,
    KeyboardInterrupt on Ctrl-C (finished chunks stay in checkpoint).
    Cells whose rank law the 2^-32 grid of the deviates changes (a tiny
    alpha) are named in one UserWarning, as pvrank-study warns of them."""
    frame = _design_frame(design)
    # Each option as the text a user would type; the engine reads and checks them.
    given = {
        "replicates": _option_text("replicates", replicates),
        "seed": number_text("seed", seed),
        "jobs": _option_text("jobs", jobs),  # None: one thread per core
        "burn-in": _option_text("burn-in", burn_in),
        "level": number_text("level", level),
        "max-replicates": _option_text("max_replicates", max_replicates),
    }
    if checkpoint is not None:
        checkpoint = os.fsdecode(checkpoint) if isinstance(checkpoint, bytes) else os.fspath(checkpoint)
        given["checkpoint"] = encoded(checkpoint)
    if shard is not None:
        if isinstance(shard, str) or not hasattr(shard, "__len__") or len(shard) != 2:
            raise TypeError(f"shard must be a pair (I, N), not {shard!r}")
        given["shard"] = number_text("shard's I", shard[0]) + "/" + number_text("shard's N", shard[1])
    options = [(name, text) for name, text in given.items() if text is not None]
    options += [("target", text) for text in _target_texts(target)]
    if not isinstance(require_complete, (bool, np.bool_)):
        raise TypeError(f"require_complete must be True or False, not {type(require_complete).__name__}")
    if not isinstance(exact, (bool, np.bool_)):
        raise TypeError(f"exact must be True or False, not {type(exact).__name__}")

    names = [str(name) for name in frame.columns]
    header = [encoded(name) for name in names]
    holds = [_core.design_column_parameter(name) for name in header]
    rows = [[field_text(value, holds[c]) for c, value in enumerate(row)]
            for row in frame.itertuples(index=False, name=None)]
    # Messages name a row by its index label; a MultiIndex's by its parts.
    labels = [b", ".join(field_text(part, -1) for part in label) if isinstance(label, tuple) else field_text(label, -1)
              for label in frame.index]
    with progress_reporter(progress) as report:
        found = _core.study(header, rows, labels, options, bool(require_complete), bool(exact),
                            "pvrank (Python package)", report)
    for warning in found["warnings"]:
        warnings.warn(warning, stacklevel=2)
    total, had, ran = found["chunks"]
    chunks = dict(total=total, found=had, run=ran)
    if "summary" not in found:
        return StudyResult(None, None, None, chunks, shard=found["shard"], checkpoint=checkpoint)

    # The design as given, but its replicates column: the summary has its own.
    if found["replicates_column"] is not None:
        frame = frame.drop(columns=frame.columns[found["replicates_column"]])
    # Columns inserted by position: the index (duplicate labels too) is the design's.
    summary = frame.copy()
    kinds = {name: kind for name, kind, *_ in _core.summary_column_info}
    for name, values in found["summary"].items():
        if kinds[name] == "text":
            values = np.array(values, dtype=object)
        elif kinds[name] == "flag":
            values = pd.array(values, dtype="boolean")
        summary.insert(len(summary.columns), name, values)

    cells, ranks, counts = found["histogram"]
    histogram = frame.iloc[cells].copy()
    histogram.insert(len(histogram.columns), "rank", ranks.astype(np.int64), allow_duplicates=True)
    histogram.insert(len(histogram.columns), "count", counts, allow_duplicates=True)
    provenance = json.loads(found["provenance"])
    return StudyResult(summary, histogram, provenance, chunks, shard=None, checkpoint=checkpoint, cells=cells)
