#!/usr/bin/env bash
# The R package, as its users get it: R CMD build and R CMD check of the
# tarball (no ERROR or WARNING, no NOTE but the installed size), R CMD
# INSTALL r from the repository (no compiler warning; the vector kernels
# built), the README's testthat command against the built pvrank and
# pvrank-study, and the README's R example.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD

need=()
for pkg in r-base-core r-base-dev r-cran-rcpp r-cran-testthat libboost-math-dev; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || need+=("$pkg")
done
if [ ${#need[@]} -gt 0 ]; then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# The executables the tests compare with (.ci/run has built them).
cmake --build build -j"$(nproc)" --target pvrank pvrank-study >/dev/null
export PVRANK=$root/build/pvrank PVRANK_STUDY=$root/build/pvrank-study
export MAKEFLAGS=-j"$(nproc)"
# R CMD check looks packages up in the configured repositories; an empty
# local one keeps it off the network.
mkdir -p "$work/repo/src/contrib" && : >"$work/repo/src/contrib/PACKAGES"
echo "options(repos = c(offline = 'file://$work/repo'))" >"$work/Rprofile"

echo "-- R CMD build and R CMD check"
(cd "$work" && R CMD build "$root/r" >build.log 2>&1) || { cat "$work/build.log" >&2; fail "R CMD build r"; }
tarball=$(ls "$work"/pvrank_*.tar.gz)
status=0
(cd "$work" && R_PROFILE="$work/Rprofile" R CMD check --no-manual "$tarball" >check.log 2>&1) || status=$?
if [ "$status" != 0 ] || ! grep -q '^Status: \(OK\|[0-9]* NOTEs\?\)$' "$work/check.log"; then
  cat "$work/check.log" >&2
  for log in "$work"/pvrank.Rcheck/00install.out "$work"/pvrank.Rcheck/tests/testthat.Rout.fail; do
    [ -f "$log" ] && tail -40 "$log" >&2
  done
  fail "R CMD check (status $status)"
fi
grep -E '^\* checking .*(NOTE|WARNING)$' -A3 "$work/check.log" || true
grep '^Status' "$work/check.log"
# A large compiled engine is expected; any other note is not.
if grep -E '^\* checking .*NOTE$' "$work/check.log" | grep -v '^\* checking installed package size \.\.\. NOTE$'; then
  fail "R CMD check notes more than the installed size"
fi

echo "-- R CMD INSTALL r"
mkdir "$work/lib"
R CMD INSTALL --clean -l "$work/lib" r >"$work/install.log" 2>&1 || { cat "$work/install.log" >&2; fail "R CMD INSTALL r"; }
if grep -E ': (warning|error):' "$work/install.log"; then fail "the package builds with warnings"; fi
if [ "$(dpkg --print-architecture)" = amd64 ]; then
  grep -q -- '-mavx512f -mavx512bw -c engine/random/fill_avx512\.cpp' "$work/install.log" &&
    grep -q -- '-DPVRANK_X86_KERNELS=1' "$work/install.log" || fail "the package was built without its vector kernels"
elif [ "$(dpkg --print-architecture)" = arm64 ]; then
  grep -q -- '-msve-vector-bits=256 -c engine/random/fill_sve\.cpp' "$work/install.log" &&
    grep -q -- '-DPVRANK_ARM_KERNELS=1' "$work/install.log" || fail "the package was built without its vector kernels"
fi
export R_LIBS=$work/lib

echo "-- testthat, as the README runs it"
# The README's command, run as written from the project directory.
command=$(awk '/^## / {in_section = /^## R package/} in_section && /^PVRANK=.*testthat::test_dir/' README.md)
[ -n "$command" ] || fail "README has no testthat command in its R package section"
(env -u PVRANK -u PVRANK_STUDY bash -ec "$command") >"$work/testthat.log" 2>&1 || {
  cat "$work/testthat.log" >&2
  fail "testthat tests, by the README's command"
}
tail -3 "$work/testthat.log"
grep -Eq '\[ FAIL 0 \| WARN [0-9]+ \| SKIP [0-9]+ \| PASS [1-9][0-9]* \]' "$work/testthat.log" ||
  fail "testthat ran no test, or some failed"

echo "-- README example"
awk '/^## / {in_section = /^## R package/} in_section && $0 == "```r" {on = 1; next} on && /^```/ {on = 0} on' \
  README.md >"$work/example.R"
[ -s "$work/example.R" ] || fail "README has no R example"
(cd "$work" && Rscript example.R >example.out 2>&1) || { cat "$work/example.out" >&2; fail "README R example"; }
grep -q 'mean_rank' "$work/example.out" || fail "README R example printed no study table"
[ "$(head -c 4 "$work/Rplots.pdf")" = "%PDF" ] || fail "README R example drew no plot"

echo "R package checks passed"
