#!/usr/bin/env bash
# The Slurm recipes of docs/scaling.md on a real one-node Slurm cluster,
# started here from Debian's packages with all its state in a temporary
# directory and stopped at the end: a study array with its summary job, a
# task cancelled and resubmitted while the others run, a summary that names
# the shards to run again, refused arrays, a study with a precision target,
# an array sized from a pilot, a sweep with a lost result and the manual
# page's example. Every table must equal what one process prints. Uses
# build/ and examples/.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
started=$SECONDS
. .ci/bounded.sh
. .ci/packages.sh
. .ci/blocks.sh

fail() { echo "FAIL: $*" >&2; exit 1; }
study_bin=$root/build/pvrank-study
pvrank=$root/build/pvrank
[ -x "$study_bin" ] && [ -x "$pvrank" ] || fail "build/pvrank-study or build/pvrank not built"

work=$(mktemp -d)
chmod 755 "$work"  # munged wants its socket's directory readable by all
cluster=$work/cluster
policy=/usr/sbin/policy-rc.d
policy_text='#!/bin/sh
# Put here by .ci/checks/35-slurm.sh while it installs Slurm: no services start.
exit 101'
own_policy=0
watcher=

stop_daemons() {  # stop_daemons PIDFILE...: SIGTERM, then SIGKILL after 10 s, to each pid that is still ours
  local file pid pids=()
  for file in "$@"; do
    pid=$(cat "$file" 2>/dev/null) || continue
    [[ $pid =~ ^[0-9]+$ ]] && grep -qF "$cluster/" "/proc/$pid/cmdline" 2>/dev/null || continue
    kill -TERM "$pid" 2>/dev/null && pids+=("$pid")
  done
  for _ in $(seq 100); do
    running "${pids[@]}" || return 0
    sleep 0.1
  done
  for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null; done
  return 0
}
running() {  # running PID...: whether any of them is running (a zombie that no init reaps is not)
  local pid
  for pid in "$@"; do
    [ -d "/proc/$pid" ] && ! grep -q '^State:[[:space:]]*Z' "/proc/$pid/status" 2>/dev/null && return 0
  done
  return 1
}
cleanup() {
  local status=$?
  set +e
  if [ -n "$watcher" ]; then kill "$watcher" 2>/dev/null; wait "$watcher" 2>/dev/null; fi
  if [ -e "$cluster/slurmctld.pid" ] && [ "${SLURM_CONF:-}" = "$cluster/slurm.conf" ]; then
    if [ "$status" != 0 ]; then
      echo "-- slurmctld log (last lines)" >&2
      tail -n 20 "$cluster/log/slurmctld.log" >&2
    fi
    # Jobs first, so that no step outlives its slurmd.
    scancel --quiet --full --user=root 2>/dev/null
    for _ in $(seq 100); do
      [ -z "$(squeue -h -o %i 2>/dev/null)" ] && break
      sleep 0.1
    done
  fi
  stop_daemons "$cluster/slurmd.pid" "$cluster/slurmctld.pid"
  stop_daemons "$cluster/munge/munged.pid"
  if [ "$own_policy" = 1 ] && [ "$(cat "$policy" 2>/dev/null)" = "$policy_text" ]; then rm -f "$policy"; fi
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
# A signal ends the check through the same cleanup.
trap 'exit 130' INT
trap 'exit 143' TERM

echo "-- Slurm and munge from Debian"
mapfile -t need < <(missing_packages slurmctld slurmd slurm-client munge inotify-tools python3)
if [ ${#need[@]} -gt 0 ]; then
  # The packages' scripts would start their services; a policy-rc.d that is
  # already there is left alone, and only one made here is removed.
  if (set -C; echo "$policy_text" >"$policy") 2>/dev/null; then
    own_policy=1
    chmod 755 "$policy"
  fi
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends \
    "${need[@]}" >/dev/null
  if [ "$own_policy" = 1 ]; then rm -f "$policy"; own_policy=0; fi
fi

echo "-- a one-node cluster under $cluster"
mkdir -p "$cluster"/{munge,state,spool,log}
free_port() {  # a TCP port no socket on this machine uses, other than $1
  local used port
  used=$(awk 'FNR > 1 { sub(/.*:/, "", $2); print $2 }' /proc/net/tcp /proc/net/tcp6 2>/dev/null)
  while :; do
    port=$(( 20000 + RANDOM % 40000 ))
    [ "$port" != "${1:-}" ] && ! grep -qx "$(printf %04X "$port")" <<<"$used" && break
  done
  echo "$port"
}
ctld_port=$(free_port)
slurmd_port=$(free_port "$ctld_port")
socket=$cluster/munge/munge.socket
mungekey --create --keyfile="$cluster/munge/munge.key"
munged --force --socket="$socket" --key-file="$cluster/munge/munge.key" --pid-file="$cluster/munge/munged.pid" \
  --log-file="$cluster/log/munged.log" --seed-file="$cluster/munge/munged.seed"
munge -n -S "$socket" | unmunge -S "$socket" >/dev/null || fail "munge does not work"
hardware=$(slurmd -C | head -n 1)
node=$(sed -n 's/^NodeName=\([^ ]*\).*/\1/p' <<<"$hardware")
memory=$(sed -n 's/.* RealMemory=\([0-9]*\).*/\1/p' <<<"$hardware")
# The CPUs this check may use, which in a container can be fewer than the
# machine's.
cpus=$(nproc)
cat >"$cluster/slurm.conf" <<CONF
ClusterName=pvrankci
SlurmctldHost=$node(127.0.0.1)
SlurmctldPort=$ctld_port
SlurmdPort=$slurmd_port
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$socket
SlurmUser=root
SlurmdUser=root
StateSaveLocation=$cluster/state
SlurmdSpoolDir=$cluster/spool
SlurmctldPidFile=$cluster/slurmctld.pid
SlurmdPidFile=$cluster/slurmd.pid
SlurmctldLogFile=$cluster/log/slurmctld.log
SlurmdLogFile=$cluster/log/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
SelectType=select/cons_tres
SelectTypeParameters=CR_Core_Memory
SlurmdParameters=config_overrides
ReturnToService=2
MpiDefault=none
# Without a default a job takes the node's whole memory, and jobs run one at a
# time; without EnforcePartLimits a job asking for more CPUs than the node has
# pends forever instead of being refused.
DefMemPerCPU=$(( memory / cpus ))
EnforcePartLimits=ALL
NodeName=$node CPUs=$cpus RealMemory=$memory NodeAddr=127.0.0.1 State=UNKNOWN
PartitionName=ci Nodes=$node Default=YES MaxTime=INFINITE State=UP
CONF
export SLURM_CONF=$cluster/slurm.conf
slurmctld -f "$SLURM_CONF"
slurmd -f "$SLURM_CONF"
for _ in $(seq 300); do
  [ "$(sinfo -h -N -n "$node" -o %T 2>/dev/null)" = idle ] && break
  sleep 0.1
done
[ "$(sinfo -h -N -n "$node" -o %T)" = idle ] || fail "node $node did not come up: $(sinfo -h -N -o '%T %E')"
echo "   node $node, $cpus CPUs, ports $ctld_port and $slurmd_port, up after $(( SECONDS - started )) s"

# --- helpers -----------------------------------------------------------------
until_done() {  # until_done SECONDS JOB...: waits until no job named is pending or running
  local limit=$1 deadline=$(( SECONDS + $1 )) ids queued
  shift
  ids=$(IFS=,; echo "$*")
  while :; do
    if queued=$(squeue -h -j "$ids" -o %i 2>/dev/null) && [ -z "$queued" ]; then return 0; fi
    [ "$SECONDS" -lt "$deadline" ] || fail "jobs $ids not finished after $limit s: $(squeue -h -j "$ids" -o '%i %T %r')"
    sleep 0.2
  done
}
field() {  # field JOB NAME: a field of scontrol show job (one array task or one job)
  scontrol -o show job "$1" | tr ' ' '\n' | sed -n "s/^$2=//p" | head -n 1
}
expect_end() {  # expect_end JOB STATE EXITCODE
  local state code output
  state=$(field "$1" JobState) code=$(field "$1" ExitCode) output=$(field "$1" StdOut)
  [ "$state $code" = "$2 $3" ] ||
    fail "job $1 ended $state with exit code $code, expected $2 $3; its output ends: $(tail -n 3 "$output" 2>/dev/null)"
}
block() {  # block NAME: the code block marked NAME in docs/scaling.md
  doc_block docs/scaling.md "$1"
}
# array_beside_single DIR LINE WHAT ARGS...: from DIR, the study recipe (its
# study= line replaced by LINE unless empty) beside a single run of ARGS; every
# task and the summary job must complete, and the summary's table must be the
# single run's. Leaves the array's and the summary's ids in job and sum.
array_beside_single() {
  local dir=$1 line=$2 what=$3 single
  shift 3
  (cd "$dir" && exec timeout -k 10 600 "$study_bin" -q "$@" >single.csv) &
  single=$!
  (cd "$dir" && eval "$(awk -v line="$line" '/^study=/ && line != "" { print line; next } 1' <<<"$recipe")" &&
    echo "$job $sum" >ids)
  read -r job sum <"$dir/ids"
  until_done 300 "$job" "$sum"
  wait "$single" || fail "the single run of $what failed (status $?; 124: timed out)"
  for t in $(seq "$shards"); do expect_end "${job}_$t" COMPLETED 0:0; done
  expect_end "$sum" COMPLETED 0:0
  cmp -s "$dir/summary.csv" "$dir/single.csv" || fail "the summary job's table of $what differs from a single run"
}
submit_dir() {  # submit_dir DIR: a directory to submit from, seeing the project's examples/
  mkdir -p "$1"
  ln -sfn "$root/examples" "$1/examples"
  cp "$work/design.csv" "$1/"
}
# The chunks of a study, from its record (FILE.json lists each cell's key and
# chunks): "key chunk shard cell" for each, with the shard of N that runs it,
# by its place in the plan, or with --target by its cell's.
layout() {  # layout RECORD N [target]
  python3 - "$@" <<'PY'
import json, sys
shards, by_cell = int(sys.argv[2]), sys.argv[3:] == ["target"]
position = 0
for c, cell in enumerate(json.load(open(sys.argv[1]))["cells"]):
    for chunk in cell["chunks"]:
        print(cell["key"], chunk["chunk"], (c if by_cell else position) % shards + 1, c + 1)
        position += 1
PY
}
chunk_files() {  # chunk_files DIR: "name inode mtime" of every chunk file in DIR
  (cd "$1" && find . -maxdepth 1 -regextype egrep -regex '\./[0-9a-f]{16}-[0-9]+(-[0-9]+)?\.json' -printf '%f %i %T@\n' | sort)
}

# The jobs find the programs under test through the environment, which sbatch
# passes on; nothing of the project needs to be on PATH.
export PVRANK_STUDY=$study_bin PVRANK=$pvrank
cat >"$work/design.csv" <<'CSV'
label,noncentrality,testCount,refCount,alpha,independent,df
wide,0,10,20000,0.05,1,1
process small alpha,0,2,10,0.005,0,1
null,0,3,12,0.05,1,1
alternative,4,1,20,0.05,1,1
process,0,1,10,0.05,0,1
chi-square process,2.5,2,8,0.01,0,2
CSV
shards=4
# Enough for each shard to run several seconds on one CPU, so that one can be
# cancelled part-way. The costly cells come first, so that a shard is slowest
# at its start, where it is cancelled.
replicates=1000000
recipe=$(block study-recipe)
grep -q 'sbatch --parsable --array=1-\$n examples/study.slurm \$n \$study' <<<"$recipe" &&
  grep -q 'dependency=afterany:\$job examples/study.slurm summary' <<<"$recipe" ||
  fail "no study recipe (array and afterany summary) in docs/scaling.md"
recipe=$(sed -e 's/^study=.*-r [0-9]* /study='"'"'-r '"$replicates"' /' -e "s/^n=[0-9]*/n=$shards/" <<<"$recipe")
grep -q "^n=$shards" <<<"$recipe" && grep -q "^study='-r $replicates " <<<"$recipe" ||
  fail "the study recipe in docs/scaling.md does not set study= and n= as expected"
study_args=$(sed -n "s/^study='\\(.*\\)'$/\\1/p" <<<"$recipe")

echo "-- arrays that would leave shards out are refused, each task saying how to submit"
submit_dir "$work/refused"
refused_study=$(cd "$work/refused" && sbatch --parsable --array=1-3:2 examples/study.slurm 4 -r 1000 --checkpoint ckpt design.csv)
refused_range=$(cd "$work/refused" && sbatch --parsable --array=0-1 examples/study.slurm 4 -r 1000 --checkpoint ckpt design.csv)
printf '1 10 0 3 12 0.05 1 1\n' >"$work/refused/jobs.txt"
refused_sweep=$(cd "$work/refused" && sbatch --parsable --array=0-1 examples/sweep.slurm jobs.txt out 1)
# Checked once the study below has run: they start at once and end at once.

echo "-- a study array of $shards shards and its summary job, beside a single run"
submit_dir "$work/a"
array_beside_single "$work/a" "" "the study" -r "$replicates" -s 7 design.csv
layout "$work/a/summary.csv.json" "$shards" >"$work/layout"
chunks=$(wc -l <"$work/layout")
[ "$(chunk_files "$work/a/ckpt" | wc -l)" = "$chunks" ] || fail "the array did not store every chunk"
# The summary job ran the program named by PVRANK_STUDY on the one CPU it was given.
argv=$(tr -d ' \n' <"$work/a/summary.csv.json" | sed -n 's/.*"command_line":\[\([^]]*\)\].*/\1/p')
[[ $argv == "\"$study_bin\",\"-q\",\"-j\",\"1\","* ]] ||
  fail "the summary job did not run \$PVRANK_STUDY on its 1 CPU: $argv"
echo "   $(( SECONDS - started )) s"

echo "-- refused arrays"
until_done 60 "$refused_study" "$refused_range" "$refused_sweep"
for t in 1 3; do
  expect_end "${refused_study}_$t" FAILED 2:0
  grep -q 'stepped array (--array=1-3:2) leaves shards out: submit --array=1-4' "$work/refused/slurm-${refused_study}_$t.out" ||
    fail "stepped array task $t: $(cat "$work/refused/slurm-${refused_study}_$t.out")"
done
for t in 0 1; do
  expect_end "${refused_range}_$t" FAILED 2:0
  grep -q 'array tasks 0-1 are not all shards of 4: .* submit --array=1-4' "$work/refused/slurm-${refused_range}_$t.out" ||
    fail "array 0-1, task $t: $(cat "$work/refused/slurm-${refused_range}_$t.out")"
done
for t in 0 1; do
  expect_end "${refused_sweep}_$t" FAILED 2:0
  grep -q 'array task 1 is past the end of jobs.txt .*: submit --array=0-0' "$work/refused/slurm-${refused_sweep}_$t.out" ||
    fail "sweep array 0-1, task $t: $(cat "$work/refused/slurm-${refused_sweep}_$t.out")"
done
[ ! -e "$work/refused/ckpt" ] && [ ! -e "$work/refused/out" ] || fail "a refused array ran part of its work"

echo "-- task 2 cancelled part-way and resubmitted while the others run"
submit_dir "$work/b"
mkdir "$work/b/ckpt"
# Every chunk file KEY-K.json is written as .KEY-K.json.tmp-HOST-PID-N.A and
# renamed into place: the creations tell which process ran which chunk.
stdbuf -oL inotifywait -m -e create --format %f "$work/b/ckpt" >"$work/b/events" 2>"$work/b/watch.err" &
watcher=$!
for _ in $(seq 100); do grep -q 'Watches established' "$work/b/watch.err" && break; sleep 0.1; done
grep -q 'Watches established' "$work/b/watch.err" || fail "inotifywait did not start: $(cat "$work/b/watch.err")"
runs() {  # "pid key chunk shard" for every chunk file created so far, in order
  sed -n 's/^\.\([0-9a-f]\{16\}\)-\([0-9]*\)\(-[0-9]*\)\{0,1\}\.json\.tmp-[^-]*-\([0-9]*\)-.*/\4 \1 \2/p' "$work/b/events" |
    awk 'NR == FNR { shard[$1, $2] = $3; next } { print $0, shard[$2, $3] }' "$work/layout" -
}
(cd "$work/b" && eval "$recipe" && echo "$job $sum" >ids)
read -r array sum <"$work/b/ids"
victim=
for _ in $(seq 1200); do
  victim=$(runs | awk '$4 == 2 { n[$1]++ } END { for (p in n) if (n[p] >= 3) print p }')
  [ -n "$victim" ] && break
  sleep 0.05
done
[ -n "$victim" ] || fail "task 2 stored no chunks within a minute"
# The task's process is the study itself, on the CPU Slurm gave it.
argv=$(tr '\0' ' ' <"/proc/$victim/cmdline" 2>/dev/null) || fail "task 2 ended before it could be cancelled"
[[ $argv == "$study_bin -q -j 1 --shard 2/$shards "* ]] || fail "task 2 runs: $argv"
scancel "${array}_2"
for _ in $(seq 300); do running "$victim" || break; sleep 0.1; done
! running "$victim" || fail "task 2 did not end after scancel"
[ -n "$(squeue -h -j "$array" -t pending,running -o %i)" ] ||
  fail "the other tasks had finished before task 2 was resubmitted: raise replicates for this machine"
again_block=$(block study-early-rerun)
grep -q -- '--array=2 examples/study.slurm \$n \$study' <<<"$again_block" &&
  grep -q 'scontrol update jobid=\$sum dependency=afterany:\$job:\$again' <<<"$again_block" ||
  fail "no rerun-while-running recipe in docs/scaling.md"
# shellcheck disable=SC2034  # the recipe uses them
(cd "$work/b" && n=$shards study=$study_args job=$array && eval "$again_block" && echo "$again" >again)
read -r again <"$work/b/again"
until_done 300 "$array" "$again" "$sum"
expect_end "${array}_2" CANCELLED 143:0
for t in 1 3 4; do expect_end "${array}_$t" COMPLETED 0:0; done
expect_end "${again}_2" COMPLETED 0:0
expect_end "$sum" COMPLETED 0:0
cmp -s "$work/b/summary.csv" "$work/a/single.csv" || fail "the table after a resubmitted task differs from a single run"
runs >"$work/b/runs"
stored=$(awk -v p="$victim" '$1 == p' "$work/b/runs" | wc -l)
rerun=$(awk -v p="$victim" '$4 == 2 && $1 != p { print $1 }' "$work/b/runs" | sort -u)
[ "$(wc -w <<<"$rerun")" = 1 ] || fail "shard 2's chunks were run again by processes '$rerun', expected one"
own=$(awk -v p="$rerun" '$1 == p && $4 == 2' "$work/b/runs" | wc -l)
others=$(awk -v p="$rerun" '$1 == p && $4 != 2' "$work/b/runs" | wc -l)
per_shard=$(awk '$3 == 2' "$work/layout" | wc -l)
[ "$stored" -ge 3 ] && [ "$stored" -lt "$per_shard" ] || fail "task 2 was not cancelled part-way ($stored chunks stored)"
[ "$others" = 0 ] || fail "the resubmitted task ran $others chunks of other shards"
[ "$own" = $(( per_shard - stored )) ] ||
  fail "the resubmitted task ran $own chunks of shard 2; $stored of $per_shard were stored before the cancel"
[ "$(awk '$4 == 2 { print $2, $3 }' "$work/b/runs" | sort -u | wc -l)" = "$per_shard" ] ||
  fail "shard 2's chunks were not each run once"
kill "$watcher" 2>/dev/null || true
wait "$watcher" 2>/dev/null || true
watcher=
echo "   task 2 stored $stored of $per_shard chunks before scancel, the resubmitted task ran the other $own;" \
  "$(( SECONDS - started )) s"

# Two more arrays go in now and are checked later: the sweep and the manual
# page's example.
submit_dir "$work/d"
# The job list of the GNU parallel recipe: 3 sets, 4 jobs each.
block sweep-recipe | grep -E '^(printf|awk) ' >"$work/d/make-jobs.sh"
(cd "$work/d" && bash -e make-jobs.sh)
[ "$(wc -l <"$work/d/jobs.txt")" = 12 ] || fail "the sweep recipe's job list does not have 12 jobs"
sweep=$(block sweep-slurm)
grep -q 'sbatch --parsable --array=0-.* examples/sweep.slurm jobs.txt out \$B' <<<"$sweep" || fail "no sweep array recipe in docs/scaling.md"
sweep=$(sed 's/^B=[0-9]*/B=4/' <<<"$sweep")
(cd "$work/d" && eval "$sweep" && echo "$job" >ids)
read -r sweep_job <"$work/d/ids"
submit_dir "$work/e"
awk '/^A study as a Slurm job array/ {found = 1} found && $0 == ".nf" {on = 1; next} on && $0 == ".fi" {exit} on' \
  docs/pvrank-study.1 | sed -e 's/^\$ //' -e 's/\\-/-/g' -e 's/\\e/\\/g' -e "s/\\\\(aq/'/g" >"$work/e/example.sh"
[ "$(grep -c 'sbatch ' "$work/e/example.sh")" = 2 ] && grep -q 'afterany:\$job' "$work/e/example.sh" ||
  fail "no array and afterany summary in the manual page's Slurm example"
sed -i -e 's/-r 1000000 /-r 3200 /' -e 's/--array=1-8 /--array=1-4 /' -e 's|_ID/8 |_ID/4 |' "$work/e/example.sh"
(cd "$work/e" && PATH=$root/build:$PATH bash -e example.sh >/dev/null)

echo "-- a summary with chunks missing names their shards; those shards, run again, complete the study"
submit_dir "$work/c"
cp -r "$work/b/ckpt" "$work/c/ckpt"
# Two chunks of shard 2 and one of shard 3 lost: cell 1 chunk 2, cell 3's
# first of shard 2, cell 2's first of shard 3 (none of them its cell's last,
# which may have been run in part).
awk '($4 == 1 && $2 == 2) || ($4 == 2 && $3 == 3 && !two++) || ($4 == 3 && $3 == 2 && !three++)' \
  "$work/layout" >"$work/c/lost"
[ "$(awk '{ print $3 }' "$work/c/lost" | paste -sd' ')" = "2 3 2" ] || fail "the lost chunks are not of shards 2, 3 and 2"
while read -r key chunk _; do rm "$work/c/ckpt/$key-$chunk.json"; done <"$work/c/lost"
chunk_files "$work/c/ckpt" >"$work/c/kept"
check=$(cd "$work/c" && sbatch --parsable examples/study.slurm summary -o summary.csv $study_args)
until_done 60 "$check"
expect_end "$check" FAILED 1:0
message=$(cat "$work/c/slurm-$check.out")
[ ! -e "$work/c/summary.csv" ] || fail "the summary wrote a table with chunks missing"
named=$(awk '{ printf "%scell %d chunk %d", (NR > 1 ? ", " : ""), $4, $2 }' "$work/c/lost")
grep -qF "pvrank-study: 3 of $chunks chunks are missing from 'ckpt' ($named); their shards (of $shards): 2,3; run those again, or leave out --require-complete to run them here" <<<"$message" ||
  fail "the summary did not name the missing chunks and their shards: $message"
list=$(sed -n 's/.*their shards (of [0-9]*): \([0-9,]*\);.*/\1/p' <<<"$message")
rerun_block=$(block study-rerun)
grep -q -- '--array=[0-9,]* examples/study.slurm \$n \$study' <<<"$rerun_block" || fail "no rerun recipe in docs/scaling.md"
rerun_block=$(sed "s/--array=[0-9,]*/--array=$list/" <<<"$rerun_block")
# shellcheck disable=SC2034  # the recipe uses them
(cd "$work/c" && n=$shards study=$study_args && eval "$rerun_block" && echo "$again $sum" >ids)
read -r again sum <"$work/c/ids"
until_done 120 "$again" "$sum"
expect_end "${again}_2" COMPLETED 0:0
expect_end "${again}_3" COMPLETED 0:0
expect_end "$sum" COMPLETED 0:0
cmp -s "$work/c/summary.csv" "$work/a/single.csv" || fail "the table after shards 2,3 ran again differs from a single run"
# Only the lost chunks were run: every other file is the one that was there.
chunk_files "$work/c/ckpt" | { grep -vxF -f "$work/c/kept" || true; } | awk '{ print $1 }' >"$work/c/new"
[ "$(paste -sd' ' "$work/c/new")" = "$(awk '{ print $1 "-" $2 ".json" }' "$work/c/lost" | sort | paste -sd' ')" ] ||
  fail "shards 2,3 run again rewrote: $(paste -sd' ' "$work/c/new") (lost: $(paste -sd' ' "$work/c/lost"))"
echo "   $(( SECONDS - started )) s"

echo "-- a study with a precision target as an array of $shards shards and its summary job, beside a single run"
submit_dir "$work/f"
target=$(block study-target)
grep -q "^study='.*--target .*--max-replicates .*--checkpoint ckpt " <<<"$target" || fail "no target study in docs/scaling.md"
# At most 300000 replicates a cell here: some cells meet the target, others stop at the most.
target=$(sed 's/--max-replicates [^ ]*/--max-replicates 300000/' <<<"$target")
target_args=$(sed -n "s/^study='\\(.*\\)'$/\\1/p" <<<"$target")
# shellcheck disable=SC2086  # the options, split as the recipe splits them
array_beside_single "$work/f" "$target" "the target study" ${target_args/--checkpoint ckpt /}
met=$(awk -F, 'NR == 1 { for (i = 1; i <= NF; i++) if ($i == "target_met") c = i; next } { print $c }' "$work/f/single.csv" |
  sort -u | paste -sd' ')
[ "$met" = "FALSE TRUE" ] || fail "the target study's cells did not both meet the target and stop at the most: target_met $met"
echo "   $(( SECONDS - started )) s"

echo "-- an array sized from a pilot: its table a single run's, the pilot's chunks used and left as they were"
submit_dir "$work/g"
# A wider target and a smaller cap than the page's, for a study of seconds.
block study-pilot | sed 's/mean_rank=0\.01 /mean_rank=0.03 /' >"$work/g/pilot.sh"
grep -q '^pvrank-study .*-o pilot.csv design.csv' "$work/g/pilot.sh" && grep -q 'mean_rank=0.03 ' "$work/g/pilot.sh" &&
  grep -q -- '--require-complete -o plan.csv design.csv' "$work/g/pilot.sh" || fail "no pilot and plan in docs/scaling.md"
block study-size | sed 's/^cap = [^ ]*/cap = 300000/' >"$work/g/size.py"
grep -q '^cap = 300000 ' "$work/g/size.py" || fail "no sizing script in docs/scaling.md"
bounded 300 env -C "$work/g" PATH="$root/build:$PATH" bash -e pilot.sh
chunk_files "$work/g/ckpt" >"$work/g/pilot-files"
hours=$(bounded 60 env -C "$work/g" python3 size.py) || fail "the sizing script failed"
[[ $hours =~ ^about\ [0-9]+\.[0-9]+\ CPU\ hours$ ]] || fail "the sizing script printed: $hours"
sized=$(block study-sized)
grep -qx "study='-s 7 --checkpoint ckpt sized.csv'" <<<"$sized" || fail "no sized study in docs/scaling.md"
array_beside_single "$work/g" "$sized" "the sized study" -s 7 sized.csv
chunk_files "$work/g/ckpt" | grep -cxF -f "$work/g/pilot-files" >"$work/g/kept" || true
[ "$(cat "$work/g/kept")" = "$(wc -l <"$work/g/pilot-files")" ] || fail "the sized study rewrote chunk files of the pilot"
# Every cell needs more than the pilot's replicates: each whole chunk of the
# pilot is one of the study's.
layout "$work/g/summary.csv.json" "$shards" >"$work/g/layout"
unused=$(awk 'NR == FNR { used[$1 "-" $2 ".json"]; next } $1 ~ /^[0-9a-f]+-[0-9]+\.json$/ && !($1 in used) { print $1 }' \
  "$work/g/layout" "$work/g/pilot-files")
[ -z "$unused" ] || fail "the sized study did not use the pilot's chunks $unused"
echo "   $hours for sized.csv; $(( SECONDS - started )) s"

echo "-- a sweep array, one result lost and its task resubmitted"
until_done 120 "$sweep_job"
for t in 0 1 2; do expect_end "${sweep_job}_$t" COMPLETED 0:0; done
(cd "$work/d" && examples/sweep-merge jobs.txt out >merged.txt) || fail "sweep-merge failed after the array"
while read -r index params; do
  # shellcheck disable=SC2086
  "$pvrank" $params "$(examples/pvrank-seed "$index")" | awk -v j="$index" -v p="$params" '{ print j, p, NR, $0 }'
done <"$work/d/jobs.txt" | sed '1i job runs noncentrality testCount refCount alpha independent df line rank' \
  >"$work/d/direct.txt"
cmp -s "$work/d/merged.txt" "$work/d/direct.txt" || fail "the merged sweep differs from serial pvrank runs"
cp "$work/d/merged.txt" "$work/d/first.txt"
rm "$work/d/out/6.txt"
# Results and their records (INDEX.job): the rerun must rewrite job 6's alone.
(cd "$work/d/out" && stat -c '%n %i %Y' ./* | sort) >"$work/d/kept"
resume=$(block sweep-slurm-rerun)
grep -q 'examples/sweep.slurm jobs.txt out \$B' <<<"$resume" || fail "no sweep rerun recipe in docs/scaling.md"
# shellcheck disable=SC2034  # the recipe uses them
(cd "$work/d" && B=4 && eval "$resume" && echo "$tasks $job" >again)
read -r tasks job <"$work/d/again"
[ "$tasks" = 1 ] || fail "the sweep rerun recipe chose tasks '$tasks' for job 6 (task 1 of batches of 4)"
until_done 60 "$job"
expect_end "${job}_1" COMPLETED 0:0
(cd "$work/d" && examples/sweep-merge jobs.txt out >merged.txt) || fail "sweep-merge failed after the rerun"
cmp -s "$work/d/merged.txt" "$work/d/first.txt" || fail "the merged sweep differs after the rerun"
(cd "$work/d/out" && stat -c '%n %i %Y' ./* | sort) | { grep -vxF -f "$work/d/kept" || true; } | awk '{ print $1 }' >"$work/d/new"
[ "$(paste -sd' ' "$work/d/new")" = "./6.job ./6.txt" ] || fail "the rerun rewrote $(paste -sd' ' "$work/d/new")"

echo "-- the manual page's Slurm example, as printed but smaller"
deadline=$(( SECONDS + 120 ))
until queued=$(squeue -h -o %i) && [ -z "$queued" ]; do
  [ "$SECONDS" -lt "$deadline" ] || fail "the manual page's example did not finish: $queued"
  sleep 0.2
done
bounded 600 "$study_bin" -q -r 3200 -s 7 "$work/e/design.csv" >"$work/e/single.csv"
cmp -s "$work/e/summary.csv" "$work/e/single.csv" || fail "the manual page's example does not print a single run's table"

echo "slurm checks passed in $(( SECONDS - started )) s"
