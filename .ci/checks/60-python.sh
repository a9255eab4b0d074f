#!/usr/bin/env bash
# The Python package as a package index would carry it: the source
# distribution of python/, built offline with Debian's build, setuptools and
# pybind11, holds the engine's sources; a wheel built from it alone, away from
# the checkout (what pip does to install it), compiles with the engine's flags
# and vector kernels and no compiler warning; installed into a venv, it passes
# the distribution's own tests against the programs that .ci/run built
# (build/pvrank, build/pvrank-study), and pytest is quiet with or without
# pytest-timeout. The README example, the tutorial in docs/ (its comparison
# plot checked by what it draws) and the dask.distributed recipe of
# docs/scaling.md run with it as written.
# packages: python3-matplotlib python3-tqdm python3-distributed locales
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
. .ci/bounded.sh
. .ci/packages.sh
. .ci/python-package.sh
. .ci/blocks.sh
. .ci/shards.sh

install_named_packages .ci/python-package.sh ".ci/checks/${0##*/}"
fail() { echo "FAIL: $*" >&2; exit 1; }
for program in pvrank pvrank-study; do
  [ -x "build/$program" ] || fail "build/$program not built"
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python_venv "$work/venv"
python=$work/venv/bin/python

echo "-- source distribution, and a wheel from it alone, offline"
mkdir "$work/dist"
sdist=$(bounded 900 bash -c '. .ci/python-package.sh && python_sdist "$1"' sdist "$work/dist")
# Built afresh (not taken from pip's cache) in a directory with no checkout beside it.
PVRANK_BUILD_JOBS=$(nproc) bounded 1800 env -C "$work/dist" "$python" -m pip wheel -v --no-index --no-build-isolation \
  --no-deps --no-cache-dir -w "$work/dist" "$sdist" >"$work/build.log" 2>&1 ||
  { cat "$work/build.log"; fail "pip wheel of the source distribution"; }
if grep -E ': (warning|error):' "$work/build.log"; then fail "the extension builds with warnings"; fi
grep -q -- '-ffp-contract=off' "$work/build.log" || fail "the engine was not compiled with -ffp-contract=off"
# The vector kernels, with their own instruction sets, as src/engine.build has them on x86-64.
if [ "$(dpkg --print-architecture)" = amd64 ]; then
  grep -q -- 'fill_avx512\.cpp .*-mavx512f -mavx512bw' "$work/build.log" || fail "the AVX-512 kernels were not compiled as such"
  grep -q -- '-DPVRANK_X86_KERNELS=1' "$work/build.log" || fail "the engine was compiled without its x86 kernels"
elif [ "$(dpkg --print-architecture)" = arm64 ]; then
  grep -q -- 'fill_sve\.cpp .*-msve-vector-bits=256' "$work/build.log" || fail "the SVE kernels were not compiled as such"
  grep -q -- '-DPVRANK_ARM_KERNELS=1' "$work/build.log" || fail "the engine was compiled without its ARM kernels"
fi
bounded 600 env -C "$work" "$python" -m pip install -q --no-index --no-deps "$work"/dist/pvrank-*.whl || fail "pip install of the wheel"

# The package's metadata carries the project's licence.
env -C "$work" "$python" - <<'PY' || fail "the package's metadata lacks the MIT licence"
import importlib.metadata as m, pathlib
meta = m.metadata("pvrank")
assert meta["License"] == "MIT", meta["License"]
files = [f for f in m.files("pvrank") if f.name == "LICENSE"]
assert files and "MIT License" in pathlib.Path(files[0].locate()).read_text(), files
PY
# The README makes its venv with Debian's interpreter, which sees Debian's pybind11.
doc_block docs/install.md python-install | grep -q '&& /usr/bin/python3 -m venv --system-site-packages ' ||
  fail "docs/install.md's venv is not made by /usr/bin/python3"

echo "-- the distribution's tests, against the installed wheel"
tests=${sdist%.tar.gz}/tests
[ "$(env -C "$work" "$python" -c 'import pvrank; print(pvrank.__file__)')" = \
  "$(echo "$work"/venv/lib/python3*/site-packages/pvrank/__init__.py)" ] || fail "the tests would not import the installed wheel"
# Each test has the time limit of pyproject.toml; pytest only warns of it
# without the timeout plugin, so that warning is an error here, and without
# the plugin it must not come.
PVRANK=$root/build/pvrank PVRANK_STUDY=$root/build/pvrank-study bounded 1800 env -C "$work" \
  "$python" -m pytest -q -p no:cacheprovider -W error::pytest.PytestConfigWarning "$tests"
bounded 600 env -C "$work" "$python" -m pytest -q --collect-only -p no:cacheprovider -p no:timeout \
  -W error::pytest.PytestConfigWarning "$tests" >"$work/collect.log" 2>&1 ||
  { cat "$work/collect.log"; fail "pytest warns of its configuration without pytest-timeout"; }

