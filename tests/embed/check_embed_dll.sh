#!/bin/sh
# The Windows counterpart of check_embed.sh: installs the cross build into a
# scratch prefix, checks that the DLL, its import library, its .def and the
# header are there, then builds the consumer with the cross compiler from
# those files alone, puts the DLL beside it and runs it (under wine).
#
#   check_embed_dll.sh BUILD_DIR CONSUMER_SRC WORK_DIR CC [EMULATOR]
set -eu
build=$1
src=$2
work=$3
cc=$4
emulator=${5:-}
rm -rf "$work"
mkdir -p "$work"
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
for f in bin/vorlume.dll lib/libvorlume.dll.a lib/vorlume.def include/vorlume.h; do
  [ -f "$prefix/$f" ] || { echo "$f not installed"; exit 1; }
done
"$cc" -std=c11 -o "$work/consumer.exe" "$src/consumer.c" -I"$prefix/include" -L"$prefix/lib" -lvorlume
cp "$prefix/bin/vorlume.dll" "$work/"
out=$($emulator "$work/consumer.exe" | tr -d '\r')
[ "$out" = "series 1" ] || { echo "consumer printed: $out"; exit 1; }
echo "embed: a consumer built against the installed import library ran with vorlume.dll"
