import io

import pandas as pd
import pytest

import pvrank

# Null, formula and process cells, with a column of the user's own.
DESIGN_CSV = """\
label,noncentrality,testCount,refCount,alpha,independent,df
null,0,3,12,0.05,1,1
signal,4.5,2,20,0.01,1,2.5
process,0,3,8,0.1,0,1
"""


def cli_table(study_cli, tmp_path, csv, *options):
    (tmp_path / "design").write_text(csv)
    done = study_cli("-q", *options, "design", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    return pd.read_csv(io.StringIO(done.stdout))


@pytest.mark.parametrize(
    "options, keywords",
    [
        (["-r", "300", "-s", "7"], dict(replicates=300, seed=7)),
        (["-r", "250", "--burn-in", "3", "-j", "2"], dict(replicates=250.0, burn_in=3, jobs=2)),
    ],
)
def test_table_equals_pvrank_study(options, keywords, study_cli, tmp_path):
    expected = cli_table(study_cli, tmp_path, DESIGN_CSV, *options)
    frame = pd.read_csv(io.StringIO(DESIGN_CSV))
    pd.testing.assert_frame_equal(pvrank.study(frame, **keywords), expected)
    records = frame.to_dict("records")
    pd.testing.assert_frame_equal(pvrank.study(records, **keywords), expected)


def test_design_comes_back_as_given():
    # Columns in any order, a frame's own index, values a CSV reader would
    # change ("007" to 7): the design part is the user's frame.
    frame = pd.DataFrame(
        {"df": [1, 1], "tag": ["007", "x,y"], "alpha": [0.05, 0.5], "independent": [True, False],
         "refCount": [12.0, 4.0], "testCount": [3, 1], "noncentrality": [0, 0]},
        index=[10, 20],
    )
    table = pvrank.study(frame, 200, jobs=1)
    pd.testing.assert_frame_equal(table[frame.columns], frame.reset_index(drop=True))
    assert list(table.columns[len(frame.columns):]) == list(pvrank._core.summary_columns)
    assert table["replicates"].tolist() == [200, 200]


# Designs that pvrank-study refuses give its message.
@pytest.mark.parametrize(
    "csv",
    [
        "noncentrality,testCount,refCount,alpha,independent\n0,3,12,0.05,1\n",
        "noncentrality,testCount,refCount,alpha,independent,df\n",
        "noncentrality,testCount,refCount,alpha,independent,df\n0,3,12,0.05,1,1\n0,3,12,-0.5,1,1\n",
        "noncentrality,testCount,refCount,alpha,independent,df\n0,3,2.5,0.05,1,1\n",
        "noncentrality,testCount,refCount,alpha,independent,df\n3,3,12,0.05,1,0.01\n",
        "noncentrality,testCount,refCount,alpha,independent,df,mean_rank\n0,3,12,0.05,1,1,2\n",
        "noncentrality,testCount,refCount,alpha,independent,df,df\n0,3,12,0.05,1,1,1\n",
    ],
)
def test_design_refusals_are_pvrank_studys(csv, study_cli, tmp_path):
    (tmp_path / "design").write_text(csv)
    status, message = study_cli.message("-r", "10", "design", cwd=tmp_path)
    assert status == 2
    header, *rows = [line.split(",") for line in csv.splitlines()]
    with pytest.raises(ValueError) as raised:
        pvrank.study(pd.DataFrame(rows, columns=header), 10)
    assert str(raised.value) == message


CELL = dict(noncentrality=0, testCount=3, refCount=12, alpha=0.05, independent=1, df=1)


@pytest.mark.parametrize(
    "design, keywords, error, message",
    [
        ([{**CELL, "alpha": "yes"}], {}, ValueError, "design:2: column alpha: alpha is not a number: 'yes'"),
        ([CELL, {**CELL, "df": None}], {}, ValueError, "design:3: column df: df is not a number: 'nan'"),
        ([CELL], dict(replicates=0), ValueError, "replicates must lie between 1 and 1e15: '0'"),
        ([CELL], dict(replicates=2.5), ValueError, "replicates must be a whole number: '2.5'"),
        ([CELL], dict(burn_in=-1), ValueError, "burn-in must lie between 0 and 1e9: '-1'"),
        ([CELL], dict(jobs=0), ValueError, "jobs must lie between 1 and 4096: '0'"),
        ([CELL], dict(jobs=5000), ValueError, "jobs must lie between 1 and 4096: '5000'"),
        ([CELL], dict(seed=2**31), ValueError, "seed is outside the signed 32-bit range: '2147483648'"),
        ([CELL], dict(seed="1"), TypeError, "seed must be a number, not str: '1'"),
        ("design.csv", {}, TypeError, "design must be a pandas DataFrame or a list of dicts, not str"),
    ],
)
def test_refusals(design, keywords, error, message):
    with pytest.raises(error) as raised:
        pvrank.study(design, **{"replicates": 10, **keywords})
    assert str(raised.value) == message


def test_null_cells_match_the_exact_law():
    table = pvrank.study([CELL], 4000, seed=3)
    law = pvrank.null_law(3, 12)
    assert table["exact_mean_rank"][0] == pytest.approx(sum(j * p for j, p in enumerate(law)))
    assert table["mean_rank_lo"][0] < table["exact_mean_rank"][0] < table["mean_rank_hi"][0]
