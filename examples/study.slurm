#!/usr/bin/env bash
# A pvrank-study study as a Slurm job array: array task I runs shard I of N
# into a shared checkpoint directory, and a summary job, run after the array
# whatever its outcome, writes the table or names the shards to run again.
#
#   study='-r 1000000 -s 7 --checkpoint ckpt design.csv'
#   job=$(sbatch --parsable --array=1-8 -c 4 examples/study.slurm 8 $study)
#   sbatch --dependency=afterany:$job examples/study.slurm summary -o summary.csv $study
#
# Arguments: N (the number of shards) or the word summary, then pvrank-study's
# own options and design, the same for every job of the study (-r, --seed,
# --burn-in, --target, --max-replicates, --checkpoint DIR, the design; the
# summary adds -o and --histogram). The shards split the chunks of the plan,
# or, with --target, the cells. The shard is the array task's ID, so submit
# --array=1-N, and resubmit failed shards by their IDs: --array=3,5 runs
# shards 3 and 5 again (finished chunks are kept). The summary refuses to run
# missing chunks itself (pvrank-study --require-complete): it fails naming
# the shards to resubmit. Each run uses the CPUs Slurm gave the job (-c,
# default 1). Set PVRANK_STUDY to use a pvrank-study other than the one on
# PATH.
#
#SBATCH --job-name=pvrank-study
#SBATCH --ntasks=1
#SBATCH --mem-per-cpu=1G
#SBATCH --time=04:00:00
set -euo pipefail

usage="usage: sbatch --array=1-N study.slurm N [pvrank-study options] DESIGN
       sbatch --dependency=afterany:JOB study.slurm summary [pvrank-study options] DESIGN"
say() { echo "study.slurm: $*" >&2; }

if [ $# -lt 2 ] || ! [[ $1 =~ ^([1-9][0-9]*|summary)$ ]]; then
  echo "$usage" >&2
  exit 2
fi
mode=$1
shift

# The CPUs of this job: -c when given, else what Slurm allocated (1 by
# default); outside Slurm, pvrank-study takes every core it may use.
cpus=${SLURM_CPUS_PER_TASK:-${SLURM_CPUS_ON_NODE:-}}
jobs=()
[ -z "$cpus" ] || jobs=(-j "$cpus")

if [ "$mode" = summary ]; then
  if [ -n "${SLURM_ARRAY_TASK_ID:-}" ]; then
    say "the summary is one job: submit it without --array"
    exit 2
  fi
  exec "${PVRANK_STUDY:-pvrank-study}" -q "${jobs[@]}" --require-complete "$@"
fi

shards=$mode
task=${SLURM_ARRAY_TASK_ID:-}
if [ -z "$task" ]; then
  say "not an array task: submit with sbatch --array=1-$shards (one task per shard)"
  exit 2
fi
# The task ID is the shard; Slurm's other array variables describe the array
# as submitted, which for a resubmission is not the whole study.
step=${SLURM_ARRAY_TASK_STEP:-1} low=${SLURM_ARRAY_TASK_MIN:-$task} high=${SLURM_ARRAY_TASK_MAX:-$task}
if [ "$step" != 1 ]; then
  say "a stepped array (--array=$low-$high:$step) leaves shards out: submit --array=1-$shards," \
    "or list the shards to run again, for example --array=2,5"
  exit 2
fi
if [ "$low" -lt 1 ] || [ "$high" -gt "$shards" ]; then
  say "array tasks $low-$high are not all shards of $shards: the task ID is the shard," \
    "so submit --array=1-$shards, or list the shards to run again, for example --array=2,5"
  exit 2
fi

exec "${PVRANK_STUDY:-pvrank-study}" -q "${jobs[@]}" --shard "$task/$shards" "$@"
