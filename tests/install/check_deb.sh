#!/bin/sh
# Builds the Debian package with CPack, installs it with dpkg -i, uses it
# (the tool, and the example C host built against the installed headers),
# and removes it again (purged, so that dpkg keeps no record of it). Needs
# root; exits 77 (skipped) otherwise, or when a pngfilter package is
# installed already.
#   check_deb.sh BUILD_DIR SOURCE_DIR PNG_FILE
set -eu
build=$1 src=$2 png=$3
[ "$(id -u)" -eq 0 ] || { echo "skipped: needs root"; exit 77; }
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
for f in ./usr/bin/pngfilter ./usr/include/pngfilter/pngfilter.h pkgconfig/pngfilter.pc \
  cmake/pngfilter/pngfilterConfig.cmake ./usr/share/doc/pngfilter/host-guide.md; do
  grep -q "$f" "$tmp/contents.txt" || fail "$f is not in the package"
done
grep -q "libpngfilter.so.1 -> libpngfilter.so" "$tmp/contents.txt" || fail "no module link in the package"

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
gcc -std=c99 -Wall -Wextra -pedantic -Werror $(pkg-config --cflags pngfilter) -rdynamic \
  -o "$tmp/c-host" "$src/examples/c-host/c_host.c" -ldl -lz >"$tmp/gcc.txt" 2>&1 ||
  fail "c-host against the package: $(cat "$tmp/gcc.txt")"
# No --module: the loader finds libpngfilter.so.1 where the package put it.
"$tmp/c-host" "$png" >"$tmp/host.txt" || fail "c-host: $(cat "$tmp/host.txt")"
dpkg --purge pngfilter >/dev/null || fail "dpkg --purge"
[ ! -e /usr/bin/pngfilter ] || fail "/usr/bin/pngfilter is left after dpkg --purge"
echo "Debian package ok: $(basename "$deb")"
