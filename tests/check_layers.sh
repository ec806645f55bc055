#!/bin/sh
# Checks that the module's folders depend one way, in the order the data
# flows. A file may include the headers of its own folder and of the folders
# below it, never of one above it or beside it:
#   filter/          the boundary: every entry point
#   decode/  meta/   the rows; the properties and text (neither includes the other)
#   png/             the file, its chunks and the IDAT stream
#   record/          the instance record and the output calls through it
# all of them over the public headers (pngfilter/). It also checks that every
# entry point (Vw...) is defined in filter/.
#   check_layers.sh [SOURCE_ROOT]
set -eu
root=${1:-$(dirname "$0")/..}

rank() {
  case $1 in
  pngfilter) echo 0 ;;
  record) echo 1 ;;
  png) echo 2 ;;
  decode | meta) echo 3 ;;
  filter) echo 4 ;;
  *) echo none ;;
  esac
}

status=0
for dir in record png decode meta filter; do
  for f in "$root/$dir"/*.cpp "$root/$dir"/*.h "$root/$dir"/*.inc; do
    [ -f "$f" ] || continue
    for to in $(sed -n 's|^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^/"]*\)/.*|\1|p' "$f"); do
      [ "$to" = "$dir" ] && continue
      r=$(rank "$to")
      if [ "$r" = none ] || [ "$r" -ge "$(rank "$dir")" ]; then
        echo "$dir/$(basename "$f") includes $to/: not below $dir/"
        status=1
      fi
    done
  done
done

# An entry point's definition: its name at the start of the line after the
# return type, followed by its parameters.
for dir in record png decode meta; do
  found=$(grep -lE '^[A-Za-z_][A-Za-z0-9_ *"]*[ *]Vw[A-Z][A-Za-z]*\(' "$root/$dir"/*.cpp 2>/dev/null || true)
  for f in $found; do
    echo "$dir/$(basename "$f") defines an entry point outside filter/"
    status=1
  done
done

[ "$status" -eq 0 ] && echo "module folders depend one way"
exit "$status"
