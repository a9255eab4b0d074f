"""Designs as researchers have them: files written by pandas' and R's default
writers, read by pd.read_csv, give pvrank-study's table; messages name a row
by its index label."""

import io

import numpy as np
import pandas as pd
import pytest

import pvrank

CELL = dict(noncentrality=0, testCount=3, refCount=12, alpha=0.05, independent=1, df=1)

# Null, signal and process cells, one of them at -0, two with their own
# replicates and two (NaN here, empty fields in the file) taking the call's.
FRAME = pd.DataFrame(
    dict(noncentrality=[0.0, 4.0, -0.0, 2.5], testCount=[3, 1, 1, 2], refCount=[12, 20, 10, 8], alpha=0.05,
         independent=[True, True, False, False], df=[1, 1, 1, 2], replicates=[np.nan, 400, np.nan, 300]),
    index=pd.Index(["zero", "signal", "process", "formula"]))

# What R's write.csv(d, "d.csv") writes for a data.frame with row names, and
# its automatic row numbers in another.
R_NAMED = """\
"","noncentrality","testCount","refCount","alpha","independent","df","replicates"
"zero",0,3,12,0.05,TRUE,1,NA
"signal",4,1,20,0.05,TRUE,1,400
"process",0,1,10,0.05,FALSE,1,NA
"""
R_NUMBERED = """\
"","noncentrality","testCount","refCount","alpha","independent","df"
"1",0,3,12,0.05,TRUE,1
"2",4,1,20,0.05,FALSE,1
"""


def table_and_summary(study_cli, tmp_path, text, **read):
    """pvrank-study's table of the design file, and the package's summary of
    the file as pd.read_csv reads it, both read alike."""
    (tmp_path / "d.csv").write_text(text)
    done = study_cli("-q", "-r", "200", "-s", "3", "-o", "t.csv", "d.csv", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    table = pd.read_csv(tmp_path / "t.csv", float_precision="round_trip", **read)
    summary = pvrank.study(pd.read_csv(io.StringIO(text), **read), 200, seed=3).summary
    return table, summary


@pytest.mark.parametrize("read", [{}, dict(index_col=0)], ids=["labels as a column", "labels as the index"])
@pytest.mark.parametrize("text", [FRAME.to_csv(), R_NAMED, R_NUMBERED], ids=["to_csv", "R named", "R numbered"])
def test_default_writers_files_read_alike(text, read, study_cli, tmp_path):
    table, summary = table_and_summary(study_cli, tmp_path, text, **read)
    # The labels too: a column "Unnamed: 0" of both, or the index of both.
    assert ("Unnamed: 0" in summary.columns) != bool(read)
    pd.testing.assert_frame_equal(summary, table.astype(summary.dtypes), check_exact=True)


def test_a_frame_and_its_file_are_one_study(study_cli, tmp_path):
    # The frame itself, -0 and NaN replicates included, gives the file's numbers.
    table, _ = table_and_summary(study_cli, tmp_path, FRAME.to_csv(), index_col=0)
    summary = pvrank.study(FRAME, 200, seed=3).summary
    statistics = list(pvrank._core.summary_columns)
    pd.testing.assert_frame_equal(summary[statistics], table[statistics].astype(summary[statistics].dtypes),
                                  check_exact=True)
    assert summary["replicates"].tolist() == [200, 400, 200, 300]
    # -0 is the cell of 0: its numbers are those of a 0.
    zero = pvrank.study(FRAME.assign(noncentrality=FRAME["noncentrality"].abs()), 200, seed=3).summary
    pd.testing.assert_frame_equal(summary[statistics], zero[statistics], check_exact=True)


@pytest.mark.parametrize("value", ["TRUE", "True", "true", "False", " FALSE "])
def test_logicals_as_text(value):
    flag = int(value.strip().lower() == "true")
    given = pvrank.study([{**CELL, "independent": value}], 100).summary
    plain = pvrank.study([{**CELL, "independent": flag}], 100).summary
    assert given["independent"].tolist() == [value]
    pd.testing.assert_frame_equal(given.iloc[:, 6:], plain.iloc[:, 6:], check_exact=True)


BAD = [CELL, {**CELL, "alpha": -1}]


@pytest.mark.parametrize(
    "index, place",
    [
        (None, "design row 1"),
        (pd.Index([10, 20]), "design row 20"),
        (pd.Index(["a", "b c"]), "design row 'b c'"),
        (pd.Index([0.5, 1.5]), "design row '1.5'"),
        (pd.MultiIndex.from_tuples([("x", 1), ("y", 2)]), "design row 'y, 2'"),
    ],
)
def test_messages_name_the_row_by_its_index_label(index, place):
    frame = pd.DataFrame(BAD)
    if index is not None:
        frame.index = index
    with pytest.raises(ValueError) as raised:
        pvrank.study(frame, 10)
    assert str(raised.value) == place + ": column alpha: alpha must not be negative: '-1'"


@pytest.mark.parametrize(
    "frame, message",
    [
        # NaN stays refused in a parameter's column, as it was.
        (pd.DataFrame([CELL, {**CELL, "df": np.nan}]), "design row 1: column df: df is not a number: 'nan'"),
        # The header has no line in a frame.
        (pd.DataFrame([CELL]).drop(columns="df"), "design: missing column 'df' (a design names noncentrality, "
                                                  "testCount, refCount, alpha, independent and df)"),
    ],
)
def test_refusals_in_a_frame(frame, message):
    with pytest.raises(ValueError) as raised:
        pvrank.study(frame, 10)
    assert str(raised.value) == message


@pytest.mark.parametrize("missing", [np.nan, None, pd.NA])
def test_missing_replicates_take_the_calls(missing):
    frame = pd.DataFrame([{**CELL, "replicates": 300}, {**CELL, "refCount": 8, "replicates": missing}])
    assert pvrank.study(frame, 200).summary["replicates"].tolist() == [300, 200]
    with pytest.raises(ValueError, match="column replicates: empty, and no default number of replicates given"):
        pvrank.study(frame)
