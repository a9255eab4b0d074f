"""Odd values, memory and locale: the package agrees with pvrank-study, which
reads every value of a design strictly, and with the R package."""

import datetime
import json
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
from decimal import Decimal
from fractions import Fraction

import numpy as np
import pandas as pd
import pytest

import pvrank

CELL = dict(noncentrality=0, testCount=3, refCount=12, alpha=0.05, independent=1, df=1)
ARGS = dict(runs=20, noncentrality=0, test_count=3, ref_count=12, alpha=0.05, independent=1, df=1, seed=5)
SIMULATE_NAME = dict(noncentrality="noncentrality", testCount="test_count", refCount="ref_count", alpha="alpha",
                     independent="independent", df="df")

# (column, value, the CSV field pvrank-study is given for it, or None where
# the value means the same as the column's ordinary one).
ODD = [
    ("alpha", float("inf"), "inf"),
    ("noncentrality", float("-inf"), "-inf"),
    ("alpha", float("nan"), "nan"),
    ("alpha", np.float64("nan"), "nan"),
    ("alpha", Decimal("NaN"), "NaN"),
    ("alpha", Decimal("Infinity"), "Infinity"),
    ("df", Decimal("1E+400"), "1E+400"),
    ("noncentrality", Fraction(10**400), str(10**400)),
    ("testCount", 2.5, "2.5"),
    ("testCount", Decimal("2.5"), "2.5"),
    ("refCount", Fraction(25, 2), "12.5"),
    ("testCount", 2**31, "2147483648"),
    ("alpha", Decimal("0.05"), None),
    ("alpha", Fraction(1, 20), None),
    ("alpha", np.float32(0.25), None),
    ("refCount", 12.0, None),
    ("refCount", Decimal("1.2E+1"), None),
    ("independent", True, None),
    ("independent", np.bool_(False), None),
]


@pytest.mark.parametrize("column, value, field", ODD)
def test_odd_values_agree_with_pvrank_study(column, value, field, study_cli, tmp_path):
    if field is None:
        # Accepted, as the value it stands for.
        plain = float(value) if column == "alpha" else int(value)
        assert pvrank.study([{**CELL, column: value}], 50).summary.iloc[:, 6:].equals(
            pvrank.study([{**CELL, column: plain}], 50).summary.iloc[:, 6:])
        assert (pvrank.simulate(**{**ARGS, SIMULATE_NAME[column]: value}).tolist()
                == pvrank.simulate(**{**ARGS, SIMULATE_NAME[column]: plain}).tolist())
        return
    header = ",".join(CELL)
    row = ",".join(field if name == column else str(v) for name, v in CELL.items())
    (tmp_path / "design").write_text(f"{header}\n{row}\n")
    status, message = study_cli.frame_message("-r", "10", "design", cwd=tmp_path)
    assert status == 2
    with pytest.raises(ValueError) as raised:
        pvrank.study([{**CELL, column: value}], 10)
    assert str(raised.value) == message
    # simulate() says the same, without the design's line and column.
    with pytest.raises(ValueError) as raised:
        pvrank.simulate(**{**ARGS, SIMULATE_NAME[column]: value})
    assert str(raised.value) == message.split(": ", 2)[2]


@pytest.mark.parametrize(
    "value, kind",
    [("5", "str"), (None, "NoneType"), (datetime.date(2020, 1, 1), "date"), (np.datetime64("2020-01-01"), "datetime64"),
     (np.timedelta64(5, "D"), "timedelta64"), (1 + 2j, "complex"), (pd.NA, "NAType"), ([1], "list")],
)
def test_values_that_are_not_numbers_are_type_errors(value, kind):
    with pytest.raises(TypeError, match=f"^runs must be a number, not {kind}: "):
        pvrank.simulate(**{**ARGS, "runs": value})


def test_a_date_in_a_design_is_not_a_number(study_cli, tmp_path):
    (tmp_path / "design").write_text("noncentrality,testCount,refCount,alpha,independent,df\n0,2020-01-01,12,0.05,1,1\n")
    _, message = study_cli.frame_message("-r", "10", "design", cwd=tmp_path)
    with pytest.raises(ValueError) as raised:
        pvrank.study([{**CELL, "testCount": datetime.date(2020, 1, 1)}], 10)
    assert str(raised.value) == message


