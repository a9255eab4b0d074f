#!/usr/bin/env bash
# A pvrank sweep as a Slurm job array, several jobs per array task.
#
#   sbatch --array=0-$(( ($(grep -c . jobs.txt) + 24) / 25 - 1 )) examples/sweep.slurm jobs.txt out 25
#
# submitted from the project directory (the one holding examples/), with a job
# list made as in docs/scaling.md: lines "INDEX runs noncentrality testCount
# refCount alpha independent df". Array task T runs lines T*B+1 .. T*B+B of
# the list one after another (B, the batch, is the third argument), so a sweep
# of 100000 short jobs needs 4000 array tasks, not 100000, and stays within
# the cluster's MaxArraySize. Each job writes OUTDIR/INDEX.txt with the seed
# of its index (examples/pvrank-job); a job whose file exists is skipped, so
# the same sbatch line resumes an interrupted or partly failed sweep. Merge as
# in docs/scaling.md: examples/sweep-merge jobs.txt out > merged.txt
#
#SBATCH --job-name=pvrank-sweep
#SBATCH --ntasks=1
#SBATCH --cpus-per-task=1
#SBATCH --mem=1G
#SBATCH --time=01:00:00
#SBATCH --output=slurm-%A_%a.out
set -euo pipefail

if [ $# -ne 3 ]; then
  echo "usage: sbatch --array=0-N sweep.slurm JOBS OUTDIR BATCH" >&2
  exit 2
fi
jobs=$1 out=$2 batch=$3
task=${SLURM_ARRAY_TASK_ID:?not an array task: submit with sbatch --array}
# sbatch runs a copy of this script, so find the helpers from the submit
# directory, or else on PATH where the package installed them.
examples=${PVRANK_EXAMPLES:-${SLURM_SUBMIT_DIR:-$PWD}/examples}
job=$examples/pvrank-job
[ -x "$job" ] || job=pvrank-job

first=$(( task * batch + 1 ))
last=$(( first + batch - 1 ))
status=0
while read -r index params; do
  [ -n "$index" ] || continue
  [ -e "$out/$index.txt" ] && continue
  # shellcheck disable=SC2086  # the seven arguments are split on purpose
  if ! "$job" "$out" "$index" $params; then
    echo "job $index failed" >&2
    status=1
  fi
done < <(sed -n "${first},${last}p" "$jobs")
exit "$status"
