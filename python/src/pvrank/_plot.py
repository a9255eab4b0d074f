"""pvrank.plot: a study drawn with matplotlib, imported only when drawing."""

import math

import numpy as np
import pandas as pd

from . import _core

_LINE_STYLES = ("-", "--", ":", "-.")
_MARKERS = ("o", "s", "^", "D", "v", "P")


def _interval_columns(statistic):
    """An estimate's (low, high) columns, as the engine describes them; None
    for a statistic without an interval."""
    for name, _kind, _meaning, low, high, *_ in _core.summary_column_info:
        if name == statistic and low:
            return low, high
    return None


def _exact_column(statistic):
    """The column of an estimate's exact value, or None."""
    for name, *_, exact in _core.summary_column_info:
        if name == statistic and exact:
            return exact
    return None


def _column(role):
    """The summary's column of a role (count, mean, share_zero, fit)."""
    return next(name for name, _kind, _meaning, _low, _high, own, _exact in _core.summary_column_info if own == role)


def _design_columns(summary):
    # The engine refuses design columns named as its own, so the rest are the design's.
    own = set(_core.summary_columns)
    return [name for name in summary.columns if name not in own]


def _default_x(summary, design):
    from ._values import encoded

    for name in design:
        if summary[name].nunique(dropna=False) > 1:
            return name
    parameters = [name for name in design if 0 <= _core.design_column_parameter(encoded(str(name)))]
    return (parameters or design)[0]


def _names(value, what):
    if value is None:
        return []
    if isinstance(value, (list, tuple)):
        return list(value)
    if isinstance(value, (str, int, float)):
        return [value]
    raise TypeError(f"{what} must be a column name or a list of them, not {type(value).__name__}")


def _groups(frame, keys):
    """(key tuple, rows) for each combination of the columns keys, in order."""
    if not keys:
        return [((), frame)]
    by = keys[0] if len(keys) == 1 else keys  # one column: its values, not 1-tuples
    try:
        grouped = list(frame.groupby(by, sort=True, dropna=False))
    except TypeError:  # values that do not sort among themselves
        grouped = list(frame.groupby(by, sort=False, dropna=False))
    return [(key if isinstance(key, tuple) else (key,), rows) for key, rows in grouped]


def _varying(frame, column, within):
    """Whether column takes more than one value among the rows of one group of within."""
    if not within:
        return frame[column].nunique(dropna=False) > 1
    return bool((frame.groupby(within, dropna=False)[column].nunique(dropna=False) > 1).any())


def _value_text(value):
    if isinstance(value, (float, np.floating)) and not isinstance(value, bool):
        return f"{value:.6g}"
    return str(value)


def _label(names, key):
    return ", ".join(f"{name} = {_value_text(value)}" for name, value in zip(names, key))


def _panels(count, ax, faceted=False):
    if ax is not None and faceted:
        raise ValueError("ax is one panel, and facet= draws several: leave ax out")
    if not faceted:
        if ax is None:
            import matplotlib.pyplot as plt

            ax = plt.subplots()[1]
        return [ax]
    import matplotlib.pyplot as plt

    columns = min(count, 3)
    rows = math.ceil(count / columns)
    figure, grid = plt.subplots(rows, columns, sharex=True, sharey=True, squeeze=False,
                                figsize=(3.6 * columns + 0.6, 3.2 * rows + 0.4))
    cells = list(grid.flat)
    for unused in cells[count:]:
        unused.set_visible(False)
    return cells[:count]


def _line_groups(summary, design, x, by, facet):
    """The summary with the columns that key the lines: by, then the design
    columns that none of x, by and facet names and that differ among the
    cells of one colour and panel (cells that differ in what the plot does
    not name are never joined), then a copy number for cells a design
    repeats."""
    named = [x, *by, *facet]
    apart = [name for name in design if name not in named and _varying(summary, name, by + facet)]
    frame = summary.copy()
    copies = frame.groupby([*facet, *by, *apart, x], dropna=False, sort=False).cumcount()
    if copies.max() > 0:
        name = "copy"
        while name in frame.columns:
            name += "'"
        frame[name] = copies.to_numpy() + 1
        apart.append(name)
    return frame, apart