def test_any_text_in_labels_and_names(study_cli, tmp_path):
    # A byte smuggled in by surrogateescape is that byte; any other lone
    # surrogate is kept as its bytes. The record carries them as hex.
    design = [{**CELL, "label": "caf\udcff", "\ud800": "x"}]
    result = pvrank.study(design, 50)
    assert result.summary["label"].tolist() == ["caf\udcff"]
    assert result.provenance["cells"][0]["design"][6] == {"hex": "636166ff"}
    assert result.provenance["columns"][7] == {"hex": "eda080"}
    # In a number's column the byte is quoted as pvrank-study quotes it.
    (tmp_path / "design").write_bytes(b"noncentrality,testCount,refCount,alpha,independent,df\n0,3,12,\xff,1,1\n")
    _, message = study_cli.frame_message("-r", "10", "design", cwd=tmp_path)
    with pytest.raises(ValueError) as raised:
        pvrank.study([{**CELL, "alpha": "\udcff"}], 10)
    assert str(raised.value) == message


LIMITED = textwrap.dedent(
    """
    import resource, pvrank
    resource.setrlimit(resource.RLIMIT_AS, (3 << 30, 3 << 30))
    for call in ["pvrank.null_law(1, 2**31 - 2)", "pvrank.simulate(2**31 - 1, 0, 3, 12, 0.05, 1, 1, 1)",
                 "pvrank.simulate(1, 0, 1, 2**31 - 2, 0.05, 1, 1, 1)"]:
        try:
            eval(call)
            print("ran")
        except MemoryError as e:
            print(e)
    """
)


# ThreadSanitizer's runtime maps more address space than the limit leaves.
@pytest.mark.skipif("tsan" in os.environ.get("LD_PRELOAD", ""), reason="an address-space limit under ThreadSanitizer")
def test_arrays_beyond_the_memory_are_refused_before_allocating():
    # 3 GiB of address space is the limit the engine reads.
    lines = subprocess.run([sys.executable, "-c", LIMITED], capture_output=True, text=True, timeout=60,
                           check=True).stdout.splitlines()
    assert lines == [
        "the null law's 2147483646 + 1 probabilities need 16.0 GiB, more than this machine's 3.0 GiB of memory",
        "2147483647 ranks (runs) and 15 records (testCount + refCount) need 8.0 GiB, more than this machine's 3.0 GiB"
        " of memory",
        lines[2],
    ]
    assert lines[2].startswith("2147483647 records (testCount + refCount) need ")


COMMA = textwrap.dedent(
    """
    import json, locale, sys, pandas as pd, pvrank
    if sys.argv[1] == "comma":
        locale.setlocale(locale.LC_ALL, "de_DE.UTF-8")
        assert locale.localeconv()["decimal_point"] == ","
    design = [dict(noncentrality=2.5, testCount=1, refCount=20, alpha=0.05, independent=1, df=1.5, replicates=200)]
    result = pvrank.study(design, level=0.9)
    for cell in result.provenance["cells"]:
        del cell["cpu_seconds"]
    print(json.dumps([pvrank.simulate(20, 2.5, 1, 20, 0.05, 1, 1.5, 3).tolist(), result.summary.iloc[0, 6:].tolist(),
                      result.provenance["cells"]], default=lambda value: None if value is pd.NA else value.item()))
    """
)


def test_numbers_read_the_same_in_a_comma_decimal_locale(tmp_path):
    if shutil.which("localedef") is None:
        pytest.skip("no localedef (Debian's locales package)")
    made = subprocess.run(["localedef", "-i", "de_DE", "-f", "UTF-8", str(tmp_path / "de_DE.UTF-8")],
                          capture_output=True, timeout=120)
    if not (tmp_path / "de_DE.UTF-8").exists():
        pytest.skip(f"localedef could not make de_DE.UTF-8: {made.stderr!r}")
    outputs = []
    for kind in ("comma", "plain"):
        child = subprocess.run([sys.executable, "-c", COMMA, kind], capture_output=True, text=True, timeout=120,
                               env={**os.environ, "LOCPATH": str(tmp_path)})
        assert child.returncode == 0, child.stderr
        outputs.append(child.stdout)
    assert outputs[0] == outputs[1]
    ranks, summary, cells = json.loads(outputs[0])
    assert summary[0] == 200 and cells[0]["design"][:3] == ["2.5", "1", "20"]
