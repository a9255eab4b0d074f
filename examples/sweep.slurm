#!/usr/bin/env bash
# A pvrank sweep as a Slurm job array, several jobs per array task.
#
#   B=25; n=$(awk 'END { print NR }' jobs.txt)
#   sbatch --array=0-$(( (n + B - 1) / B - 1 )) examples/sweep.slurm jobs.txt out $B
#
# submitted from the project directory (the one holding examples/), with a job
# list made as in docs/scaling.md: lines "INDEX runs noncentrality testCount
# refCount alpha independent df". Array task T runs lines T*B+1 .. T*B+B of
# the list (B, the batch, is the third argument), as many at once as the task
# has CPUs (-c, default 1), so a sweep of 100000 short jobs needs 4000 array
# tasks, not 100000, and stays within the cluster's MaxArraySize. The task ID
# alone picks the lines, so a task submitted again (--array=3,7) runs the same
# lines; a stepped array or an ID past the end of the list is refused. Each job
# writes OUTDIR/INDEX.txt with the seed of its index, and its record
# OUTDIR/INDEX.job (examples/pvrank-job); a job whose .txt file exists is
# skipped, so resubmitting a task reruns only its missing jobs (007 and 7 are
# one job, file 7.txt). Merge as in docs/scaling.md: examples/sweep-merge
# jobs.txt out
#
#SBATCH --job-name=pvrank-sweep
#SBATCH --ntasks=1
#SBATCH --mem-per-cpu=1G
#SBATCH --time=01:00:00
set -euo pipefail

if [ $# -ne 3 ] || ! [[ $3 =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: sbatch --array=0-T sweep.slurm JOBS OUTDIR BATCH" >&2
  exit 2
fi
jobs=$1 out=$2 batch=$3
say() { echo "sweep.slurm: $*" >&2; }
[ -r "$jobs" ] || { say "cannot read the job list $jobs"; exit 2; }
lines=$(awk 'END { print NR }' "$jobs")
tasks=$(( (lines + batch - 1) / batch ))
task=${SLURM_ARRAY_TASK_ID:-}
if [ -z "$task" ]; then
  say "not an array task: submit with sbatch --array=0-$(( tasks - 1 ))"
  exit 2
fi
step=${SLURM_ARRAY_TASK_STEP:-1} high=${SLURM_ARRAY_TASK_MAX:-$task}
if [ "$step" != 1 ]; then
  say "a stepped array (--array=...:$step) leaves batches out: submit --array=0-$(( tasks - 1 )), or list the tasks to run again, for example --array=2,5"
  exit 2
fi
if [ "$high" -ge "$tasks" ]; then
  say "array task $high is past the end of $jobs ($lines lines in batches of $batch are tasks 0-$(( tasks - 1 ))): submit --array=0-$(( tasks - 1 ))"
  exit 2
fi
# sbatch runs a copy of this script, so find the helpers from the submit
# directory, or else on PATH where the package installed them.
examples=${PVRANK_EXAMPLES:-${SLURM_SUBMIT_DIR:-$PWD}/examples}
job=$examples/pvrank-job
[ -x "$job" ] || job=pvrank-job
cpus=${SLURM_CPUS_PER_TASK:-${SLURM_CPUS_ON_NODE:-1}}

first=$(( task * batch + 1 ))
last=$(( first + batch - 1 ))
status=0
running=0
finished() {  # waits for one job of the batch and notes a failure
  if ! wait -n; then status=1; fi
  running=$(( running - 1 ))
}
mapfile -t batch_lines <<<"$(sed -n "${first},${last}p" "$jobs")"
for line in "${batch_lines[@]}"; do
  read -r -a fields <<<"${line%$'\r'}"
  [ "${#fields[@]}" -gt 0 ] || continue
  index=${fields[0]}
  # pvrank-job names the file by the index without leading zeros; an index
  # that is not a number is left for pvrank-job to refuse.
  name=$index
  if [[ $index =~ ^0*[0-9]{1,10}$ ]]; then name=$(( 10#$index )); fi
  [ -e "$out/$name.txt" ] && continue
  [ "$running" -lt "$cpus" ] || finished
  { "$job" -- "$out" "${fields[@]}" || { echo "job $index failed" >&2; exit 1; }; } &
  running=$(( running + 1 ))
done
while [ "$running" -gt 0 ]; do finished; done
exit "$status"
