#!/usr/bin/env bash
# Install, package, sweep and plot, as a user would: builds the Debian package
# in its own build directory, checks the install tree and the manual page,
# installs the package and runs the installed kit (pvrank on the README
# example, every program's --help, the sweep helpers and the plot from PATH),
# runs the sweep helpers' table of faulty job lists and results
# (tests/sweep-tools.sh) and the GNU parallel recipe of docs/scaling.md
# against serial runs, checks what the installed pvrank-plot draws and
# refuses (tests/pvrank-plot.py), smoke-tests the seed study and runs the
# README's R and Python snippets. The Slurm recipes run on a real cluster
# in 35-slurm.sh.
# packages: dpkg-dev man-db groff-base parallel python3-matplotlib r-base-core
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
. .ci/bounded.sh
. .ci/golden_runs.sh
. .ci/packages.sh
. .ci/blocks.sh

install_named_packages ".ci/checks/${0##*/}"
# Debian's interpreter, where python3-matplotlib lives, whatever PATH says.
python=/usr/bin/python3

work=$(mktemp -d)
installed=0
# A pvrank package that was there before this check is left in place.
[ -z "$(missing_packages pvrank)" ] && installed=2
cleanup() {
  if [ "$installed" = 1 ]; then dpkg -r pvrank >/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

echo "-- build and install tree"
cmake -S . -B build-package -DCMAKE_BUILD_TYPE=Release -DPVRANK_WERROR=ON \
  -DPVRANK_BUILD_TESTS=OFF -DPVRANK_BUILD_BENCH=OFF >/dev/null
bounded 1800 cmake --build build-package -j"$(nproc)" >/dev/null
cmake --install build-package --prefix "$work/stage" >/dev/null
[ -x "$work/stage/bin/pvrank" ] || fail "cmake --install put no bin/pvrank"
[ -f "$work/stage/share/man/man1/pvrank.1.gz" ] || fail "cmake --install put no share/man/man1/pvrank.1.gz"
golden_runs "$work/stage/bin/pvrank" || fail "installed tree: exact runs"
# The whole kit: every program of bin/ answers --help, and every manual page
# in docs/ is installed.
kit="pvrank pvrank-study pvrank-seed pvrank-job sweep-merge pvrank-plot"
for program in $kit; do
  [ -x "$work/stage/bin/$program" ] || fail "cmake --install put no bin/$program"
done
for program in "$work"/stage/bin/*; do
  PATH="$work/stage/bin:$PATH" "$program" --help >"$work/help.txt" 2>&1 || fail "$(basename "$program") --help failed"
  grep -qi usage "$work/help.txt" || fail "$(basename "$program") --help shows no usage"
done
for page in docs/*.1; do
  [ -f "$work/stage/share/man/man1/$(basename "$page").gz" ] || fail "cmake --install put no manual page for $page"
done
# The installed scaling.md names the installed scripts where they are: every
# path under the prefix exists, and no examples/NAME is left for an installed NAME.
page=$work/stage/share/doc/pvrank/scaling.md
for path in $(grep -o "$work/stage/[^\` )]*" "$page" | sort -u); do
  [ -e "$path" ] || fail "the installed scaling.md names $path, which is not installed"
done
for name in $(grep -oE '(^|[^/[:alnum:]_.-])examples/[^\` )]+' "$page" | sed 's|.*examples/||' | sort -u); do
  [ ! -e "$work/stage/bin/$name" ] && [ ! -e "$work/stage/share/doc/pvrank/examples/$name" ] ||
    fail "the installed scaling.md names examples/$name, which is installed elsewhere"
done

echo "-- manual page"
# man passes -ww to groff with --warnings; any diagnostic is a failure.
for page in docs/*.1 "$work"/stage/share/man/man1/*.1.gz; do
  MANWIDTH=80 man --warnings -l "$page" >"$work/man.txt" 2>"$work/man.err" || fail "man -l $page failed"
  [ ! -s "$work/man.err" ] || { cat "$work/man.err" >&2; fail "man -l $page warns"; }
done
for section in SYNOPSIS ARGUMENTS "HOW ARGUMENTS ARE READ" "REJECTED INPUT" OUTPUT "EXIT STATUS" EXAMPLES; do
  grep -q "^$section" "$work/man.txt" || fail "manual page lacks $section"
done
version=$("$work/stage/bin/pvrank" --version | awk '{print $2}')
grep -q "^\.TH PVRANK 1 .*\"pvrank $version\"" docs/pvrank.1 || fail "manual page does not name version $version"

echo "-- Debian package"
bounded 600 env -C build-package cpack -G DEB >/dev/null
deb=$(ls build-package/pvrank_*.deb)
# Whole outputs go to files first: grep -q would close a pipe early.
dpkg-deb -c "$deb" >"$work/deb.txt"
grep -q ' \./usr/bin/pvrank$' "$work/deb.txt" || fail "package lacks /usr/bin/pvrank"
grep -q ' \./usr/share/man/man1/pvrank\.1\.gz$' "$work/deb.txt" || fail "package lacks the manual page"
grep -q ' \./usr/share/doc/pvrank/copyright$' "$work/deb.txt" || fail "package lacks its copyright file"
cmp -s "$work/stage/share/doc/pvrank/copyright" LICENSE || fail "cmake --install put no licence in share/doc/pvrank/copyright"
for program in "$work"/stage/bin/*; do
  grep -q " \./usr/bin/$(basename "$program")\$" "$work/deb.txt" || fail "package lacks /usr/bin/$(basename "$program")"
done
bounded 600 dpkg -i "$deb" >/dev/null
[ "$installed" = 2 ] || installed=1
golden_runs /usr/bin/pvrank || fail "installed package: exact runs"
grep -qx /usr/share/man/man1/pvrank.1.gz <<<"$(man -aw pvrank)" || fail "man does not find the installed page"
warnings=$(man --warnings pvrank 2>&1 >/dev/null)
[ -z "$warnings" ] || fail "man pvrank warns: $warnings"
export PVRANK=/usr/bin/pvrank
# The installed helpers run from PATH as they are: a seed, a job, a merge, a plot.
(cd "$work" && mkdir kit && cd kit && printf '%s\n' '1 20 0 3 12 0.05 1 1' >jobs.txt &&
  [ "$(/usr/bin/pvrank-seed 1)" = 1364076727 ] && /usr/bin/pvrank-job out 1 20 0 3 12 0.05 1 1 &&
  [ -f out/1.job ] && /usr/bin/sweep-merge jobs.txt out >merged.txt && [ "$(wc -l <merged.txt)" = 21 ] &&
  env -u PVRANK /usr/bin/pvrank-plot -o ranks.png 2000 0 3 12 0.05 1 1 12345 &&
  [ "$(head -c 4 ranks.png | od -An -tx1 | tr -d ' \n')" = 89504e47 ]) || fail "installed kit: seed, job, merge or plot"

echo "-- sweep tools against faulty job lists and results"
bash tests/sweep-tools.sh /usr/bin/pvrank

echo "-- GNU parallel sweep (docs/scaling.md)"
# The recipe is the block marked sweep-recipe, run as written from a
# directory that sees the project's examples/.
doc_block docs/scaling.md sweep-recipe >"$work/recipe.sh"
grep -q 'parallel .*--joblog .*--resume.* -j "$(nproc)"' "$work/recipe.sh" || fail "no parallel recipe found in docs/scaling.md"
sweep() {  # sweep DIR JOBS: the recipe with at most JOBS jobs at once
  mkdir -p "$1" && ln -sfn "$root/examples" "$1/examples"
  sed "s/-j \"\$(nproc)\"/-j $2/" "$work/recipe.sh" >"$1/recipe.sh"
  bounded 900 env -C "$1" bash -e recipe.sh
}
sweep "$work/wide" 8
sweep "$work/serial" 1
cmp -s "$work/wide/merged.txt" "$work/serial/merged.txt" || fail "merged sweep depends on the number of jobs at once"
jobs=$(grep -c . "$work/wide/jobs.txt")
[ "$jobs" -ge 6 ] || fail "sweep has only $jobs jobs"
[ "$(tail -n +2 "$work/wide/sweep.log" | wc -l)" = "$jobs" ] || fail "joblog does not list every job once"
# Each job's lines equal a plain run with the job's seed.
while read -r index params; do
  # shellcheck disable=SC2086
  /usr/bin/pvrank $params "$(examples/pvrank-seed "$index")" | awk -v j="$index" -v p="$params" '{print j, p, NR, $0}'
done <"$work/wide/jobs.txt" | sed '1i job runs noncentrality testCount refCount alpha independent df line rank' \
  >"$work/direct.txt"
cmp -s "$work/wide/merged.txt" "$work/direct.txt" || fail "merged sweep differs from serial runs"
# The snippets that read the merged table.
doc_block docs/scaling.md read-merged-r >"$work/wide/read.R"
doc_block docs/scaling.md read-merged-python >"$work/wide/read.py"
echo 'print(len(sweep))' >>"$work/wide/read.py"
rows=$(( $(wc -l <"$work/wide/merged.txt") - 1 ))
grep -q noncentrality <<<"$(cd "$work/wide" && Rscript read.R)" || fail "R snippet does not read the merged table"
[ "$(cd "$work/wide" && "$python" read.py)" = "$rows" ] || fail "Python snippet does not read $rows rows"
# Resume: a sweep interrupted after some jobs reruns only the missing ones.
mkdir -p "$work/resume" && ln -sfn "$root/examples" "$work/resume/examples"
(cd "$work/resume" && cp ../wide/sets.txt ../wide/jobs.txt . &&
  head -n 3 jobs.txt | parallel --joblog sweep.log --colsep ' ' -j 2 examples/pvrank-job out &&
  touch -d '2000-01-01' out/*.txt &&
  parallel --joblog sweep.log --resume --colsep ' ' -j 4 examples/pvrank-job out :::: jobs.txt &&
  examples/sweep-merge jobs.txt out >merged.txt)
[ "$(find "$work/resume/out" -name '*.txt' ! -newermt '2001-01-01' | wc -l)" = 3 ] || fail "resume reran finished jobs"
cmp -s "$work/resume/merged.txt" "$work/wide/merged.txt" || fail "resumed sweep differs"
# A job whose file was deleted after the sweep: --resume skips it, the rerun
# recipe of docs/scaling.md brings it back and nothing else.
doc_block docs/scaling.md rerun-recipe >"$work/rerun.sh"
grep -q 'parallel --joblog rerun.log' "$work/rerun.sh" || fail "no rerun recipe found in docs/scaling.md"
(cd "$work/resume" && rm out/2.txt && touch -d '2000-01-01' out/*.txt &&
  parallel --joblog sweep.log --resume --colsep ' ' -j 4 examples/pvrank-job out :::: jobs.txt &&
  [ ! -e out/2.txt ] && bash -e "$work/rerun.sh")
[ "$(find "$work/resume/out" -name '*.txt' -newermt '2001-01-01' | paste -sd' ')" = "$work/resume/out/2.txt" ] ||
  fail "the rerun recipe reran other jobs than the one whose file was deleted"
cmp -s "$work/resume/merged.txt" "$work/wide/merged.txt" || fail "sweep after the rerun differs"

echo "-- pvrank-plot, installed"
# The installed program with the installed kit beside it (the same checks
# as ctest's PvrankPlot on the build tree): what it draws of a run and of a
# study's cells, titles, and refusals with messages.
[ -f docs/ranks.png ] || fail "README picture docs/ranks.png is missing"
bounded 600 env -u PVRANK -u PVRANK_STUDY "$python" tests/pvrank-plot.py /usr/bin/pvrank-plot || fail "installed pvrank-plot"

echo "-- seed study, small"
# The study measures the seeds the recipes use: pvrank-seed and the study's
# job_seed agree, and both are the MurmurHash3 finaliser (fmix32(1) = 0x514e28b7).
[ "$(examples/pvrank-seed 1)" = 1364076727 ] || fail "pvrank-seed 1 is not fmix32(1)"
shell_seeds=$(examples/pvrank-seed $(seq 1 40) 4294967295 | paste -sd' ')
study_seeds=$(cd examples/seed-study && "$python" -c 'from seed_study import job_seed
print(" ".join(str(job_seed(i)) for i in [*range(1, 41), 4294967295]))')
[ "$shell_seeds" = "$study_seeds" ] || fail "pvrank-seed and the seed study's job_seed differ"
bounded 900 "$python" examples/seed-study/seed_study.py --quick --pvrank /usr/bin/pvrank >"$work/study.md"
grep -q '^| 1000 |' "$work/study.md" && grep -q '^| `0 3 12 0.05 1 1`' "$work/study.md" || fail "seed study printed no tables"

echo "-- docs/install.md: reading the output from R and Python"
doc_block docs/install.md read-r >"$work/read.R" || fail "no R snippet"
doc_block docs/install.md read-python >"$work/read.py" || fail "no Python snippet"
# Each snippet leaves the ranks in `ranks`; their count and sum must match.
echo 'cat("ranks:", length(ranks), sum(ranks), "\n")' >>"$work/read.R"
echo 'print("ranks:", len(ranks), sum(ranks))' >>"$work/read.py"
mkdir -p "$work/bin" && ln -sf /usr/bin/pvrank "$work/bin/pvrank"
r_out=$(cd "$work" && PATH="$work/bin:$PATH" Rscript read.R)
py_out=$(cd "$work" && PATH="$work/bin:$PATH" "$python" read.py)
expected=$(/usr/bin/pvrank 1000 0 3 12 0.05 1 1 12345 | awk '{s += $1} END {print "ranks:", NR, s}')
grep -qx "$expected *" <<<"$r_out" || fail "R snippet: expected '$expected' in: $r_out"
grep -qx "$expected" <<<"$py_out" || fail "Python snippet: expected '$expected' in: $py_out"

echo "package, sweep and plot checks passed"
