# shellcheck shell=bash
# Sourced by the checks in .ci/checks/.
#
# golden_runs COMMAND...: runs COMMAND with the arguments of each exact run
# of tests/golden_runs.txt (COMMAND is pvrank, or pvrank behind an emulator)
# and returns 1, with a line on standard error, at the first run whose lines
# differ from the file's.
golden_runs() {
  local file args lines got words want
  file="$(dirname "${BASH_SOURCE[0]}")/../tests/golden_runs.txt"
  [ "$(grep -c ':' "$file")" -ge 4 ] || { echo "FAIL: no exact runs in $file" >&2; return 1; }
  while IFS=: read -r args lines; do
    read -ra words <<<"$args"
    read -ra want <<<"$lines"
    got=$("$@" "${words[@]}" </dev/null | paste -sd' ') || got="$got (failed)"
    if [ "$got" != "${want[*]}" ]; then
      echo "FAIL: exact run ${words[*]} under $*: $got" >&2
      return 1
    fi
  done < <(grep -v -e '^#' -e '^[[:space:]]*$' "$file")
}
