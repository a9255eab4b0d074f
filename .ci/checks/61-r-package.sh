#!/usr/bin/env bash
# The R package, as its users get it: R CMD build and R CMD check of the
# tarball (the vignette built and run; no ERROR or WARNING, no NOTE but the
# installed size), R CMD INSTALL r from the repository (no compiler warning;
# the vector kernels built), the README's testthat command against the built
# pvrank and pvrank-study, the README's R example and the future.apply recipe
# of docs/scaling.md.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
. .ci/bounded.sh
. .ci/packages.sh

install_packages r-base-core r-base-dev r-cran-rcpp r-cran-testthat libboost-math-dev nlohmann-json3-dev \
  r-cran-knitr r-cran-rmarkdown pandoc r-cran-progress r-cran-jsonlite r-cran-future.apply locales

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# The executables the tests compare with (.ci/run has built them).
bounded 1800 cmake --build build -j"$(nproc)" --target pvrank pvrank-study >/dev/null
export PVRANK=$root/build/pvrank PVRANK_STUDY=$root/build/pvrank-study
export MAKEFLAGS=-j"$(nproc)"
# R CMD check looks packages up in the configured repositories; an empty
# local one keeps it off the network.
mkdir -p "$work/repo/src/contrib" && : >"$work/repo/src/contrib/PACKAGES"
echo "options(repos = c(offline = 'file://$work/repo'))" >"$work/Rprofile"
# R CMD check stops each of its steps (the install, the tests) after this.
export _R_CHECK_ELAPSED_TIMEOUT_=20m

echo "-- R CMD build and R CMD check"
bounded 900 env -C "$work" R CMD build "$root/r" >"$work/build.log" 2>&1 || { cat "$work/build.log" >&2; fail "R CMD build r"; }
tarball=$(ls "$work"/pvrank_*.tar.gz)
tar -tzf "$tarball" >"$work/contents"
grep -q '^pvrank/inst/doc/pvrank\.html$' "$work/contents" || fail "R CMD build built no vignette"
status=0
R_PROFILE="$work/Rprofile" bounded 2700 env -C "$work" R CMD check --no-manual "$tarball" >"$work/check.log" 2>&1 || status=$?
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
bounded 1800 R CMD INSTALL --clean -l "$work/lib" r >"$work/install.log" 2>&1 ||
  { cat "$work/install.log" >&2; fail "R CMD INSTALL r"; }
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
bounded 1800 env -u PVRANK -u PVRANK_STUDY bash -ec "$command" >"$work/testthat.log" 2>&1 || {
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
bounded 600 env -C "$work" Rscript example.R >"$work/example.out" 2>&1 || { cat "$work/example.out" >&2; fail "README R example"; }
grep -q 'mean_rank' "$work/example.out" || fail "README R example printed no study table"
[ "$(head -c 4 "$work/Rplots.pdf")" = "%PDF" ] || fail "README R example drew no plot"

echo "-- scale-out over future.apply, docs/scaling.md"
mkdir "$work/future"
cat >"$work/future/design.csv" <<'CSV'
label,noncentrality,testCount,refCount,alpha,independent,df
zero,0,3,12,0.05,1,1
signal,4,1,20,0.05,1,1
process,0,1,10,0.05,0,1
formula,2.5,2,30,0.01,1,2.5
CSV
awk '/<!-- r-future -->/ {on = 1; next} /<!-- \/r-future -->/ {on = 0} on && !/^```/' docs/scaling.md >"$work/future/recipe.R"
grep -q 'shard = c(i, n)' "$work/future/recipe.R" || fail "no future.apply recipe in docs/scaling.md"
(cd "$work/future" && timeout 600 Rscript recipe.R >recipe.out 2>&1) || { cat "$work/future/recipe.out"; fail "the future.apply recipe"; }
(cd "$work/future" && "$root/build/pvrank-study" -q -r 3200 -s 7 --checkpoint ckpt --require-complete -o summed.csv design.csv &&
  "$root/build/pvrank-study" -q -r 3200 -s 7 -o single.csv design.csv) || fail "pvrank-study over the future.apply shards"
cmp "$work/future/summed.csv" "$work/future/single.csv" || fail "the future.apply shards' table differs from a single run's"
(cd "$work/future" && Rscript -e '
  library(pvrank)
  r <- pvrank_study(read.csv("design.csv"), 3200, seed = 7, checkpoint = file.path(getwd(), "ckpt"), require_complete = TRUE)
  single <- read.csv("single.csv")
  stopifnot(r$chunks[["run"]] == 0, identical(names(r$summary), names(single)))
  for (name in names(single)) stopifnot(identical(as.vector(r$summary[[name]]), as(single[[name]], typeof(r$summary[[name]]))))
') || fail "the package's summary over the future.apply shards differs from a single run's"

echo "R package checks passed"
