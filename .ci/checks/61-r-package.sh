#!/usr/bin/env bash
# The R package as CRAN would take it: the tarball of R CMD build r (the
# engine's sources and the built vignette inside) passes R CMD check
# --as-cran, offline, its tests run against the built pvrank and pvrank-study,
# with no ERROR or WARNING and no NOTE but those that r/cran-comments.md
# explains (the vector kernels' instruction sets, the debug information in
# the library) and one for the lack of a network. Installed
# into a library of its own, away from the checkout, it builds without a
# compiler warning under the project's warnings (given as a developer gives
# them, not by the package) and with its vector kernels, and has its vignette
# and every page its help points at; the vignette's comparison plot draws
# the study's numbers; the README's testthat command and R example, and the
# future.apply recipe of the vignette (docs/scaling.md's own), run with that
# library.
# devscripts for checkbashisms, qpdf and tidy: R CMD check --as-cran uses
# them. Without LaTeX (which is large) the PDF manual is not checked.
# packages: r-base-core r-base-dev r-cran-rcpp r-cran-testthat libboost-math-dev nlohmann-json3-dev
# packages: r-cran-knitr r-cran-rmarkdown pandoc r-cran-progress r-cran-jsonlite r-cran-future.apply locales
# packages: devscripts qpdf tidy
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
. .ci/bounded.sh
. .ci/packages.sh
. .ci/blocks.sh
. .ci/shards.sh

install_named_packages ".ci/checks/${0##*/}"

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
# R's compiler, as the package's configure takes it.
compiler="$(R CMD config CXX17) $(R CMD config CXX17STD) $(R CMD config CPPFLAGS) $(R CMD config CXX17FLAGS)"
# shellcheck disable=SC2086
engine_build=$(sh src/engine-build.sh src/engine.build $compiler)

echo "-- R CMD build and R CMD check --as-cran"
bounded 900 env -C "$work" R CMD build "$root/r" >"$work/build.log" 2>&1 || { cat "$work/build.log" >&2; fail "R CMD build r"; }
tarball=$(ls "$work"/pvrank_*.tar.gz)
tar -tzf "$tarball" >"$work/contents"
grep -q '^pvrank/inst/doc/pvrank\.html$' "$work/contents" || fail "R CMD build built no vignette"
grep -q '^pvrank/src/engine/engine-build\.sh$' "$work/contents" || fail "the tarball lacks the engine's build"
# Offline: the incoming checks' look-ups at CRAN are on the network.
status=0
R_PROFILE="$work/Rprofile" _R_CHECK_CRAN_INCOMING_REMOTE_=false \
  bounded 2700 env -C "$work" R CMD check --as-cran --no-manual "$tarball" >"$work/check.log" 2>&1 || status=$?
if [ "$status" != 0 ] || ! grep -q '^Status: \(OK\|[0-9]* NOTEs\?\)$' "$work/check.log"; then
  cat "$work/check.log" >&2
  for log in "$work"/pvrank.Rcheck/00install.out "$work"/pvrank.Rcheck/tests/testthat.Rout.fail; do
    [ -f "$log" ] && tail -40 "$log" >&2
  done
  fail "R CMD check --as-cran (status $status)"
fi
grep -E '^\* checking .*NOTE$' -A3 "$work/check.log" || true
grep '^Status' "$work/check.log"
# The NOTEs there may be: the vector kernels' flags, exactly those the
# engine's build description gives them with R's compiler, and the size, for
# the debug information that R's -g puts into the library alone (without it
# the package must stay under R's 5 MB), both explained in
# r/cran-comments.md; and the clock that dates files, which is on the network.
note() { awk -v t="* checking $1 ... NOTE" '$0 == t {on = 1; next} /^\* / {on = 0} on' "$work/check.log"; }
grep '^\* checking .* \.\.\. NOTE$' "$work/check.log" | sed 's/^\* checking \(.*\) \.\.\. NOTE$/\1/' >"$work/notes" || true
count=$(sed -n 's/^Status: .*\b\([0-9][0-9]*\) NOTEs\?$/\1/p' "$work/check.log")
[ "$(wc -l <"$work/notes")" = "${count:-0}" ] || fail "R CMD check's NOTEs are not all where they were looked for"
while read -r title; do
  case "$title" in
    "compilation flags used")
      noted=$(note "$title" | grep -o "‘[^’]*’" | tr -d "‘’" | sort -u)
      kernel_flags=$(printf '%s\n' "$engine_build" | awk '$1 == "kernel" { for (i = 3; i <= NF; i++) print $i }' | sort -u)
      if [ -z "$noted" ] || [ "$noted" != "$kernel_flags" ]; then
        fail "R CMD check notes more than the kernels' flags ($(paste -sd' ' <<<"$kernel_flags")): $(paste -sd' ' <<<"$noted")"
      fi
      ;;
    "installed package size")
      installed=$work/pvrank.Rcheck/pvrank
      strip --strip-debug -o "$work/stripped.so" "$installed/libs/pvrank.so"
      kilobytes=$(($(du -sk "$installed" | cut -f1) - $(du -k "$installed/libs/pvrank.so" | cut -f1) + $(du -k "$work/stripped.so" | cut -f1)))
      [ "$kilobytes" -le 5120 ] || fail "the package is $kilobytes kB without debug information"
      ;;
    "for future file timestamps") [ "$(note "$title")" = "unable to verify current time" ] || fail "files dated in the future" ;;
    *) fail "R CMD check notes: $title" ;;
  esac
