#!/bin/sh
# Checks the dynamic symbols of the built module: exactly the entry points and
# data it exports, and nothing undefined beyond the host services and libc.
set -eu
lib="$1"
# The C library the module is linked against, as the compiler finds it
# (CC: the C compiler of the build; cc otherwise).
libc=$("${CC:-cc}" -print-file-name=libc.so.6)
[ -f "$libc" ] || { echo "no C library found by ${CC:-cc}: $libc"; exit 1; }
expected_exports="SODummy VwAllocProc VwDoSpecial VwFreeProc VwGetData VwGetInfo VwGetRtns
VwGetSectionData VwLocalDown VwLocalUp VwPngId VwPngInit VwSetData VwSetSectionData VwSetSoRtn
VwSetUser VwStreamClose VwStreamOpen VwStreamRead VwStreamReadRecord VwStreamSeek VwStreamSection
VwStreamTell version"
host_services="SYSNativeAlloc SYSNativeFree SYSNativeLock SYSNativeUnlock UTGetOption XMPSPutDocPropsImp"

exports=$(nm -D --defined-only "$lib" | awk '{print $3}' | grep -v '^_' | sort | tr '\n' ' ')
want=$(echo $expected_exports | tr ' ' '\n' | sort | tr '\n' ' ')
status=0
if [ "$exports" != "$want" ]; then
  echo "exports differ:"; echo " got:  $exports"; echo " want: $want"; status=1
fi
# Defined symbols starting with _ other than the linker's own are stray exports.
stray=$(nm -D --defined-only "$lib" | awk '{print $3}' | grep '^_' | grep -v -E '^(_init|_fini|_edata|_end|__bss_start)$' || true)
if [ -n "$stray" ]; then echo "stray exports: $stray"; status=1; fi

for sym in $(nm -D --undefined-only "$lib" | awk '{print $2}' | sed 's/@.*//'); do
  case " $host_services " in *" $sym "*) continue ;; esac
  case "$sym" in
    __cxa_finalize|_ITM_*|__gmon_start__) continue ;;
  esac
  # Anything else must come from the C library.
  if ! nm -D --defined-only "$libc" | awk '{print $3}' | sed 's/@.*//' | grep -qx "$sym"; then
    echo "undefined symbol not from libc: $sym"; status=1
  fi
done
# Each host service stays undefined, for the loading process to provide.
imported=$(nm -D --undefined-only "$lib" | awk '{print $2}' | sed 's/@.*//')
for sym in $host_services; do
  echo "$imported" | grep -qx "$sym" || { echo "host service not imported: $sym"; status=1; }
done
needed=$(readelf -d "$lib" | awk '/NEEDED/ {print $5}' | tr -d '[]' | tr '\n' ' ')
for n in $needed; do
  case "$n" in libc.so.*) ;; *) echo "unexpected dependency: $n"; status=1 ;; esac
done
[ $status -eq 0 ] && echo "module symbols ok: $(echo $exports | wc -w) exports; needs: $needed"
exit $status
