import io
import json
import os
import re
import signal
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pandas as pd
import pytest

import pvrank

# Null, formula and process cells, with a column of the user's own.
DESIGN_CSV = """\
label,noncentrality,testCount,refCount,alpha,independent,df
zero,0,3,12,0.05,1,1
signal,4.5,2,20,0.01,1,2.5
process,0,3,8,0.1,0,1
"""
CELL = dict(noncentrality=0, testCount=3, refCount=12, alpha=0.05, independent=1, df=1)
STATISTICS = list(pvrank._core.summary_columns)
# What printing a result shows first, after the design's columns.
KEY_STATISTICS = ["replicates", "mean_rank", "mean_rank_lo", "mean_rank_hi", "p_rank0", "p_rank0_lo", "p_rank0_hi"]


def run_cli(study_cli, tmp_path, csv, *options):
    """pvrank-study's table, histogram and record, read as their users read them."""
    (tmp_path / "design").write_text(csv)
    done = study_cli("-q", "-o", "out.csv", "--histogram", "hist.csv", *options, "design", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    table = pd.read_csv(tmp_path / "out.csv", float_precision="round_trip")
    histogram = pd.read_csv(tmp_path / "hist.csv")
    record = json.loads((tmp_path / "out.csv.json").read_text())
    return table, histogram, record


def comparable(record):
    """A record without what differs by front end or run (CPU seconds)."""
    record = {k: v for k, v in record.items() if k not in ("program", "command_line", "design")}
    record["cells"] = [{k: v for k, v in cell.items() if k != "cpu_seconds"} for cell in record["cells"]]
    return record


@pytest.mark.parametrize(
    "options, keywords",
    [
        (["-r", "300", "-s", "7"], dict(replicates=300, seed=7)),
        (["-r", "250", "--burn-in", "3", "-j", "2", "--level", "0.8"], dict(replicates=250.0, burn_in=3, jobs=2, level=0.8)),
    ],
)
def test_results_equal_pvrank_studys(options, keywords, study_cli, tmp_path):
    table, histogram, record = run_cli(study_cli, tmp_path, DESIGN_CSV, *options)
    frame = pd.read_csv(io.StringIO(DESIGN_CSV))
    for design in (frame, frame.to_dict("records")):
        result = pvrank.study(design, **keywords)
        summary = result.summary
        # Typed at full precision: int64 counts, float64 statistics, NaN for
        # none, texts as objects, flags as nullable booleans.
        dtypes = dict(integer="int64", count="int64", real="float64", text="object", flag="boolean")
        for name, kind, *_ in pvrank._core.summary_column_info:
            assert summary[name].dtype == dtypes[kind], name
        pd.testing.assert_frame_equal(summary, table.astype(summary.dtypes), check_exact=True)
        cells = histogram["cell"].to_numpy() - 1
        pd.testing.assert_frame_equal(
            result.histogram.reset_index(drop=True),
            pd.concat([frame.iloc[cells].reset_index(drop=True), histogram[["rank", "count"]]], axis=1))
        assert comparable(result.provenance) == comparable(record)
        assert result.provenance["program"] == "pvrank (Python package)"
        assert result.chunks == dict(total=sum(len(cell["chunks"]) for cell in record["cells"]), found=0,
                                     run=result.chunks["total"])
        with pd.option_context("display.max_columns", None):
            assert repr(result).startswith(repr(summary[list(frame.columns) + KEY_STATISTICS]) + "\n(and in .summary: ")


def test_design_comes_back_as_given():
    # Columns in any order and naming (snake_case, any case), a frame's own
    # index, values a CSV reader would change ("007" to 7): the design part
    # is the user's frame; its replicates column is the summary's own.
    frame = pd.DataFrame(
        {"df": [1, 1], "tag": ["007", "x,y"], "ALPHA": [0.05, 0.5], "independent": [True, False],
         "ref_count": [12.0, 4.0], "test_count": [3, 1], "NonCentrality": [0, 0], "Replicates": [200, 300]},
        index=pd.Index([10, 20], name="id"),
    )
    result = pvrank.study(frame, jobs=1)
    design = frame.drop(columns="Replicates")
    pd.testing.assert_frame_equal(result.summary[design.columns], design)
    assert list(result.summary.columns[len(design.columns):]) == STATISTICS
    assert result.summary["replicates"].tolist() == [200, 300]
    assert result.histogram.index.name == "id" and set(result.histogram.index) == {10, 20}
    assert result.histogram.groupby(level=0)["count"].sum().tolist() == [200, 300]
    assert result.provenance["columns"] == list(frame.columns)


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
        "noncentrality,test_count,testCount,refCount,alpha,independent,df\n0,3,3,12,0.05,1,1\n",
    ],
)
def test_design_refusals_are_pvrank_studys(csv, study_cli, tmp_path):
    (tmp_path / "design").write_text(csv)
    status, message = study_cli.frame_message("-r", "10", "design", cwd=tmp_path)
    assert status == 2
    header, *rows = [line.split(",") for line in csv.splitlines()]
    with pytest.raises(ValueError) as raised:
        pvrank.study(pd.DataFrame(rows, columns=header), 10)
    assert str(raised.value) == message


