#!/bin/sh
# Installs the build into a temporary prefix, moves the tree elsewhere, and
# checks that it works from there: the tool finds the installed module, and
# the example C host builds against the installed headers through pkg-config
# and through find_package and reads a file with the installed module. Then
# installs it for the prefix /usr into a staging folder (as the Debian
# package is made) and checks the multiarch layout and the clean pkg-config
# paths of a system tree.
#   check_install.sh BUILD_DIR SOURCE_DIR LIBDIR MULTIARCH_LIBDIR PNG_FILE
# (MULTIARCH_LIBDIR is empty where the system has no multiarch folder.)
set -eu
build=$1 src=$2 libdir=$3 multiarch=$4 png=$5
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
unset PNGFILTER_MODULE
fail() { echo "FAILED: $*"; exit 1; }

cmake --install "$build" --prefix "$tmp/prefix" >/dev/null
mv "$tmp/prefix" "$tmp/moved"
p=$tmp/moved
for f in bin/pngfilter include/pngfilter/pngfilter.h "$libdir/libpngfilter.so" \
  "$libdir/libpngfilter.so.1" "$libdir/pkgconfig/pngfilter.pc" \
  "$libdir/cmake/pngfilter/pngfilterConfig.cmake" share/doc/pngfilter/host-guide.md \
  share/doc/pngfilter/LICENSE share/doc/pngfilter/examples/c-host/c_host.c; do
  [ -e "$p/$f" ] || fail "$f is not installed"
done
[ -L "$p/$libdir/libpngfilter.so.1" ] || fail "libpngfilter.so.1 is not a link to the versioned file"

"$p/bin/pngfilter" info "$png" >"$tmp/info.txt" || fail "the installed tool failed: $(cat "$tmp/info.txt")"
grep -q "result: *ok" "$tmp/info.txt" || fail "the installed tool did not read $png"

# pkg-config: the moved tree's .pc file names the moved folders.
pc() { PKG_CONFIG_PATH="$1" pkg-config "$2" pngfilter | sed "s/[[:space:]]*$//"; }
inc=$(pc "$p/$libdir/pkgconfig" --variable=includedir)
[ -e "$inc/pngfilter/pngfilter.h" ] || fail "pkg-config includedir $inc of the moved tree has no headers"
[ "$(pc "$p/$libdir/pkgconfig" --cflags)" = "-I$inc" ] || fail "pkg-config --cflags of the moved tree"
module=$(pc "$p/$libdir/pkgconfig" --variable=module)
[ "$(realpath "$module")" = "$(realpath "$p/$libdir/libpngfilter.so.1")" ] ||
  fail "pkg-config gives the module $module"
# The example's Makefile, with the module path from the .pc file.
cp -r "$src/examples/c-host" "$tmp/by-pkg-config"
PKG_CONFIG_PATH="$p/$libdir/pkgconfig" make -s -C "$tmp/by-pkg-config" >"$tmp/make.txt" 2>&1 ||
  fail "make with pkg-config: $(cat "$tmp/make.txt")"
"$tmp/by-pkg-config/c-host" "$png" >"$tmp/pc.txt" || fail "c-host (pkg-config): $(cat "$tmp/pc.txt")"
grep -q "^result: ok" "$tmp/pc.txt" || fail "c-host (pkg-config) did not read $png"

# find_package: the example's CMakeLists.txt.
cmake -S "$src/examples/c-host" -B "$tmp/by-cmake" -DCMAKE_PREFIX_PATH="$p" >"$tmp/cmake.txt" 2>&1 &&
  cmake --build "$tmp/by-cmake" >>"$tmp/cmake.txt" 2>&1 || fail "find_package build: $(cat "$tmp/cmake.txt")"
"$tmp/by-cmake/c-host" "$png" >"$tmp/cm.txt" || fail "c-host (find_package): $(cat "$tmp/cm.txt")"
cmp -s "$tmp/pc.txt" "$tmp/cm.txt" || fail "the two builds of c-host differ"
# Both name the same module file: libpngfilter.so.1, not the versioned one.
pc_module=$(PKG_CONFIG_PATH="$p/$libdir/pkgconfig" pkg-config --variable=module pngfilter)
cm_module=$(sed -n 's/^-- pngfilter module: //p' "$tmp/cmake.txt")
[ "$(realpath -s "$cm_module")" = "$(realpath -s "$pc_module")" ] ||
  fail "find_package gives the module $cm_module, pkg-config $pc_module"
case "$cm_module" in */libpngfilter.so.1) ;; *) fail "PNGFILTER_MODULE_PATH is $cm_module" ;; esac

# Without its installed module the tool has none (unless the system has one;
# the Debian package test installs one while it holds this lock).
rm "$p/$libdir"/libpngfilter.so*
exec 9>/tmp/pngfilter-system-package.lock
flock 9
if ! ls /usr/lib/libpngfilter.so.1 /usr/lib/*/libpngfilter.so.1 /usr/local/lib/libpngfilter.so.1 \
  >/dev/null 2>&1 && [ -z "${LD_LIBRARY_PATH:-}" ]; then
  status=0
  "$p/bin/pngfilter" info "$png" >/dev/null 2>&1 || status=$?
  [ "$status" -eq 2 ] || fail "the tool ran without its installed module (status $status)"
fi

# A system tree: the prefix /usr, staged under a folder as packagers do.
root=$tmp/root
DESTDIR=$root cmake --install "$build" --prefix /usr >/dev/null
if [ -n "$multiarch" ]; then
  [ "$libdir" = "$multiarch" ] || fail "the library folder is $libdir, not the multiarch $multiarch"
fi
for f in "$libdir/libpngfilter.so.1" "$libdir/pkgconfig/pngfilter.pc" "$libdir/cmake/pngfilter/pngfilterConfig.cmake"; do
  [ -e "$root/usr/$f" ] || fail "/usr/$f is not installed"
done
[ "$(pc "$root/usr/$libdir/pkgconfig" --variable=includedir)" = /usr/include ] ||
  fail "the /usr tree's .pc file: $(grep '^prefix=' "$root/usr/$libdir/pkgconfig/pngfilter.pc")"
[ "$(pc "$root/usr/$libdir/pkgconfig" --variable=module)" = "/usr/$libdir/libpngfilter.so.1" ] ||
  fail "pkg-config gives the module $(pc "$root/usr/$libdir/pkgconfig" --variable=module)"
# pkg-config leaves the system's own include folder out.
cflags=$(pc "$root/usr/$libdir/pkgconfig" --cflags)
[ -z "$cflags" ] || [ "$cflags" = "-I/usr/include" ] || fail "pkg-config --cflags of the /usr tree: $cflags"
# The tool finds the module of its own tree, in the multiarch folder.
LD_DEBUG=files "$root/usr/bin/pngfilter" info "$png" >"$tmp/info.txt" 2>"$tmp/loader.txt" ||
  fail "the staged tool failed: $(cat "$tmp/info.txt")"
grep -q "file=$root/usr/$libdir/libpngfilter.so.1 .*dynamically loaded" "$tmp/loader.txt" ||
  fail "the staged tool did not load $root/usr/$libdir/libpngfilter.so.1"
echo "install tree ok"
