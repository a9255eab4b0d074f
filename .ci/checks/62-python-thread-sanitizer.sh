#!/usr/bin/env bash
# ThreadSanitizer on the Python package: the extension built with
# g++ -fsanitize=thread from the source distribution (so that python/build
# keeps no sanitized objects), and every one of the distribution's tests run
# by Debian's Python with the TSan runtime preloaded, the children it starts
# included. The interpreter is not instrumented, but its lock is a pthread
# lock, which TSan follows: a report names the engine's or the binding's own
# accesses. The programs the tests compare with are those .ci/run built (build/).
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
. .ci/bounded.sh
. .ci/packages.sh
. .ci/python-package.sh

install_named_packages .ci/python-package.sh
fail() { echo "FAIL: $*" >&2; exit 1; }
for program in pvrank pvrank-study; do
  [ -x "build/$program" ] || fail "build/$program not built"
done
runtime=$(g++ -print-file-name=libtsan.so)
[ -f "$runtime" ] || fail "no ThreadSanitizer runtime for g++ ($runtime)"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python_venv "$work/venv"
python=$work/venv/bin/python

echo "-- build under ThreadSanitizer"
mkdir "$work/dist"
sdist=$(python_sdist "$work/dist")
CC=gcc CXX=g++ CFLAGS="-fsanitize=thread -fno-omit-frame-pointer" LDFLAGS=-fsanitize=thread \
  PVRANK_BUILD_JOBS=$(nproc) bounded 1800 env -C "$work/dist" "$python" -m pip install -v --no-index --no-build-isolation \
  --no-cache-dir "$sdist" >"$work/build.log" 2>&1 || { cat "$work/build.log"; fail "pip install of the sanitized extension"; }
extension=$(find "$work/venv" -name '_core*.so')
[ -n "$extension" ] && [ "$(ldd "$extension" | grep -c libtsan)" -gt 0 ] ||
  fail "the extension ${extension:-_core} is not built with ThreadSanitizer"
[ "$(LD_PRELOAD=$runtime TSAN_OPTIONS=verbosity=1 "$python" -c 'import pvrank' 2>&1 | grep -c 'ThreadSanitizer')" -gt 0 ] ||
  fail "ThreadSanitizer does not run in the interpreter"

echo "-- tests under ThreadSanitizer"
mkdir "$work/reports" "$work/run"
status=0
PVRANK=$root/build/pvrank PVRANK_STUDY=$root/build/pvrank-study LD_PRELOAD=$runtime \
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 log_path=$work/reports/tsan" \
  bounded 1800 env -C "$work/run" "$python" -m pytest -q -p no:cacheprovider -W error::pytest.PytestConfigWarning \
  "${sdist%.tar.gz}/tests" || status=$?
if [ -n "$(ls "$work/reports")" ]; then
  for report in "$work"/reports/*; do echo "== $(basename "$report")"; head -80 "$report"; done >&2
  fail "ThreadSanitizer reported faults"
fi
[ "$status" = 0 ] || fail "the Python tests under ThreadSanitizer (status $status)"
echo "python thread sanitizer checks passed"