def _draw_panel(axis, panel, statistic, x, by, apart, interval, looks):
    """A panel's lines through its cells in order of x, with their
    intervals, and the exact means as crosses; the legend's handles."""
    handles = {}
    keys = by + apart
    for key, line in _groups(panel, keys):
        line = line.sort_values(x, kind="stable")
        y = line[statistic].to_numpy(dtype=float)
        yerr = None
        if interval is not None:
            low, high = (line[name].to_numpy(dtype=float) for name in interval)
            yerr = np.nan_to_num(np.vstack([y - low, high - y]), nan=0.0)
        colour, style = looks(key)
        drawn = axis.errorbar(line[x].to_numpy(), y, yerr=yerr, capsize=3, color=f"C{colour % 10}",
                              linestyle=_LINE_STYLES[style % len(_LINE_STYLES)],
                              marker=_MARKERS[style % len(_MARKERS)], label=_label(keys, key) or None)
        if keys:
            handles[_label(keys, key)] = drawn
    known = _exact_column(statistic)
    if known in panel.columns:
        exact = panel[panel[known].notna()]
        if len(exact):
            handles["exact law"] = axis.plot(
                exact[x].to_numpy(), exact[known].to_numpy(dtype=float), "kx", linestyle="none",
                label="exact law")[0]
    axis.set_xlabel(str(x))
    return handles


def _plot_statistic(summary, statistic, x, by, facet, ax, level):
    own = {name: kind for name, kind, *_ in _core.summary_column_info}
    if own.get(statistic, "text") == "text" or statistic not in summary.columns:
        numeric = [name for name, kind in own.items() if kind != "text" and name in summary.columns]
        raise ValueError(f"statistic must be one of {', '.join(numeric)}: {statistic!r}")
    design = _design_columns(summary)
    by, facet = _names(by, "by"), _names(facet, "facet")
    if x is None:
        x = _default_x(summary, [name for name in design if name not in by + facet])
    named = [x, *by, *facet]
    for name in named:
        if name not in summary.columns:
            raise ValueError(f"no column {name!r} in the summary")
    if len(set(named)) < len(named):
        raise ValueError(f"a column is named twice among x, by and facet: {named}")
    interval = _interval_columns(statistic)
    if interval is not None and not set(interval) <= set(summary.columns):
        interval = None

    frame, apart = _line_groups(summary, design, x, by, facet)
    # A colour for each value of by (without by, of the splitting columns),
    # a line style and marker for each value of the splitting columns.
    colours = [key for key, _ in _groups(frame, by or apart)]
    styles = [key for key, _ in _groups(frame, apart)]

    def looks(key):
        return colours.index(key[:len(by)] if by else key), styles.index(key[len(by):])

    panels = _groups(frame, facet)
    axes = _panels(len(panels), ax, bool(facet))
    handles = {}
    for axis, (panel_key, panel) in zip(axes, panels):
        handles.update(_draw_panel(axis, panel, statistic, x, by, apart, interval, looks))
        if facet:
            axis.set_title(_label(facet, panel_key), fontsize=10)
    shown = f"{statistic} ({level:.4g} interval)" if level is not None else f"{statistic} (with its interval)"
    axes[0].set_ylabel(shown if interval is not None else statistic)
    if handles:
        axes[-1].legend(list(handles.values()), list(handles.keys()), fontsize="small")
    if facet:
        axes[0].figure.tight_layout()
        return np.array(axes, dtype=object)
    return axes[0]


