# shellcheck shell=bash
# Sourced by the checks that run a study's shards from a package.
#
# shards_equal_single DIR WHAT ARGS...: in DIR, pvrank-study's summary of the
# chunks in DIR/ckpt (--require-complete: it runs nothing) and a single run,
# both with ARGS and design.csv, must print the same table (summed.csv and
# single.csv there). Uses the caller's $root and fail.
shards_equal_single() {
  local dir=$1 what=$2
  shift 2
  (cd "$dir" && "$root/build/pvrank-study" -q "$@" --checkpoint ckpt --require-complete -o summed.csv design.csv &&
    "$root/build/pvrank-study" -q "$@" -o single.csv design.csv) || fail "pvrank-study over the $what shards"
  cmp "$dir/summed.csv" "$dir/single.csv" || fail "the $what shards' table differs from a single run's"
}
