# Sourced by the checks in .ci/checks/.
#
# bounded SECONDS COMMAND...: runs a long step with a time limit, so that a
# hang fails the check with a message instead of stalling CI. The step runs
# in a process group of its own, all of which is stopped: TERM at the limit,
# KILL 30 s later. COMMAND is a program, not a shell function; `env -C DIR`
# runs one in another directory.
bounded() {
  local seconds=$1 status=0
  shift
  timeout -k 30 "$seconds" "$@" || status=$?
  case $status in
    124) echo "FAIL: timed out after ${seconds}s: $*" >&2 ;;
    137) echo "FAIL: killed (by the time limit of ${seconds}s, or otherwise): $*" >&2 ;;
  esac
  return "$status"
}