def _cell_position(result, cell):
    """The cell's position in the study (from 0), whatever was filtered out of
    its summary: the histogram keeps every cell's label."""
    if cell not in result.summary.index:
        raise ValueError(f"no cell {cell!r} in the summary's index")
    positions, first = np.unique(result._cells, return_index=True)
    labels = result.histogram.index[first]
    found = positions[labels == cell] if len(labels) == len(positions) else []
    if len(found) != 1:
        raise ValueError(f"cell {cell!r} names several cells of the study" if len(found) else
                         f"no cell {cell!r} in the study's histogram")
    return int(found[0])


def _plot_cell(result, cell, ax):
    summary = result.summary
    position = _cell_position(result, cell)
    row = summary.loc[cell]
    if isinstance(row, pd.DataFrame):
        raise ValueError(f"cell {cell!r} names several rows of the summary")
    rows = result.histogram[result._cells == position]
    ranks = rows["rank"].to_numpy()
    share = rows["count"].to_numpy(dtype=float) / rows["count"].sum()
    # The cell's parameters as its chunks ran them.
    arguments = result.provenance["cells"][position]["chunks"][0]["pvrank"]
    noncentrality, test_count, ref_count, alpha, df = (float(arguments[1]), int(arguments[2]), int(arguments[3]),
                                                       float(arguments[4]), float(arguments[6]))
    ax = _panels(1, ax)[0]
    ax.bar(ranks, share, width=0.8, color="tab:blue", label=f"simulated ({int(row[_column('count')])} replicates)")
    title = f"cell {cell}: testCount {test_count}, refCount {ref_count}"
    if not math.isnan(row[_exact_column(_column("mean"))]):
        # A cell whose law is known: the law, and how well the ranks fit it.
        from . import exact_law

        law = exact_law(noncentrality, test_count, ref_count, alpha, df)
        ax.plot(np.arange(law.size), law, "ko", markersize=4, label="exact law")
        fit = row[_column("fit")]
        if not math.isnan(fit):
            title += f"; goodness of fit p = {fit:.3g}"
    ax.set_xlabel("rank")
    ax.set_ylabel("share of replicates")
    ax.set_title(title)
    ax.legend()
    return ax


def plot(result, statistic=None, x=None, by=None, *, facet=None, cell=None, ax=None):
    """Draws a study with matplotlib and returns the Axes.

    result: a StudyResult of pvrank.study, or its summary DataFrame, whole
    or filtered (result.summary[result.summary.refCount > 10]); a result
    whose summary was filtered draws the same.

    Without cell: `statistic` (a numeric column of the summary, by default
    the mean rank; estimates with their intervals) against the column `x` (by default the
    first design column whose values differ), one colour for each value of
    `by` (a column, or a list of columns), and with `facet` (a column or a
    list) one panel for each of its values: a numpy array of Axes is
    returned then. Cells that differ in a design column that none of x, by
    and facet names are never joined: that column splits the lines, with
    their own line style and marker, and the legend names its values (cells
    repeated in the design are numbered as copies). An estimate's exact
    value, where the law is known (independent references), is drawn as
    crosses.
    With cell (a label of the summary's index; needs the StudyResult): that
    cell's rank histogram, as shares of its replicates, against the exact
    law of the rank where it is known.
    ax: the Axes to draw in (default: a new figure); not with facet."""
    if statistic is None:
        statistic = _column("mean")
    if isinstance(result, pd.DataFrame):
        if cell is not None:
            raise TypeError("cell= needs the StudyResult of pvrank.study: a summary has no histogram")
        return _plot_statistic(result, statistic, x, by, facet, ax, None)
    if getattr(result, "summary", None) is None or getattr(result, "histogram", None) is None:
        raise TypeError("plot needs the result of pvrank.study (a run without shard) or its summary")
    if cell is not None:
        return _plot_cell(result, cell, ax)
    level = (result.provenance or {}).get("level")
    return _plot_statistic(result.summary, statistic, x, by, facet, ax, level)
