#!/bin/sh
# The one reader of the engine's build description (engine.build): CMake, the
# Python package's setup.py and the R package's configure run it with their
# own compiler and take what it prints.
#
#   sh engine-build.sh DESCRIPTION COMPILER [ARGUMENT...]
#
# COMPILER and its ARGUMENTs compile C++17 as the build will (its standard and
# flags, a cross compiler's target); this script adds the flags under test and
# "-c FILE -o FILE". It prints, one a line, a keyword and its words:
#   sources DIR...         the engine's directories of src/
#   flags FLAG...          for every engine file and every file that includes
#                          the engine's headers
#   defines NAME=VALUE...  the same, as -D options
#   warnings FLAG...       for the project's own files
#   kernel SUFFIX FLAG...  for engine files named *_SUFFIX.cpp (one line each)
# or fails (status 1) with a message on standard error.
#
# A test passes when the compiler succeeds and says no more than it says
# about an empty program: a flag it ignores with a warning does not pass, and
# a warning that the caller's own flags always cause fails nothing.

set -f  # words are split, never globbed

usage() {
  echo "usage: sh engine-build.sh DESCRIPTION COMPILER [ARGUMENT...]" >&2
  exit 2
}
fail() {
  echo "$description: $*" >&2
  exit 1
}
# tidy WORDS: one space between words.
# shellcheck disable=SC2086
tidy() { set -- $1; printf '%s' "$*"; }
[ $# -ge 2 ] || usage
description=$1
shift
[ -f "$description" ] || fail "no such file"

# quoted WORD...: the words quoted for eval, each as it is.
quoted() {
  for word in "$@"; do
    printf " '%s'" "$(printf '%s' "$word" | sed "s/'/'\\\\''/g")"
  done
}
compiler=$(quoted "$@")

work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT
trap 'exit 1' HUP INT TERM

# compile FLAGS SOURCE-TEXT: the compiler's status; its words in $work/said.
compile() {
  printf '%s\n' "$2" >"$work/try.cpp"
  # shellcheck disable=SC2086  # FLAGS are words of the description
  eval "$compiler $(quoted $1)" -c '"$work/try.cpp"' -o '"$work/try.o"' >"$work/said" 2>&1
}
compile "" "int main() { return 0; }" || {
  cat "$work/said" >&2
  fail "the compiler fails on an empty program:$compiler"
}
cp "$work/said" "$work/said-anyway"
# passes FLAGS SOURCE-TEXT
passes() {
  compile "$1" "$2" && cmp -s "$work/said" "$work/said-anyway"
}

# The rules, without comments and blank lines, one space between words.
sed -e 's/#.*//' -e 's/[[:space:]][[:space:]]*/ /g' -e 's/^ //' -e 's/ $//' -e '/^$/d' \
  "$description" >"$work/rules"

flags=""
defines=""
sources=""
warnings=""
: >"$work/kernels"
held=" "
failed=" "
: >"$work/when"  # NAME EXPRESSION, as the rules above define them
# holds NAME [EXTRA-FLAGS]: whether NAME's expression is true with the flags
# so far (and EXTRA-FLAGS); without EXTRA-FLAGS, tested once.
holds() {
  case "$held" in *" $1 "*) [ -z "${2-}" ] && return 0 ;; esac
  case "$failed" in *" $1 "*) [ -z "${2-}" ] && return 1 ;; esac
  expression=$(awk -v n="$1" '$1 == n { $1 = ""; e = substr($0, 2) } END { print e }' "$work/when")
  [ -n "$expression" ] || fail "no 'when $1' rule before its use"
  if passes "$flags ${2-}" "#include <cfloat>
#if !($expression)
#error $1 does not hold
#endif
int main() { return 0; }"; then
    [ -z "${2-}" ] && held="$held$1 "
    return 0
  fi
  [ -z "${2-}" ] && failed="$failed$1 "
  return 1
}

while read -r keyword name rest; do
  case "$keyword" in
    sources) sources="$sources $name $rest" ;;
    warnings) warnings="$warnings $name $rest" ;;
    when)
      [ -n "$rest" ] || fail "cannot read the rule: when $name"
      printf '%s %s\n' "$name" "$rest" >>"$work/when"
      ;;
    flags)
      flags="$flags $name $rest"
      passes "$flags" "int main() { return 0; }" || {
        cat "$work/said" >&2
        fail "the compiler does not take the engine's flags: $(tidy "$flags")"
      }
      ;;
    require)
      if ! holds "$name"; then
        holds "$name" "$rest" ||
          fail "the compiler fails '$name' even with $rest; pvrank's results would differ from other platforms"
        flags="$flags $rest"
        held="$held$name "
      fi
      ;;
    kernels)
      case "$rest" in "" | *" "*) fail "cannot read the rule: $(tidy "kernels $name $rest")" ;; esac
      if holds "$name"; then defines="$defines $rest"; fi
      ;;
    kernel)
      [ -n "$rest" ] || fail "cannot read the rule: kernel $name"
      if holds "$name"; then printf 'kernel %s\n' "$rest" >>"$work/kernels"; fi
      ;;
    *) fail "cannot read the rule: $(tidy "$keyword $name $rest")" ;;
  esac
done <"$work/rules"

echo "sources $(tidy "$sources")"
echo "flags $(tidy "$flags")"
echo "defines $(tidy "$defines")"
echo "warnings $(tidy "$warnings")"
cat "$work/kernels"
