"""pvrank.plot, checked by what it draws: the points of every line and their labels."""

import itertools
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest

import pvrank

matplotlib = pytest.importorskip("matplotlib")
matplotlib.use("Agg")


@pytest.fixture(scope="module")
def grid():
    # Two kinds of reference for every noncentrality and refCount.
    design = pd.DataFrame([dict(noncentrality=nc, testCount=2, refCount=r, alpha=0.05, independent=ind, df=1)
                           for nc, r, ind in itertools.product([0, 3], [5, 10, 20], [True, False])])
    design.index = [f"c{i}" for i in range(len(design))]
    return pvrank.study(design, 400, seed=5)


def drawn(axes):
    """{panel title: {line label: (x, y)}} of what the plot drew."""
    import matplotlib.pyplot as plt

    panels = {}
    for ax in np.atleast_1d(axes):
        lines = {}
        for container in ax.containers:
            x, y = container.lines[0].get_data()
            lines[container.get_label() or ""] = (list(x), list(y))
        panels[ax.get_title()] = lines
    plt.close("all")
    return panels


def expected(summary, statistic, x, facet, lines):
    """What a plot must draw: one line per combination of the columns lines,
    in each panel of the columns facet, through its cells in order of x."""
    def label(names, key):
        key = key if isinstance(key, tuple) else (key,)
        return ", ".join(f"{n} = {v}" for n, v in zip(names, key))

    panels = {}
    for panel_key, panel in (summary.groupby(facet if len(facet) > 1 else facet[0]) if facet else [((), summary)]):
        groups = panel.groupby(lines if len(lines) > 1 else lines[0]) if lines else [((), panel)]
        panels[label(facet, panel_key)] = {
            label(lines, key): (list(rows.sort_values(x)[x]), list(rows.sort_values(x)[statistic]))
            for key, rows in groups}
    return panels


@pytest.mark.parametrize("name, kwargs, subset, facet, lines", [
    # by names noncentrality only: independent still splits the lines.
    ("split", dict(statistic="p_rank0", x="refCount", by="noncentrality"), None, [],
     ["noncentrality", "independent"]),
    ("several by", dict(statistic="mean_rank", x="refCount", by=["independent", "noncentrality"]), None, [],
     ["independent", "noncentrality"]),
    ("facets", dict(statistic="p_rank0", x="refCount", by="independent", facet="noncentrality"), None,
     ["noncentrality"], ["independent"]),
    ("facets only", dict(statistic="mean_rank", x="refCount", facet=["noncentrality", "independent"]), None,
     ["noncentrality", "independent"], []),
    # In the subset independent no longer varies: one line per noncentrality.
    ("subset", dict(statistic="p_rank0", x="refCount", by="noncentrality"), "independent", [], ["noncentrality"]),
    ("default x", dict(statistic="p_rank0", by="noncentrality"), "independent", [], ["noncentrality"]),
])
def test_plot_table(grid, name, kwargs, subset, facet, lines):
    summary = grid.summary if subset is None else grid.summary[grid.summary[subset]]
    statistic, x = kwargs["statistic"], kwargs.get("x", "refCount")
    want = expected(summary, statistic, x, facet, lines)
    assert drawn(pvrank.plot(summary, **kwargs)) == want, name
    if subset is not None:  # a result whose summary was filtered draws the same
        result = pvrank.StudyResult(summary, grid.histogram, grid.provenance, grid.chunks, cells=grid._cells)
        assert drawn(result.plot(**kwargs)) == want, name


def test_intervals_and_exact_means(grid):
    ax = pvrank.plot(grid, "mean_rank", x="refCount", by=["noncentrality", "independent"])
    container = next(c for c in ax.containers if c.get_label() == "noncentrality = 0, independent = True")
    rows = grid.summary.query("noncentrality == 0 and independent").sort_values("refCount")
    (bars,) = container.lines[2]
    ends = np.array([segment[:, 1] for segment in bars.get_segments()])
    np.testing.assert_array_equal(ends, rows[["mean_rank_lo", "mean_rank_hi"]].to_numpy())
    # Crosses at every cell whose law is known (independent references).
    crosses = [line for line in ax.lines if line.get_label() == "exact law"]
    assert len(crosses) == 1 and list(crosses[0].get_ydata()) == grid.summary["exact_mean_rank"].dropna().tolist()
    assert ax.get_ylabel() == "mean_rank (0.95 interval)"


def test_repeated_cells_are_not_joined():
    design = pd.DataFrame([dict(noncentrality=0, testCount=2, refCount=r, alpha=0.05, independent=1, df=1)
                           for r in (5, 10, 5)])
    panels = drawn(pvrank.plot(pvrank.study(design, 300), "p_rank0", x="refCount"))
    assert sorted(len(x) for x, _ in panels[""].values()) == [1, 2]
    assert sorted(panels[""]) == ["copy = 1", "copy = 2"]


def test_cell_histogram(grid):
    def bars(ax):
        return [(p.get_x() + p.get_width() / 2, p.get_height()) for p in ax.patches]

    # The law is known with independent references, noncentral ones too.
    for cell, law in [("c0", True), ("c6", True), ("c7", False)]:
        ax = pvrank.plot(grid, cell=cell)
        rows = grid.histogram.loc[cell]
        assert bars(ax) == list(zip(rows["rank"], rows["count"] / rows["count"].sum()))
        assert ("exact law" in ax.get_legend_handles_labels()[1]) is law
        assert f"cell {cell}: testCount 2" in ax.get_title()
    # With rows filtered out of the summary, a label still finds its own cell.
    kept = grid.summary[grid.summary.refCount == 20]
    result = pvrank.StudyResult(kept, grid.histogram, grid.provenance, grid.chunks, cells=grid._cells)
    rows = grid.histogram.loc["c11"]
    assert bars(result.plot(cell="c11")) == list(zip(rows["rank"], rows["count"] / rows["count"].sum()))
    with pytest.raises(ValueError, match="no cell 'c0' in the summary"):
        result.plot(cell="c0")


@pytest.mark.parametrize("args, kwargs, error, message", [
    (("se_method",), {}, ValueError, "statistic must be one of replicates, mean_rank"),
    (("p_rank0",), dict(x="nope"), ValueError, "no column 'nope' in the summary"),
    (("p_rank0",), dict(x="refCount", by="refCount"), ValueError, "named twice"),
    (("p_rank0",), dict(facet="independent", ax="given"), ValueError, "facet= draws several"),
    (("p_rank0",), dict(by=3.5j), TypeError, "by must be a column name or a list"),
])
def test_refusals(grid, args, kwargs, error, message):
    with pytest.raises(error, match=message):
        pvrank.plot(grid, *args, **kwargs)


def test_refusals_without_a_study(grid):
    with pytest.raises(TypeError, match="cell= needs the StudyResult"):
        pvrank.plot(grid.summary, cell="c0")
    shard = pvrank.StudyResult(None, None, None, grid.chunks, shard=(1, 2))
    with pytest.raises(TypeError, match="a run without shard"):
        pvrank.plot(shard)


def test_import_needs_no_matplotlib():
    code = "import sys, pvrank; print('matplotlib' in sys.modules)"
    assert subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True,
                          timeout=60).stdout == "False\n"
