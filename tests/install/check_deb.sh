#!/bin/sh
# Builds the Debian package with CPack, installs it with dpkg -i, uses it
# (the tool, and the example C host built against the installed headers),
# and removes it again (purged, so that dpkg keeps no record of it). It
# changes the system, so it runs only when asked: PNGFILTER_TEST_DEB=1 (CI
# sets it on its throwaway machine). Needs root; exits 77 (skipped)
# otherwise, or when a pngfilter package is installed already.
#   check_deb.sh BUILD_DIR SOURCE_DIR MULTIARCH_LIBDIR PNG_FILE
set -eu
build=$1 src=$2 libdir=$3 png=$4
[ "${PNGFILTER_TEST_DEB:-0}" = 1 ] ||
  { echo "skipped: installs a system package; PNGFILTER_TEST_DEB=1 runs it"; exit 77; }
[ "$(id -u)" -eq 0 ] || { echo "skipped: needs root"; exit 77; }
[ -n "$libdir" ] || { echo "skipped: the system has no multiarch library folder"; exit 77; }
for t in cpack dpkg dpkg-deb dpkg-shlibdeps gcc pkg-config; do
  command -v "$t" >/dev/null || { echo "skipped: $t is missing"; exit 77; }
done
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
unset PNGFILTER_MODULE
fail() { echo "FAILED: $*"; exit 1; }

cpack --config "$build/CPackConfig.cmake" -G DEB -B "$tmp/pkg" >"$tmp/cpack.txt" 2>&1 ||
  fail "cpack: $(cat "$tmp/cpack.txt")"
deb=$(ls "$tmp"/pkg/pngfilter_*.deb)
dpkg-deb -c "$deb" >"$tmp/contents.txt"
for f in ./usr/bin/pngfilter ./usr/include/pngfilter/pngfilter.h "./usr/$libdir/pkgconfig/pngfilter.pc" \
  "./usr/$libdir/cmake/pngfilter/pngfilterConfig.cmake" "./usr/$libdir/libpngfilter.so.1.0.0" \
  ./usr/share/doc/pngfilter/host-guide.md; do
  grep -q " $f\( \|$\)" "$tmp/contents.txt" || fail "$f is not in the package"
done
grep -q " ./usr/$libdir/libpngfilter.so.1 -> libpngfilter.so" "$tmp/contents.txt" ||
  fail "no module link in ./usr/$libdir"

# One test run at a time may own the system's package.
exec 9>/tmp/pngfilter-system-package.lock
flock 9
if dpkg-query -W -f='${Status}' pngfilter 2>/dev/null | grep -q "install ok installed"; then
  echo "skipped: a pngfilter package is installed already"
  exit 77
fi
trap 'dpkg --purge pngfilter >/dev/null 2>&1; rm -rf "$tmp"' EXIT
dpkg -i "$deb" >"$tmp/dpkg.txt" 2>&1 || fail "dpkg -i: $(cat "$tmp/dpkg.txt")"
/usr/bin/pngfilter info "$png" >"$tmp/info.txt" 2>&1 || fail "installed tool: $(cat "$tmp/info.txt")"
grep -q "result: *ok" "$tmp/info.txt" || fail "the installed tool did not read $png"
# The system's pkg-config finds the package, with clean paths.
[ "$(pkg-config --variable=module pngfilter)" = "/usr/$libdir/libpngfilter.so.1" ] ||
  fail "pkg-config gives the module $(pkg-config --variable=module pngfilter)"
cflags=$(pkg-config --cflags pngfilter | sed "s/[[:space:]]*$//")
[ -z "$cflags" ] || [ "$cflags" = "-I/usr/include" ] || fail "pkg-config --cflags pngfilter: $cflags"
gcc -std=c99 -Wall -Wextra -pedantic -Werror $(pkg-config --cflags pngfilter) -rdynamic \
  -o "$tmp/c-host" "$src/examples/c-host/c_host.c" -ldl -lz >"$tmp/gcc.txt" 2>&1 ||
  fail "c-host against the package: $(cat "$tmp/gcc.txt")"
# No --module: the loader finds libpngfilter.so.1 where the package put it.
"$tmp/c-host" "$png" >"$tmp/host.txt" || fail "c-host: $(cat "$tmp/host.txt")"
dpkg --purge pngfilter >/dev/null || fail "dpkg --purge"
[ ! -e /usr/bin/pngfilter ] || fail "/usr/bin/pngfilter is left after dpkg --purge"
echo "Debian package ok: $(basename "$deb")"
