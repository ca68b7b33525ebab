#!/bin/sh
# Compares the shared library's exported symbols with the expected list:
# the dynamic symbols of an ELF library, the export table of a DLL. A DLL
# must also import from nothing but KERNEL32 and the C runtime, so it runs
# without any mingw runtime DLL beside it.
#   check_exports.sh LIBRARY EXPECTED [OBJDUMP]
set -eu
lib=$1
expected=$2
objdump=${3:-objdump}
case "$lib" in
  *.dll)
    table=$("$objdump" -p "$lib")
    # The name table follows "[Ordinal/Name Pointer] Table" and ends at a blank line.
    actual=$(echo "$table" | awk '/\[Ordinal\/Name Pointer\] Table/ { on = 1; next }
                                   on && NF == 0 { on = 0 }
                                   on { print $NF }' | sort -u)
    imports=$(echo "$table" | awk '/DLL Name:/ { print toupper($3) }' | sort -u)
    stray=$(echo "$imports" | grep -v -x -e KERNEL32.DLL -e MSVCRT.DLL || true)
    if [ -n "$stray" ]; then
      echo "$lib imports from more than KERNEL32 and the C runtime:"; echo "$stray"
      exit 1
    fi
    ;;
  *)
    actual=$(nm -D --defined-only "$lib" | awk '{print $3}' | sed 's/@.*//' | grep -v '^$' | sort -u)
    ;;
esac
want=$(grep -v '^#' "$expected" | grep -v '^$' | sort -u)
if [ "$actual" != "$want" ]; then
  echo "exported symbols differ from $expected"
  echo "--- expected"; echo "$want"
  echo "--- actual"; echo "$actual"
  exit 1
fi
echo "exports: $(echo "$actual" | wc -l) symbols, as expected"
