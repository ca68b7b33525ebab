#!/bin/sh
# Compares the shared library's defined dynamic symbols with the expected list.
set -eu
lib=$1
expected=$2
actual=$(nm -D --defined-only "$lib" | awk '{print $3}' | sed 's/@.*//' | grep -v '^$' | sort -u)
want=$(grep -v '^#' "$expected" | grep -v '^$' | sort -u)
if [ "$actual" != "$want" ]; then
  echo "exported symbols differ from $expected"
  echo "--- expected"; echo "$want"
  echo "--- actual"; echo "$actual"
  exit 1
fi
echo "exports: $(echo "$actual" | wc -l) symbols, as expected"