@pytest.mark.parametrize(
    "design, keywords, error, message",
    [
        ([{**CELL, "alpha": "yes"}], {}, ValueError, "design row 0: column alpha: alpha is not a number: 'yes'"),
        ([CELL, {**CELL, "df": None}], {}, ValueError, "design row 1: column df: df is not a number: 'nan'"),
        ([CELL], dict(replicates=0), ValueError, "replicates must lie between 1 and 1e15: '0'"),
        ([CELL], dict(replicates=2.5), ValueError, "replicates must be a whole number: '2.5'"),
        ([CELL], dict(replicates=None), ValueError, "replicates is required (or a replicates column in the design)"),
        ([CELL], dict(burn_in=-1), ValueError, "burn-in must lie between 0 and 1e9: '-1'"),
        ([CELL], dict(jobs=0), ValueError, "jobs must lie between 1 and 4096: '0'"),
        ([CELL], dict(jobs=5000), ValueError, "jobs must lie between 1 and 4096: '5000'"),
        ([CELL], dict(seed=2**31), ValueError, "seed is outside the signed 32-bit range: '2147483648'"),
        ([CELL], dict(level=1), ValueError, "level must lie strictly between 0 and 1: '1'"),
        ([CELL], dict(level=float("nan")), ValueError, "level must lie strictly between 0 and 1: 'nan'"),
        ([CELL], dict(shard=(1, 2)), ValueError, "shard needs checkpoint to keep its chunks"),
        ([CELL], dict(require_complete=True), ValueError,
         "require_complete needs checkpoint, where the shards keep their chunks"),
        ([CELL], dict(checkpoint="c", shard=(3, 2)), ValueError, "shard's I must lie between 1 and 2: '3'"),
        ([CELL], dict(checkpoint="c", shard=(1, 0)), ValueError, "shard's N must lie between 1 and 1e9: '0'"),
        ([CELL], dict(checkpoint="c", shard=(1, 2), require_complete=True), ValueError,
         "require_complete is for the summary run, without shard"),
        ([{**CELL, "count": 2}], {}, ValueError, "design column 'count' is a column of the histogram; rename it"),
        ([CELL], dict(seed="1"), TypeError, "seed must be a number, not str: '1'"),
        ([CELL], dict(progress="yes"), TypeError, "progress must be True, False or None, not str"),
        ("design.csv", {}, TypeError, "design must be a pandas DataFrame or a list of dicts, not str"),
    ],
)
def test_refusals(design, keywords, error, message, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(error) as raised:
        pvrank.study(design, **{"replicates": 10, **keywords})
    assert str(raised.value) == message
    assert not (tmp_path / "c").exists()


def test_null_cells_match_the_exact_law():
    summary = pvrank.study([CELL], 4000, seed=3).summary
    law = pvrank.null_law(3, 12)
    assert summary["exact_mean_rank"][0] == pytest.approx(sum(j * p for j, p in enumerate(law)))
    assert summary["mean_rank_lo"][0] < summary["exact_mean_rank"][0] < summary["mean_rank_hi"][0]
    # No exact law on a process cell: NaN, not a number.
    assert np.isnan(pvrank.study([{**CELL, "independent": 0}], 400).summary["exact_mean_rank"][0])


# A design that takes seconds with one thread, in many chunks.
SLOW = [dict(CELL, refCount=40000 + k, alpha=0.5) for k in range(12)]
SLOW_CSV = "noncentrality,testCount,refCount,alpha,independent,df\n" + "".join(
    f"0,3,{40000 + k},0.5,1,1\n" for k in range(12))

CHILD = textwrap.dedent(
    """
    import signal, sys, pvrank
    signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        pvrank.study(%r, 3200, seed=4, jobs=1, checkpoint=sys.argv[1])
        print("finished")
    except KeyboardInterrupt:
        print("interrupted")
    """ % SLOW
)


def chunk_files(checkpoint):
    """The chunk files of a checkpoint: <16 hex digits>-<k>[-<r>].json."""
    return [p for p in checkpoint.glob("*.json") if re.fullmatch(r"[0-9a-f]{16}-[0-9]+(-[0-9]+)?\.json", p.name)]


def test_an_interrupted_study_goes_on_from_its_checkpoint(study_cli, tmp_path):
    checkpoint = tmp_path / "ckpt"
    child = subprocess.Popen([sys.executable, "-c", CHILD, str(checkpoint)], stdout=subprocess.PIPE, text=True)
    try:
        # Ready once its first chunk is kept.
        deadline = time.monotonic() + 60
        while not chunk_files(checkpoint):
            assert time.monotonic() < deadline and child.poll() is None
            time.sleep(0.02)
        child.send_signal(signal.SIGINT)
        assert child.communicate(timeout=30)[0] == "interrupted\n"
    finally:
        child.kill()
        child.wait()
    kept = len(chunk_files(checkpoint))
    result = pvrank.study(SLOW, 3200, seed=4, checkpoint=checkpoint)
    assert 0 < result.chunks["found"] == kept < result.chunks["total"]
    assert result.chunks["run"] == result.chunks["total"] - kept
    table, _, _ = run_cli(study_cli, tmp_path, SLOW_CSV, "-r", "3200", "-s", "4")
    pd.testing.assert_frame_equal(result.summary, table.astype(result.summary.dtypes), check_exact=True)


def test_shards_from_python_summed_by_pvrank_study(study_cli, tmp_path):
    frame = pd.read_csv(io.StringIO(DESIGN_CSV))
    checkpoint = tmp_path / "ckpt"
    for i in (1, 3):
        shard = pvrank.study(frame, 3200, seed=9, checkpoint=checkpoint, shard=(i, 3))
        assert shard.summary is None and shard.histogram is None and shard.provenance is None
        assert shard.chunks["run"] > 0 and f"shard {i} of 3" in repr(shard)
    # A lost shard is named, not made good.
    with pytest.raises(RuntimeError, match=r"are missing from .*their shards \(of 3\): 2; .*require_complete=True"):
        pvrank.study(frame, 3200, seed=9, checkpoint=checkpoint, require_complete=True)
    pvrank.study(frame, 3200, seed=9, checkpoint=checkpoint, shard=(2, 3))
    (tmp_path / "design").write_text(DESIGN_CSV)
    summed = study_cli("-q", "-r", "3200", "-s", "9", "--checkpoint", "ckpt", "--require-complete", "-o", "summed.csv",
                       "design", cwd=tmp_path)
    assert summed.returncode == 0, summed.stderr
    single = study_cli("-q", "-r", "3200", "-s", "9", "-o", "single.csv", "design", cwd=tmp_path)
    assert single.returncode == 0, single.stderr
    assert (tmp_path / "summed.csv").read_bytes() == (tmp_path / "single.csv").read_bytes()
    result = pvrank.study(frame, 3200, seed=9, checkpoint=checkpoint, require_complete=True)
    assert result.chunks["run"] == 0
    single_table = pd.read_csv(tmp_path / "single.csv", float_precision="round_trip")
    pd.testing.assert_frame_equal(result.summary, single_table.astype(result.summary.dtypes), check_exact=True)


def test_studies_of_other_seeds_keep_their_own_chunks(tmp_path):
    pvrank.study([CELL], 200, seed=1, checkpoint=tmp_path)
    assert pvrank.study([CELL], 200, seed=2, checkpoint=tmp_path).chunks == dict(total=1, found=0, run=1)
    assert pvrank.study([CELL], 200, seed=1, checkpoint=tmp_path).chunks == dict(total=1, found=1, run=0)
    # An older pvrank-study's checkpoint is another study's.
    (tmp_path / "cell-1-chunk-1.json").write_text("{}")
    with pytest.raises(ValueError, match="another study"):
        pvrank.study([CELL], 200, seed=1, checkpoint=tmp_path)


def test_progress_bar_when_asked(capfd):
    pvrank.study(SLOW[:2], 400, jobs=1, progress=True)
    assert "pvrank study" in capfd.readouterr().err
    pvrank.study(SLOW[:2], 400, jobs=1)  # not interactive: no bar
    pvrank.study(SLOW[:2], 400, jobs=1, progress=False)
    assert capfd.readouterr().err == ""


def test_namespace_is_all_and_nothing_else():
    assert sorted(name for name in dir(pvrank) if not name.startswith("_")) == sorted(
        name for name in pvrank.__all__ if not name.startswith("_"))


def test_a_target_study_equals_pvrank_studys(study_cli, tmp_path):
    table, _, _ = run_cli(study_cli, tmp_path, DESIGN_CSV, "-r", "500", "--target", "mean_rank=0.1",
                          "--target", "p_rank0=0.01", "--max-replicates", "60000")
    frame = pd.read_csv(io.StringIO(DESIGN_CSV))
    for target in ({"mean_rank": 0.1, "p_rank0": 0.01}, ["mean_rank=0.1", "p_rank0=0.01"]):
        result = pvrank.study(frame, 500, target=target, max_replicates=60000, jobs=3)
        pd.testing.assert_frame_equal(result.summary, table.astype(result.summary.dtypes), check_exact=True)
        assert result.summary["target_met"].dtype == "boolean"
    with pytest.raises(ValueError, match="target needs STAT=HALFWIDTH"):
        pvrank.study(frame, 500, target="mean=0.1")
    with pytest.raises(ValueError, match="max_replicates is for a study with target"):
        pvrank.study(frame, 500, max_replicates=1000)


def test_threads_share_a_checkpoint(tmp_path):
    # Studies on threads of one process write the same chunks into one
    # directory at once: each file whole, none lost, the same table.
    design = [dict(CELL, refCount=r) for r in (12, 20, 30)]
    for trial in range(5):
        checkpoint = tmp_path / str(trial)
        results, errors = [], []

        def run():
            try:
                results.append(pvrank.study(design, 20000, jobs=1, checkpoint=checkpoint).summary)
            except Exception as error:  # reported below
                errors.append(error)

        threads = [threading.Thread(target=run) for _ in range(3)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        assert errors == []
        for summary in results[1:]:
            pd.testing.assert_frame_equal(summary, results[0], check_exact=True)
        assert sorted(p.name for p in checkpoint.iterdir() if p.name.startswith(".")) == []