echo "-- README example"
doc_block README.md python-example >"$work/example.py" || fail "no Python example in the README"
MPLBACKEND=Agg bounded 600 env -C "$work" "$python" example.py
[ "$(head -c 8 "$work/references.png" | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a ] || fail "README example drew no PNG"
# A PNG of the size asked for: signature, IHDR width and height, and more than a blank.
png_size() {
  [ "$(head -c 8 "$1" | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a ] || fail "$1 is not a PNG"
  [ "$(stat -c %s "$1")" -gt 5000 ] || fail "$1 is too small to hold a plot"
  od -An -tu1 -j16 -N8 "$1" | awk '{ printf "%dx%d\n", $1 * 16777216 + $2 * 65536 + $3 * 256 + $4, $5 * 16777216 + $6 * 65536 + $7 * 256 + $8 }'
}

echo "-- the tutorial, docs/python-tutorial.md"
mkdir "$work/tutorial"
awk '$0 == "```python" {b = 1; next} b && /^```/ {b = 0} b' docs/python-tutorial.md >"$work/tutorial/tutorial.py"
# The comparison of the two kinds of reference, checked by what it drew: a
# panel per noncentrality, in each a line per kind through the summary's
# P(rank = 0) and its interval at every refCount.
cat >>"$work/tutorial/tutorial.py" <<'PY'
s = result.summary
assert [ax.get_title() for ax in axes] == [f"noncentrality = {v}" for v in sorted(s["noncentrality"].unique())]
for ax in axes:
    panel = s[s["noncentrality"] == int(ax.get_title().split(" = ")[1])]
    assert sorted(c.get_label() for c in ax.containers) == ["independent = False", "independent = True"]
    for container in ax.containers:
        rows = panel[panel["independent"] == (container.get_label() == "independent = True")].sort_values("ref_count")
        x, y = container.lines[0].get_data()
        assert list(x) == list(rows["ref_count"]) and list(y) == list(rows["p_rank0"]), container.get_label()
        ends = [list(segment[:, 1]) for segment in container.lines[2][0].get_segments()]
        assert ends == rows[["p_rank0_lo", "p_rank0_hi"]].to_numpy().tolist(), container.get_label()
print("the comparison plot draws the summary")
PY
bounded 600 env -C "$work/tutorial" "$python" tutorial.py >"$work/tutorial/tutorial.out" || fail "the tutorial does not run"
grep -qx "the comparison plot draws the summary" "$work/tutorial/tutorial.out" || fail "the tutorial's comparison plot"
for png in study-mean-rank.png study-cell.png; do
  [ "$(png_size "$work/tutorial/$png")" = 640x480 ] || fail "the tutorial's $png is not a 640x480 PNG"
done

echo "-- scale-out over dask.distributed, docs/scaling.md"
mkdir "$work/dask"
cat >"$work/dask/design.csv" <<'CSV'
label,noncentrality,testCount,refCount,alpha,independent,df
zero,0,3,12,0.05,1,1
signal,4,1,20,0.05,1,1
process,0,1,10,0.05,0,1
formula,2.5,2,30,0.01,1,2.5
CSV
doc_block docs/scaling.md python-dask >"$work/dask/recipe.py"
grep -q 'shard=(i, n)' "$work/dask/recipe.py" || fail "no dask recipe in docs/scaling.md"
(cd "$work/dask" && timeout 600 "$python" recipe.py >recipe.out 2>recipe.err) || { cat "$work/dask/recipe.err"; fail "the dask recipe"; }
# The chunks of the shards, summed by the command line, are a single run's table.
shards_equal_single "$work/dask" "dask" -r 3200 -s 7
(cd "$work/dask" && "$python" - <<'PY') || fail "the package's summary over the dask shards differs from a single run's"
import os, pandas as pd, pvrank
design = pd.read_csv("design.csv")
result = pvrank.study(design, 3200, seed=7, checkpoint=os.path.abspath("ckpt"), require_complete=True)
assert result.chunks["run"] == 0, result.chunks
single = pd.read_csv("single.csv", float_precision="round_trip")
pd.testing.assert_frame_equal(result.summary, single.astype(result.summary.dtypes), check_exact=True)
PY
# With a target: the recipe's options replaced by the target block's.
mkdir "$work/dask-target"
cp "$work/dask/design.csv" "$work/dask-target/"
doc_block docs/scaling.md python-dask-target >"$work/dask/target.py"
"$python" - "$work/dask/recipe.py" "$work/dask/target.py" >"$work/dask-target/recipe.py" <<'PY'
import re, sys
recipe, target = (open(name).read() for name in sys.argv[1:])
spliced, count = re.subn(r"^    options = dict\(.*\)\n", lambda _: target, recipe, flags=re.M)
assert count == 1, "the dask recipe has no options line for the target block to replace"
print(spliced, end="")
PY
(cd "$work/dask-target" && timeout 600 "$python" recipe.py >recipe.out 2>recipe.err) ||
  { cat "$work/dask-target/recipe.err"; fail "the dask recipe with a target"; }
shards_equal_single "$work/dask-target" "dask target" -r 3200 -s 7 --target mean_rank=0.05 --target p_rank0=0.01 \
  --max-replicates 1e6
echo "python package checks passed"
