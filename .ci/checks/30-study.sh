#!/usr/bin/env bash
# pvrank-study as the README shows it: the example study, its table and
# histogram read back with R and pandas; and the manual page renders cleanly.
# The Slurm recipes run on a real cluster in 35-slurm.sh. Uses the build of
# .ci/run (build/).
# packages: man-db groff-base python3-pandas r-base-core
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
. .ci/bounded.sh
. .ci/packages.sh
. .ci/blocks.sh

install_named_packages ".ci/checks/${0##*/}"
study=$root/build/pvrank-study
[ -x "$study" ] || { echo "FAIL: $study not built" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

echo "-- README example, read back with R and pandas"
mkdir "$work/readme"
doc_block README.md study-example | sed "s#\./build/pvrank-study#$study#" >"$work/readme/example.sh"
grep -q pvrank-study "$work/readme/example.sh" || fail "no pvrank-study example in the README"
bounded 600 env -C "$work/readme" bash -e example.sh
rows=$(cd "$work/readme" && Rscript -e 's <- read.csv("summary.csv"); h <- read.csv("ranks.csv"); cat(nrow(s), sum(h$count), is.na(s$exact_mean_rank[3]), "\n")')
[ "$rows" = "3 300000 TRUE " ] || fail "R reads the README study as: $rows"
rows=$(cd "$work/readme" && /usr/bin/python3 -c 'import pandas as pd
s = pd.read_csv("summary.csv"); h = pd.read_csv("ranks.csv")
print(len(s), h["count"].sum(), s["exact_mean_rank"].isna().tolist(), s["label"].tolist())')
[ "$rows" = "3 300000 [False, True, True] ['null test', 'alternative', 'process']" ] || fail "pandas reads the README study as: $rows"

echo "-- the table reads back exactly: each number is the shortest text of its double"
cat >"$work/design.csv" <<'CSV'
label,noncentrality,testCount,refCount,alpha,independent,df
null,0,3,12,0.05,1,1
alternative,4,1,20,0.05,1,1
process,0,1,10,0.05,0,1
process small alpha,0,2,10,0.005,0,1
chi-square process,2.5,2,8,0.01,0,2
wide,0,10,20000,0.05,1,1
CSV
# What Python's correctly rounded reader holds, as 17 significant digits; R's
# read.csv and pandas' read_csv (with its exact reader, float_precision=
# "round_trip"; its default one is off by an ulp at times) must hold the same.
bounded 600 "$study" -q -r 3000 --level 0.9 "$work/design.csv" >"$work/exact.csv"
/usr/bin/python3 - "$work/exact.csv" >"$work/exact.py.txt" <<'PY' || fail "the table's numbers are not in their shortest form"
import csv, sys
import pandas as pd
rows = list(csv.DictReader(open(sys.argv[1])))
statistics = set(list(rows[0])[list(rows[0]).index("replicates"):])
longest = 0
frame = pd.read_csv(sys.argv[1], float_precision="round_trip")
for column in frame.columns:
    if frame[column].dtype.kind != "f":
        continue
    for i, text in enumerate(r[column] for r in rows):
        if text == "":
            assert pd.isna(frame[column][i]), (column, i)
            continue
        value = float(text)
        # Shortest: no shorter text reads back as the same double.
        digits = len(text.split("e")[0].replace("-", "").replace(".", "").strip("0"))
        assert column not in statistics or digits <= 1 or float("%.*g" % (digits - 1, value)) != value, (column, text)
        assert frame[column][i] == value, ("pandas", column, text, frame[column][i])
        print(column, i, "%.17g" % value)
        longest = max(longest, digits) if column in statistics else longest
# Not cut to a few digits: an error of a few thousand replicates needs 15 or more.
assert longest >= 15, longest
PY
Rscript -e 'd <- read.csv(commandArgs(TRUE)[1])
  for (column in names(d)) if (is.double(d[[column]])) for (i in seq_along(d[[column]]))
    if (!is.na(d[[column]][i])) cat(column, i - 1, sprintf("%.17g", d[[column]][i]), "\n", sep = " ")' "$work/exact.csv" |
  sed 's/ $//' >"$work/exact.R.txt"
[ -s "$work/exact.py.txt" ] || fail "no decimal column in the table"
cmp -s "$work/exact.py.txt" "$work/exact.R.txt" || { diff "$work/exact.py.txt" "$work/exact.R.txt" | head >&2; fail "R reads other doubles than were written"; }

echo "-- manual page"
MANWIDTH=80 man --warnings -l docs/pvrank-study.1 >"$work/man.txt" 2>"$work/man.err" || fail "man -l failed"
[ ! -s "$work/man.err" ] || { cat "$work/man.err" >&2; fail "docs/pvrank-study.1 warns"; }
version=$("$study" --version | awk '{print $2}')
grep -q "^\.TH PVRANK-STUDY 1 .*\"pvrank $version\"" docs/pvrank-study.1 || fail "manual page does not name version $version"

echo "study checks passed"
