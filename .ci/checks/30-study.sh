#!/usr/bin/env bash
# pvrank-study as the README shows it: the example study, its table and
# histogram read back with R and pandas; and the manual page renders cleanly.
# The Slurm recipes run on a real cluster in 35-slurm.sh. Uses the build of
# .ci/run (build/).
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD

need=()
for pkg in man-db groff-base python3-pandas r-base-core; do
  [ "$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null)" = "install ok installed" ] || need+=("$pkg")
done
if [ ${#need[@]} -gt 0 ]; then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi
study=$root/build/pvrank-study
[ -x "$study" ] || { echo "FAIL: $study not built" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

echo "-- README example, read back with R and pandas"
mkdir "$work/readme"
awk '/^## / {in_section = /^## Studies/} in_section && $0 == "```sh" {on = 1; next} on && /^```/ {on = 0} on' README.md |
  sed "s#\./build/pvrank-study#$study#" >"$work/readme/example.sh"
grep -q pvrank-study "$work/readme/example.sh" || fail "no pvrank-study example in the README"
(cd "$work/readme" && bash -e example.sh)
rows=$(cd "$work/readme" && Rscript -e 's <- read.csv("summary.csv"); h <- read.csv("ranks.csv"); cat(nrow(s), sum(h$count), is.na(s$exact_mean_rank[3]), "\n")')
[ "$rows" = "3 300000 TRUE " ] || fail "R reads the README study as: $rows"
rows=$(cd "$work/readme" && /usr/bin/python3 -c 'import pandas as pd
s = pd.read_csv("summary.csv"); h = pd.read_csv("ranks.csv")
print(len(s), h["count"].sum(), s["exact_mean_rank"].isna().tolist(), s["label"].tolist())')
[ "$rows" = "3 300000 [False, True, True] ['null test', 'alternative', 'process']" ] || fail "pandas reads the README study as: $rows"

echo "-- manual page"
MANWIDTH=80 man --warnings -l docs/pvrank-study.1 >"$work/man.txt" 2>"$work/man.err" || fail "man -l failed"
[ ! -s "$work/man.err" ] || { cat "$work/man.err" >&2; fail "docs/pvrank-study.1 warns"; }
version=$("$study" --version | awk '{print $2}')
grep -q "^\.TH PVRANK-STUDY 1 .*\"pvrank $version\"" docs/pvrank-study.1 || fail "manual page does not name version $version"

echo "study checks passed"
