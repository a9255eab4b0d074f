#!/usr/bin/env bash
# The sweep helpers (examples/pvrank-job, sweep-merge, sweep.slurm) against
# faulty job lists and result directories. The merge must take each job's
# parameters from the job's own record, refuse a job listed twice or a result
# of other parameters, read 007 as 7 and CRLF lines as LF ones, and print
# nothing on standard output unless the whole table is good.
#
#   tests/sweep-tools.sh [PVRANK]    (default build/pvrank)
set -euo pipefail
cd "$(dirname "$0")/.."
examples=$PWD/examples
PVRANK=$(realpath "${1:-build/pvrank}")
export PVRANK
[ -x "$PVRANK" ] || { echo "no pvrank at $PVRANK" >&2; exit 2; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

failures=0
fail() { echo "FAIL: $*" >&2; failures=$(( failures + 1 )); }
job() { "$examples/pvrank-job" "$@"; }
merge() { "$examples/sweep-merge" "$@"; }
header='job runs noncentrality testCount refCount alpha independent df line rank'
rows() {  # rows INDEX PARAMS: the merged rows of a job, from a plain pvrank run
  # shellcheck disable=SC2086  # the seven values are split on purpose
  "$PVRANK" $2 "$("$examples/pvrank-seed" "$1")" | awk -v j="$1" -v p="$2" '{ print j, p, NR, $0 }'
}
files() { find "$1" -mindepth 1 -printf '%P %i %s %T@\n' | sort; }  # temporaries included

# The fixture: jobs 7 and 8 run as they should, and results that are not.
A=(5 0 3 12 0.05 1 1) B=(4 0 1 4 0.5 1 2)
job out 7 "${A[@]}"
job out 8 "${B[@]}"
{ echo "$header"; rows 7 "${A[*]}"; rows 8 "${B[*]}"; } >expected.txt
cp out/8.txt out/10.txt                                   # made before results had records
job out 11 "${A[@]}" && head -n 2 out/11.txt >short && mv short out/11.txt
cp out/7.txt out/12.txt && cp out/7.job out/12.job         # another job's files, renamed
job out 13 "${A[@]}" && sed -i '3s/.*/x/' out/13.txt

echo "-- sweep-merge"
# name | status | what standard error must hold | job list, a printf format
while IFS='|' read -r name status message list; do
  # shellcheck disable=SC2059  # the list is a format, for \r and \n
  printf "$list" >jobs.txt
  code=0
  merge jobs.txt out >merged.txt 2>merge.err || code=$?
  [ "$code" = "$status" ] || fail "$name: status $code, expected $status: $(cat merge.err)"
  [ -z "$message" ] || grep -qF -- "$message" merge.err || fail "$name: no '$message' in: $(cat merge.err)"
  if [ "$status" = 0 ]; then
    cmp -s merged.txt expected.txt || fail "$name: the table differs from plain pvrank runs"
  else
    [ ! -s merged.txt ] || fail "$name: a failing merge printed $(wc -l <merged.txt) lines"
  fi
done <<'TABLE'
as run|0||7 5 0 3 12 0.05 1 1\n8 4 0 1 4 0.5 1 2\n
CRLF line ends|0||7 5 0 3 12 0.05 1 1\r\n8 4 0 1 4 0.5 1 2\r\n
leading zeros, blank lines, tabs|0||\n007  5 0 3 12 0.05 1 1\n \r\n08\t4 0 1 4 0.5 1 2\n
duplicate line|2|jobs.txt line 2: job 7 is on line 1 already|7 5 0 3 12 0.05 1 1\n7 5 0 3 12 0.05 1 1\n
007 and 7|2|jobs.txt line 2: job 7 is on line 1 already|7 5 0 3 12 0.05 1 1\n007 5 0 3 12 0.05 1 1\n
conflicting lines|2|job 8 is on line 1 already, with other parameters ("4 0 1 4 0.5 1 2" there, "4 0 1 4 0.5 1 3" here)|8 4 0 1 4 0.5 1 2\n8 4 0 1 4 0.5 1 3\n
line changed after the run|1|job 7 ran as "5 0 3 12 0.05 1 1" (out/7.job), but jobs.txt line 1 says "5 0 3 99 0.05 1 1"; delete out/7.txt|7 5 0 3 99 0.05 1 1\n8 4 0 1 4 0.5 1 2\n
missing result after good ones|1|job 9 has no result (out/9.txt)|7 5 0 3 12 0.05 1 1\n8 4 0 1 4 0.5 1 2\n9 4 0 1 4 0.5 1 2\n
result of an older pvrank-job|1|out/10.txt has no record of the parameters it ran with (out/10.job)|10 4 0 1 4 0.5 1 2\n
short result|1|out/11.txt has 2 lines, expected 5|11 5 0 3 12 0.05 1 1\n
record of another job|1|out/12.job is not the record of job 12|12 5 0 3 12 0.05 1 1\n
a line that is not a rank|1|out/13.txt holds a line that is not a rank|13 5 0 3 12 0.05 1 1\n
index 0|2|jobs.txt line 1: the index "0" is not a whole number from 1 to 4294967295|0 5 0 3 12 0.05 1 1\n
index past 2^32 - 1|2|the index "4294967296" is not|4294967296 5 0 3 12 0.05 1 1\n
too few fields|2|jobs.txt line 2: expected 8 fields|7 5 0 3 12 0.05 1 1\n8 4 0 1\n
TABLE

# Many problems: the first ten are named, then counted.
seq 101 112 | awk '{ print $1, "5 0 3 12 0.05 1 1" }' >jobs.txt
code=0
merge jobs.txt out >merged.txt 2>merge.err || code=$?
[ "$code" = 1 ] && [ "$(wc -l <merge.err)" = 11 ] && grep -qx 'sweep-merge: and 2 more problems' merge.err &&
  [ ! -s merged.txt ] || fail "twelve missing results: status $code, $(cat merge.err)"

echo "-- pvrank-job"
# Names and values that start with '-' are names and values, not options.
job -x 1 "${A[@]}" && job -- -y 1 "${A[@]}" && printf '1 %s\n' "${A[*]}" >-jobs.txt || fail "pvrank-job with OUTDIR -x or -- -y failed"
{ echo "$header"; rows 1 "${A[*]}"; } >expected-1.txt
for args in "-jobs.txt -x" "-- -jobs.txt -y"; do
  # shellcheck disable=SC2086
  merge $args >merged.txt && cmp -s merged.txt expected-1.txt || fail "sweep-merge $args"
done
job dash 2 5 -0 3 12 0.05 -1 1 && [ "$(cat dash/2.job)" = "2 5 -0 3 12 0.05 -1 1 $("$examples/pvrank-seed" 2)" ] ||
  fail "values that start with '-' are not recorded as given: $(cat dash/2.job)"
# 007 is job 7: the same seed, the same file name, the same record; a CR
# ending the last value (a CRLF line split by GNU parallel) is dropped.
job zeros 007 5 0 3 12 0.05 1 $'1\r'
[ "$(ls zeros)" = "$(printf '7.job\n7.txt')" ] && cmp -s zeros/7.txt out/7.txt && cmp -s zeros/7.job out/7.job ||
  fail "job 007 with a CR did not write 7.txt and 7.job as job 7 does: $(ls zeros)"
# Run again with corrected values, a job's result and record are both new; a
# failed run leaves them as they were, with no temporaries.
job rerun 7 "${A[@]}" && job rerun 7 5 0 3 99 0.05 1 1
printf '7 5 0 3 99 0.05 1 1\n' >jobs.txt
{ echo "$header"; rows 7 '5 0 3 99 0.05 1 1'; } >expected-99.txt
merge jobs.txt rerun >merged.txt && cmp -s merged.txt expected-99.txt || fail "a corrected job, run again, does not merge"
files rerun >before
broken() {  # broken PVRANK=... INDEX VALUES...: must fail and leave rerun/ as it was
  local code=0
  env "$1" "$examples/pvrank-job" rerun "${@:2}" 2>/dev/null || code=$?
  [ "$code" != 0 ] || fail "pvrank-job rerun ${*:2} with $1 succeeded"
  files rerun | cmp -s - before || fail "a failed pvrank-job rerun ${*:2} changed rerun/: $(files rerun)"
}
broken PVRANK=false 7 "${A[@]}"
broken PVRANK="$PVRANK" 7 5 0 3 '12 ' 0.05 1 1
broken PVRANK="$PVRANK" 0 "${A[@]}"

echo "-- sweep.slurm outside Slurm"
# One array task over a CRLF job list with a leading-zero index; run again,
# it finds every result and rewrites nothing.
printf '007 %s\r\n\r\n8 %s\r\n' "${A[*]}" "${B[*]}" >jobs.txt
task() { SLURM_ARRAY_TASK_ID=0 PVRANK_EXAMPLES=$examples SLURM_CPUS_PER_TASK=2 bash "$examples/sweep.slurm" jobs.txt slurm 3; }
task || fail "sweep.slurm failed"
merge jobs.txt slurm >merged.txt && cmp -s merged.txt expected.txt || fail "sweep.slurm's results do not merge to the table"
files slurm >before
task && files slurm | cmp -s - before || fail "sweep.slurm run again rewrote results"

[ "$failures" = 0 ] || { echo "$failures sweep tool checks failed" >&2; exit 1; }
echo "sweep tool checks passed"
