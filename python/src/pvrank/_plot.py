"""pvrank.plot: a study drawn with matplotlib, imported only when drawing."""

import math

import numpy as np

from . import _core


def _parameter_columns(summary):
    """The design's parameter columns, by the engine's reading of their names."""
    from ._values import encoded

    return [name for name in summary.columns[: -len(_core.summary_columns)]
            if 0 <= _core.design_column_parameter(encoded(str(name))) < _core.replicates_column]


def _default_x(summary):
    design = list(summary.columns[: -len(_core.summary_columns)])
    for name in design:
        if summary[name].nunique(dropna=False) > 1:
            return name
    return _parameter_columns(summary)[0]


def _axes(ax):
    if ax is not None:
        return ax
    import matplotlib.pyplot as plt

    return plt.subplots()[1]


def _plot_statistic(result, statistic, x, by, ax):
    summary = result.summary
    if statistic not in summary.columns or summary[statistic].dtype == object:
        numeric = [c for c in _core.summary_columns if summary[c].dtype != object]
        raise ValueError(f"statistic must be one of {', '.join(numeric)}: {statistic!r}")
    x = _default_x(summary) if x is None else x
    for name in (x, by):
        if name is not None and name not in summary.columns:
            raise ValueError(f"no column {name!r} in the summary")
    lo, hi = f"{statistic}_lo", f"{statistic}_hi"
    has_interval = lo in summary.columns and hi in summary.columns
    ax = _axes(ax)
    groups = [(None, summary)] if by is None else list(summary.groupby(by, sort=True, dropna=False))
    for value, group in groups:
        group = group.sort_values(x, kind="stable")
        y = group[statistic].to_numpy(dtype=float)
        yerr = None
        if has_interval:
            yerr = np.vstack([y - group[lo].to_numpy(dtype=float), group[hi].to_numpy(dtype=float) - y])
            yerr = np.where(np.isnan(yerr), 0.0, yerr)
        label = None if by is None else f"{by} = {value}"
        ax.errorbar(group[x].to_numpy(), y, yerr=yerr, marker="o", capsize=3, label=label)
    if statistic == "mean_rank" and summary["exact_mean_rank"].notna().any():
        exact = summary[summary["exact_mean_rank"].notna()]
        ax.plot(exact[x].to_numpy(), exact["exact_mean_rank"].to_numpy(dtype=float), "kx", linestyle="none",
                label="exact (null cells)")
    level = result.provenance.get("level", 0.95)
    ax.set_xlabel(str(x))
    ax.set_ylabel(f"{statistic} ({level:.4g} interval)" if has_interval else statistic)
    if by is not None or ax.get_legend_handles_labels()[0]:
        ax.legend(title=None if by is None else str(by))
    return ax


def _plot_cell(result, cell, ax):
    summary = result.summary
    try:
        position = summary.index.get_loc(cell)
    except KeyError:
        raise ValueError(f"no cell {cell!r} in the summary's index") from None
    if not isinstance(position, (int, np.integer)):
        raise ValueError(f"cell {cell!r} names several rows of the summary")
    rows = result.histogram[result._cells == position]
    ranks = rows["rank"].to_numpy()
    share = rows["count"].to_numpy(dtype=float) / rows["count"].sum()
    # The cell's parameters as its chunks ran them.
    arguments = result.provenance["cells"][position]["chunks"][0]["pvrank"]
    test_count, ref_count = int(arguments[2]), int(arguments[3])
    row = summary.iloc[position]
    ax = _axes(ax)
    ax.bar(ranks, share, width=0.8, color="tab:blue", label=f"simulated ({int(row['replicates'])} replicates)")
    title = f"cell {cell}: testCount {test_count}, refCount {ref_count}"
    if not math.isnan(row["exact_mean_rank"]):
        # A null cell: its exact law, and how well the ranks fit it.
        from . import null_law

        law = null_law(test_count, ref_count)
        ax.plot(np.arange(law.size), law, "ko", markersize=4, label="exact null law")
        title += f"; goodness of fit p = {row['null_gof_p']:.3g}"
    ax.set_xlabel("rank")
    ax.set_ylabel("share of replicates")
    ax.set_title(title)
    ax.legend()
    return ax


def plot(result, statistic="mean_rank", x=None, by=None, *, cell=None, ax=None):
    """Draws a study (a StudyResult of pvrank.study) with matplotlib and
    returns the Axes.

    Without cell: `statistic` (a numeric column of the summary; mean_rank
    and p_rank0 with their intervals) against the design column `x` (by
    default the first design column whose values differ), one line for each
    value of the column `by`; null cells' exact mean rank as crosses.
    With cell (a label of the summary's index): that cell's rank histogram,
    as shares of its replicates, against the exact law of the rank where
    the cell is a null one.
    ax: the Axes to draw in (default: a new figure)."""
    if getattr(result, "summary", None) is None or getattr(result, "histogram", None) is None:
        raise TypeError("plot needs the result of pvrank.study (a run without shard)")
    if cell is not None:
        return _plot_cell(result, cell, ax)
    return _plot_statistic(result, statistic, x, by, ax)
