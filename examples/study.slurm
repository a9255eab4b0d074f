#!/usr/bin/env bash
# A pvrank-study study as a Slurm job array: each array task runs one shard of
# the chunks into a shared checkpoint directory; a last job, started when the
# array has finished, only summarises.
#
#   jobid=$(sbatch --parsable --array=1-8 examples/study.slurm design.csv 1000000 ckpt)
#   sbatch --dependency=afterok:$jobid --wrap 'pvrank-study -q -r 1000000 --checkpoint ckpt -o summary.csv design.csv'
#
# Arguments: DESIGN REPLICATES CHECKPOINT [SEED]. The shard is the task's
# place in the array (tasks 1-8 or 0-7 alike) out of the array's size. A
# task that fails, times out or loses its node is simply submitted again
# (sbatch --array=5 ...): finished chunks are kept and the rest run; the
# summary is the same table a single run would print.
#
#SBATCH --job-name=pvrank-study
#SBATCH --ntasks=1
#SBATCH --cpus-per-task=8
#SBATCH --mem=4G
#SBATCH --time=04:00:00
#SBATCH --output=slurm-%A_%a.out
set -euo pipefail

if [ $# -lt 3 ] || [ $# -gt 4 ]; then
  echo "usage: sbatch --array=1-N study.slurm DESIGN REPLICATES CHECKPOINT [SEED]" >&2
  exit 2
fi
design=$1 replicates=$2 checkpoint=$3 seed=${4:-1}
task=${SLURM_ARRAY_TASK_ID:?not an array task: submit with sbatch --array}
shards=${SLURM_ARRAY_TASK_COUNT:?not an array task: submit with sbatch --array}
shard=$(( task - ${SLURM_ARRAY_TASK_MIN:-1} + 1 ))

exec "${PVRANK_STUDY:-pvrank-study}" -q -r "$replicates" -s "$seed" -j "${SLURM_CPUS_PER_TASK:-$(nproc)}" \
  --shard "$shard/$shards" --checkpoint "$checkpoint" "$design"
