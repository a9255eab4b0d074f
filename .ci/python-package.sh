# shellcheck shell=bash
# Sourced by the Python package's checks (60, 62), after packages.sh.
#
# The Debian packages that build the package from its source distribution
# and test it:
# packages: g++ libboost-math-dev nlohmann-json3-dev python3-dev python3-venv python3-pip
# packages: python3-pybind11 pybind11-dev python3-build python3-numpy python3-pandas python3-pytest
# packages: python3-pytest-timeout
# python_venv DIR: a venv made by Debian's interpreter, whatever PATH says,
# that sees Debian's pybind11, numpy and pandas (pip then downloads nothing).
# python_sdist DIR: builds python/'s source distribution into DIR, offline,
# unpacks it there beside the tarball, and prints the tarball's path; fails
# unless it holds the engine's sources as files.

python_venv() {
  /usr/bin/python3 -m venv --system-site-packages "$1"
}

python_sdist() {
  local dir=$1 tarball
  # setuptools lists the distribution's files in python/src/*.egg-info: start afresh.
  rm -rf python/build python/src/*.egg-info
  /usr/bin/python3 -m build --sdist --no-isolation -o "$dir" python >"$dir/sdist.log" 2>&1 ||
    { cat "$dir/sdist.log" >&2; echo "FAIL: python3 -m build --sdist python" >&2; return 1; }
  tarball=$(ls "$dir"/pvrank-*.tar.gz)
  tar -xzf "$tarball" -C "$dir"
  local unpacked=${tarball%.tar.gz} file
  for file in engine/engine.build engine/engine-build.sh engine/sim/simulation.h tests/conftest.py; do
    if [ ! -f "$unpacked/$file" ] || [ -L "$unpacked/$file" ]; then
      echo "FAIL: the source distribution lacks $file" >&2
      return 1
    fi
  done
  echo "$tarball"
}