done <"$work/notes"

echo "-- R CMD INSTALL of the tarball, under the project's warnings"
# A developer's own Makevars (the package's carries no warning flags), with
# R's and Rcpp's headers as system headers: theirs are not ours to fix, nor
# is RcppExports.cpp, which Rcpp writes and which keeps R's flags.
warnings=$(printf '%s\n' "$engine_build" | sed -n 's/^warnings //p')
includes=$(Rscript -e 'cat(sprintf("-isystem \"%s\"", c(R.home("include"), system.file("include", package = "Rcpp"))))')
cat >"$work/Makevars" <<MAKEVARS
R_CXX17FLAGS := \$(CXX17FLAGS)
CXX17FLAGS += $warnings $includes
RcppExports.o: CXX17FLAGS = \$(R_CXX17FLAGS)
MAKEVARS
mkdir "$work/lib"
R_MAKEVARS_USER=$work/Makevars bounded 1800 env -C "$work" R CMD INSTALL -l "$work/lib" "$tarball" >"$work/install.log" 2>&1 ||
  { cat "$work/install.log" >&2; fail "R CMD INSTALL of the tarball"; }
grep -q -- "$warnings" "$work/install.log" || fail "the package was not built with the project's warnings"
if grep -E ': (warning|error):' "$work/install.log"; then fail "the package builds with warnings"; fi
if [ "$(dpkg --print-architecture)" = amd64 ]; then
  grep -q -- '-mavx512f -mavx512bw -c engine/random/fill_avx512\.cpp' "$work/install.log" &&
    grep -q -- '-DPVRANK_X86_KERNELS=1' "$work/install.log" || fail "the package was built without its vector kernels"
elif [ "$(dpkg --print-architecture)" = arm64 ]; then
  grep -q -- '-msve-vector-bits=256 -c engine/random/fill_sve\.cpp' "$work/install.log" &&
    grep -q -- '-DPVRANK_ARM_KERNELS=1' "$work/install.log" || fail "the package was built without its vector kernels"
fi
export R_LIBS=$work/lib

echo "-- the installed documentation"
# The vignette, and nothing the help pages or the vignette point at outside
# the installed package (the repository's docs/ is not in it).
env -C "$work" Rscript -e '
  v <- vignette("pvrank", package = "pvrank")
  stopifnot(nzchar(v$PDF), file.exists(file.path(v$Dir, "doc", v$PDF)))
  installed <- vignette(package = "pvrank")$results[, "Item"]
  pages <- vapply(tools::Rd_db("pvrank"), function(rd) paste(as.character(rd), collapse = ""), "")
  texts <- c(pages, vignette = paste(readLines(file.path(v$Dir, "doc", v$PDF)), collapse = "\n"))
  named <- unique(gsub("^vignette\\(\"|\"$", "", unlist(regmatches(texts, gregexpr("vignette\\(\"[^\"]+\"", texts)))))
  if (!all(named %in% installed)) stop("no such vignette: ", paste(setdiff(named, installed), collapse = ", "))
  outside <- names(texts)[grepl("docs/|examples/", texts)]
  if (length(outside)) stop("pointing into the repository: ", paste(outside, collapse = ", "))
' || fail "the installed documentation"

