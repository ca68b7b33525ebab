#!/bin/sh
# Installs the built library into a scratch prefix, then builds and runs a
# small consumer against it twice: with find_package and with pkg-config.
set -eu
build=$1
src=$2
work=$3
rm -rf "$work"
mkdir -p "$work"
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
libdir=$(find "$prefix" -name 'libvorlume.so.0' -exec dirname {} \; | head -n 1)
[ -n "$libdir" ] || { echo "libvorlume.so.0 not installed"; exit 1; }
[ -L "$libdir/libvorlume.so" ] || { echo "libvorlume.so link missing"; exit 1; }
[ -f "$prefix/include/vorlume.h" ] || { echo "header not installed"; exit 1; }

cmake -S "$src" -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/cmake-build" >/dev/null
out=$(LD_LIBRARY_PATH="$libdir" "$work/cmake-build/consumer")
[ "$out" = "series 1" ] || { echo "cmake consumer printed: $out"; exit 1; }

pcdir=$(dirname "$(find "$prefix" -name vorlume.pc | head -n 1)")
# The .pc file names the configured prefix; point pkg-config at the scratch one.
flags=$(PKG_CONFIG_PATH="$pcdir" pkg-config --define-variable=prefix="$prefix" --cflags --libs vorlume)
cc -o "$work/pc-consumer" "$src/consumer.c" $flags
out=$(LD_LIBRARY_PATH="$libdir" "$work/pc-consumer")
[ "$out" = "series 1" ] || { echo "pkg-config consumer printed: $out"; exit 1; }
echo "embed: cmake and pkg-config consumers built and ran"
