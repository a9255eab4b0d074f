#!/usr/bin/env bash
# pvrank-study as docs/scaling.md runs it on a cluster: the Slurm array
# script's tasks run here with SLURM_ARRAY_TASK_ID set by hand, one by one and
# four at once, one of them killed part-way and submitted again; the summary
# run must print what a single run prints. Also the manual page renders
# cleanly. Uses the build of .ci/run (build/).
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD

need=()
for pkg in man-db groff-base python3-pandas r-base-core; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || need+=("$pkg")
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

cat >"$work/design.csv" <<'CSV'
label,noncentrality,testCount,refCount,alpha,independent,df
null,0,3,12,0.05,1,1
alternative,4,1,20,0.05,1,1
process,0,1,10,0.05,0,1
process small alpha,0,2,10,0.005,0,1
chi-square process,2.5,2,8,0.01,0,2
wide,0,10,20000,0.05,1,1
CSV
replicates=40000
"$study" -q -r "$replicates" -s 3 "$work/design.csv" >"$work/single.csv"

# The summary command of the recipe, run where sbatch would run it.
summary=$(awk '/<!-- study-recipe -->/ {on = 1} /<!-- \/study-recipe -->/ {on = 0} on' docs/scaling.md |
  sed -n "s/.*--wrap '\(.*\)'.*/\1/p")
[ -n "$summary" ] || fail "no summary command in the recipe of docs/scaling.md"
summarise() {  # summarise DIR: the recipe's summary run on DIR, printing the table
  (cd "$work" && PATH="$root/build:$PATH" bash -c "${summary//ckpt/$1}" && cat summary.csv && rm summary.csv summary.csv.json)
}
task() {  # task DIR ID MIN COUNT
  # exec: the task's process is the study itself, as under Slurm.
  (cd "$work" && exec env SLURM_ARRAY_TASK_ID="$2" SLURM_ARRAY_TASK_MIN="$3" SLURM_ARRAY_TASK_COUNT="$4" \
    SLURM_CPUS_PER_TASK=2 PVRANK_STUDY="$study" bash "$root/examples/study.slurm" design.csv "$replicates" "$1" 3)
}
summary=${summary//1000000/$replicates}
summary=${summary/-q -r/-q -s 3 -r}

echo "-- array tasks 1-4, one after another"
for t in 1 2 3 4; do task serial "$t" 1 4; done
[ "$(ls "$work/serial" | grep -c '^cell-')" = $((6 * 32)) ] || fail "the tasks did not store every chunk"
cmp -s <(summarise serial) "$work/single.csv" || fail "summary of the array differs from a single run"

echo "-- array tasks 0-3 at once, task 2 lost part-way and submitted again"
mine() {  # chunk files of task 2 (shard 3 of 4): plan positions 2 modulo 4
  ls "$work/parallel" 2>/dev/null | awk -F'[-.]' '/^cell-/ && (($2 - 1) * 32 + $4 - 1) % 4 == 2' | wc -l
}
task parallel 2 0 4 &
victim=$!
for _ in $(seq 1 3000); do
  [ "$(mine)" -ge 4 ] && break
  sleep 0.01
done
kill -9 "$victim"
wait "$victim" 2>/dev/null || true
lost=$(mine)
[ "$lost" -ge 4 ] && [ "$lost" -lt $(( 6 * 32 / 4 )) ] || fail "task 2 was not lost part-way ($lost chunks stored)"
for t in 0 1 3; do task parallel "$t" 0 4 & done
task parallel 2 0 4
wait
cmp -s <(summarise parallel) "$work/single.csv" || fail "summary after a lost task differs from a single run"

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
