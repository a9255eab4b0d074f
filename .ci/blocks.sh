# shellcheck shell=bash
# Sourced by the checks that run the documentation's code.
#
# doc_block FILE NAME: the code block that follows the marker line
# "<!-- ci: NAME -->" in FILE, without its fences and without the marker's
# indentation (a block in a list item); fails when there is none.
# Headings and prose may change freely: only the markers are looked for.
doc_block() {
  local file=$1 name=$2 text
  text=$(awk -v m="<!-- ci: $name -->" '
    !want && index($0, m) && $0 ~ /^ *<!--/ { want = 1; indent = index($0, "<") - 1; next }
    want && /^ *```/ && !on { on = 1; next }
    on && /^ *```/ { exit }
    on { print substr($0, indent + 1) }
  ' "$file")
  [ -n "$text" ] || { echo "FAIL: no code block marked '$name' in $file" >&2; return 1; }
  printf '%s\n' "$text"
}
