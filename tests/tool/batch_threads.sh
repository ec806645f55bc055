#!/bin/sh
# `pngfilter batch -j 8` over the test data gives the reports `-j 1` gives
# (in any order), one per file, and no sanitizer reports a thing (in the
# ThreadSanitizer build of scripts/test, the tool's race check).
#   batch_threads.sh TOOL DATA_DIR
set -eu
tool=$1 data=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAILED: $*"; exit 1; }
for j in 1 8; do
  status=0
  "$tool" batch -j "$j" --json --no-progress "$data" >"$tmp/out$j.json" 2>"$tmp/err$j.txt" || status=$?
  # 1: some of the crasher files fail, as they should.
  [ "$status" -le 1 ] || fail "-j $j exited with $status: $(head -c 4000 "$tmp/err$j.txt")"
  if grep -q "Sanitizer" "$tmp/err$j.txt"; then
    fail "-j $j: $(head -c 4000 "$tmp/err$j.txt")"
  fi
  sed 's/,"milliseconds":[0-9.e+-]*//' "$tmp/out$j.json" | sort >"$tmp/reports$j.txt"
done
files=$(find "$data" -name '*.png' | wc -l)
[ "$(wc -l <"$tmp/reports8.txt")" -eq "$files" ] || fail "$(wc -l <"$tmp/reports8.txt") reports for $files files"
cmp -s "$tmp/reports1.txt" "$tmp/reports8.txt" || fail "-j 8 reports differ from -j 1: $(diff "$tmp/reports1.txt" "$tmp/reports8.txt" | head -5)"
echo "batch -j 8: $files files, the same reports as -j 1"
