#!/usr/bin/env bash
# The Python package as the README installs it: Debian's pybind11, numpy and
# pandas, a venv that sees them, pip with no download. The build must be free
# of compiler warnings; the tests compare with the programs that .ci/run built
# (build/pvrank, build/pvrank-study); the README example must draw its plot.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD

need=()
for pkg in g++ libboost-math-dev python3-dev python3-venv python3-pip python3-pybind11 pybind11-dev \
  python3-numpy python3-pandas python3-pytest python3-matplotlib; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || need+=("$pkg")
done
if [ ${#need[@]} -gt 0 ]; then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi
fail() { echo "FAIL: $*" >&2; exit 1; }
for program in pvrank pvrank-study; do
  [ -x "build/$program" ] || fail "build/$program not built"
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Debian's interpreter, whatever PATH says.
/usr/bin/python3 -m venv --system-site-packages "$work/venv"
python=$work/venv/bin/python

echo "-- build and install, offline"
# pip builds in place: start clean so that every file is compiled (and its warnings seen).
rm -rf python/build python/src/*.egg-info
PVRANK_BUILD_JOBS=$(nproc) "$python" -m pip install -v --no-index --no-build-isolation ./python >"$work/build.log" 2>&1 ||
  { cat "$work/build.log"; fail "pip install ./python"; }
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

# The package's metadata carries the project's licence.
"$python" - <<'PY' || fail "the package's metadata lacks the MIT licence"
import importlib.metadata as m, pathlib
meta = m.metadata("pvrank")
assert meta["License"] == "MIT", meta["License"]
files = [f for f in m.files("pvrank") if f.name == "LICENSE"]
assert files and "MIT License" in pathlib.Path(files[0].locate()).read_text(), files
PY
# The README makes its venv with Debian's interpreter, which sees Debian's pybind11.
grep -q '&& /usr/bin/python3 -m venv --system-site-packages ' README.md || fail "the README's venv is not made by /usr/bin/python3"

echo "-- tests"
(cd "$work" && PVRANK=$root/build/pvrank PVRANK_STUDY=$root/build/pvrank-study \
  "$python" -m pytest -q -p no:cacheprovider "$root/python/tests")

echo "-- README example"
awk '/^## / {on = /^## Python package/} on && $0 == "```python" {b = 1; next} b && /^```/ {b = 0} b && on' README.md \
  >"$work/example.py"
[ "$(wc -l <"$work/example.py")" -ge 3 ] || fail "no Python example in the README's Python section"
(cd "$work" && MPLBACKEND=Agg "$python" example.py)
[ "$(head -c 8 "$work/ranks.png" | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a ] || fail "README example drew no PNG"
echo "python package checks passed"