echo "-- the vignette's comparison plot, checked by what it draws"
# The design, the study and the plot of the vignette, run as written; the
# plot's record (R's display list) must hold a panel per noncentrality and in
# each a line per kind of reference through the summary's P(rank = 0).
awk '/^```\{r / {label = $2; sub(/[,}].*/, "", label); on = (label == "design" || label == "study" ||
  label == "plot-references"); next} /^```/ {on = 0} on' r/vignettes/pvrank.Rmd >"$work/vignette.R"
grep -q 'facet = "noncentrality"' "$work/vignette.R" || fail "no comparison plot in the vignette"
cat >>"$work/vignette.R" <<'R'
record <- grDevices::recordPlot()[[1]]
routine <- vapply(record, function(item) item[[2]][[1]]$name, "")
args <- lapply(record, function(item) item[[2]][-1])
panel <- cumsum(routine == "C_plot_new")
titles <- vapply(which(routine == "C_title"), function(k) if (is.null(args[[k]][[1]])) "" else args[[k]][[1]], "")
titles <- titles[nzchar(titles)]
s <- result$summary
stopifnot(identical(titles, paste("noncentrality =", sort(unique(s$noncentrality)))))
legend <- args[[which(routine == "C_text")[1]]][[2]]
shown <- args[[which(routine == "C_text")[1] - 1]][[5]]
lines <- which(routine == "C_plotXY" & vapply(args, function(a) length(a) > 1 && identical(a[[2]], "b"), TRUE))
stopifnot(length(lines) == 2 * length(titles))
for (k in lines) {
  kind <- legend[match(args[[k]][[5]], shown)]
  v <- sort(unique(s$noncentrality))[panel[k]]
  rows <- s[s$noncentrality == v & paste("independent =", s$independent) == kind, ]
  rows <- rows[order(rows$ref_count), ]
  stopifnot(identical(args[[k]][[1]]$x, rows$ref_count), identical(args[[k]][[1]]$y, rows$p_rank0))
}
cat("the comparison plot draws the summary\n")
R
(cd "$work" && Rscript -e 'grDevices::pdf(NULL); grDevices::dev.control("enable"); source("vignette.R")' >vignette.out 2>&1) ||
  { cat "$work/vignette.out" >&2; fail "the vignette's comparison plot"; }
grep -qx "the comparison plot draws the summary" "$work/vignette.out" || fail "the vignette's comparison plot"

echo "-- testthat, as docs/install.md runs it"
# The command, run as written from the project directory.
command=$(doc_block docs/install.md r-tests) || fail "docs/install.md has no testthat command"
bounded 1800 env -u PVRANK -u PVRANK_STUDY bash -ec "$command" >"$work/testthat.log" 2>&1 || {
  cat "$work/testthat.log" >&2
  fail "testthat tests, by the README's command"
}
tail -3 "$work/testthat.log"
grep -Eq '\[ FAIL 0 \| WARN [0-9]+ \| SKIP [0-9]+ \| PASS [1-9][0-9]* \]' "$work/testthat.log" ||
  fail "testthat ran no test, or some failed"

echo "-- README example"
doc_block README.md r-example >"$work/example.R" || fail "README has no R example"
bounded 600 env -C "$work" Rscript example.R >"$work/example.out" 2>&1 || { cat "$work/example.out" >&2; fail "README R example"; }
grep -q 'mean_rank' "$work/example.out" || fail "README R example printed no study table"
[ "$(head -c 4 "$work/Rplots.pdf")" = "%PDF" ] || fail "README R example drew no plot"

echo "-- scale-out over future.apply, the vignette and docs/scaling.md"
mkdir "$work/future"
cat >"$work/future/design.csv" <<'CSV'
label,noncentrality,testCount,refCount,alpha,independent,df
zero,0,3,12,0.05,1,1
signal,4,1,20,0.05,1,1
process,0,1,10,0.05,0,1
formula,2.5,2,30,0.01,1,2.5
CSV
awk '/^```\{r future-recipe/ {on = 1; next} on && /^```/ {on = 0} on' r/vignettes/pvrank.Rmd >"$work/future/recipe.R"
grep -q 'shard = c(i, n)' "$work/future/recipe.R" || fail "no future.apply recipe in the vignette"
doc_block docs/scaling.md r-future | cmp -s - "$work/future/recipe.R" || fail "the future.apply recipes of docs/scaling.md and the vignette differ"
(cd "$work/future" && timeout 600 Rscript recipe.R >recipe.out 2>&1) || { cat "$work/future/recipe.out"; fail "the future.apply recipe"; }
shards_equal_single "$work/future" "future.apply" -r 3200 -s 7
(cd "$work/future" && Rscript -e '
  library(pvrank)
  r <- pvrank_study(read.csv("design.csv"), 3200, seed = 7, checkpoint = file.path(getwd(), "ckpt"), require_complete = TRUE)
  single <- read.csv("single.csv")
  stopifnot(r$chunks[["run"]] == 0, identical(names(r$summary), names(single)))
  for (name in names(single)) stopifnot(identical(as.vector(r$summary[[name]]), as(single[[name]], typeof(r$summary[[name]]))))
') || fail "the package's summary over the future.apply shards differs from a single run's"

# With a target: the recipe up to its shards, then the target block.
mkdir "$work/future-target"
cp "$work/future/design.csv" "$work/future-target/"
{ sed '/^invisible(future_lapply/,$d' "$work/future/recipe.R"; doc_block docs/scaling.md r-future-target; } \
  >"$work/future-target/recipe.R"
grep -q 'target = target' "$work/future-target/recipe.R" || fail "no future.apply target recipe in docs/scaling.md"
(cd "$work/future-target" && timeout 600 Rscript recipe.R >recipe.out 2>&1) ||
  { cat "$work/future-target/recipe.out"; fail "the future.apply recipe with a target"; }
shards_equal_single "$work/future-target" "future.apply target" -r 3200 -s 7 --target mean_rank=0.05 --target p_rank0=0.01 \
  --max-replicates 1e6

echo "R package checks passed"
