#!/bin/sh
# Compiles a file that includes every public header with each given compiler
# as C99, C11 and C17, and as C++17 and C++20 with the C++ compilers, warnings as
# errors; runs each program; and checks that a failing layout check is
# rejected in every mode. Usage: check.sh INCLUDE_DIR SOURCE_DIR WORK_DIR CC...
set -eu
include="$1"; src="$2"; work="$3"; shift 3
mkdir -p "$work"
flags="-Wall -Wextra -pedantic -Werror -I$include"
status=0
compile() {  # compiler, language flags, source, output
  "$1" $2 $flags "$3" -o "$4" 2>"$4.log"
}
for cc in "$@"; do
  name=$(basename "$cc")
  case "$name" in
    *++*) modes="-x:c++:-std=c++17 -x:c++:-std=c++20" ;;
    *) modes="-std=c99 -std=c11 -std=c17" ;;
  esac
  for mode in $modes; do
    lang=$(echo "$mode" | tr ':' ' ')
    tag="$name-$(echo "$mode" | sed 's/.*-std=//')"
    if compile "$cc" "$lang" "$src/all_headers.c" "$work/$tag"; then
      "$work/$tag" || { echo "$tag: the program failed"; status=1; }
    else
      echo "$tag: the headers do not compile:"; cat "$work/$tag.log"; status=1
    fi
    if compile "$cc" "$lang -c" "$src/wrong_layout.c" "$work/$tag-wrong.o"; then
      echo "$tag: a failing layout check was accepted"; status=1
    elif ! grep -q -e "must fail" -e pngfilter_layout_check "$work/$tag-wrong.o.log"; then
      echo "$tag: the wrong layout was rejected for another reason:"
      cat "$work/$tag-wrong.o.log"; status=1
    fi
  done
done
exit $status
