#!/bin/sh
# Checks that the objects compiled for AVX2 (decode/*_avx2.cpp) share no code
# with the rest of the module: each defines no weak symbol (an inline
# function or template the linker could pick for a caller on a processor
# without AVX2) and exports nothing outside the namespace avx2.
#   check_avx2_objects.sh OBJECT... (an argument may be a ;-separated list)
set -eu
status=0
checked=0
for arg in "$@"; do
  old_ifs=$IFS
  IFS=';'
  for obj in $arg; do
    IFS=$old_ifs
    case $obj in
    *_avx2.cpp.o | *_avx2.cpp.obj) ;;
    *) continue ;;
    esac
    checked=$((checked + 1))
    while read -r _ type name; do
      case $type in
      W | w | V | v | u)
        echo "weak symbol in $(basename "$obj"): $name"
        status=1
        ;;
      *)
        case $name in
        _ZN4avx2*) ;;
        *)
          echo "exported outside avx2:: by $(basename "$obj"): $name"
          status=1
          ;;
        esac
        ;;
      esac
    done <<EOT
$(nm -g --defined-only "$obj" | awk 'NF == 3')
EOT
  done
  IFS=$old_ifs
done
if [ "$checked" -eq 0 ]; then
  echo "no AVX2 objects given"
  exit 1
fi
[ "$status" -eq 0 ] && echo "$checked AVX2 objects, nothing shared"
exit "$status"
