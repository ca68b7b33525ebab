#!/bin/sh
# Installs the build into a scratch prefix, then from there builds and runs a
# small consumer twice (with find_package and with pkg-config) and, when the
# build has it, checks the systemd unit installed with it and starts the
# installed vorlume-server, asks it /-/healthy and stops it. Nothing points
# the programs at the prefix's library but what the package itself carries
# (the .pc file, the CMake package, the RUNPATH).
#
#   check_embed.sh BUILD_DIR CONSUMER_SRC WORK_DIR HAS_SERVER(0|1)
set -eu
build=$1
src=$2
work=$3
has_server=${4:-0}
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
flags=$(PKG_CONFIG_PATH="$pcdir" pkg-config --cflags --libs vorlume)
case "$flags" in
  *"$prefix"*) ;;
  *) echo "pkg-config flags do not name the scratch prefix: $flags"; exit 1 ;;
esac
cc -o "$work/pc-consumer" "$src/consumer.c" $flags
out=$(LD_LIBRARY_PATH="$libdir" "$work/pc-consumer")
[ "$out" = "series 1" ] || { echo "pkg-config consumer printed: $out"; exit 1; }
echo "embed: cmake and pkg-config consumers built and ran"

[ "$has_server" = 1 ] || exit 0
server=$prefix/bin/vorlume-server
[ -x "$server" ] || { echo "vorlume-server not installed"; exit 1; }
found=$(env -u LD_LIBRARY_PATH ldd "$server" | awk '$1 == "libvorlume.so.0" { print $3 }')
# The server may carry the library statically; if it loads the shared one,
# that must be the prefix's.
if [ -n "$found" ] && [ "$(realpath "$found")" != "$(realpath "$libdir/libvorlume.so.0")" ]; then
  echo "installed vorlume-server does not find the prefix's library:"
  env -u LD_LIBRARY_PATH ldd "$server"
  exit 1
fi
# The unit installed with it names this prefix's server, whatever prefix the
# install took, and systemd finds nothing wrong in it.
unit=$(find "$prefix" -name vorlume-server.service | head -n 1)
[ -n "$unit" ] || { echo "vorlume-server.service not installed"; exit 1; }
grep -qx "ExecStart=$server .*" "$unit" || { echo "the installed unit does not start $server:"; grep '^ExecStart=' "$unit"; exit 1; }
if command -v systemd-analyze >/dev/null 2>&1; then
  systemd-analyze verify --man=no "$unit" || { echo "systemd-analyze verify refused the installed unit"; exit 1; }
fi
env -u LD_LIBRARY_PATH "$server" --listen 127.0.0.1:0 >"$work/server.out" 2>"$work/server.err" &
pid=$!
trap 'kill "$pid" 2>/dev/null || true' EXIT
tries=0
while [ ! -s "$work/server.out" ] && [ "$tries" -lt 300 ] && kill -0 "$pid" 2>/dev/null; do
  sleep 0.1
  tries=$((tries + 1))
done
address=$(head -n 1 "$work/server.out")
[ -n "$address" ] || { echo "installed vorlume-server did not start:"; cat "$work/server.err"; exit 1; }
health=$(curl -sS --max-time 10 "http://$address/-/healthy")
kill -TERM "$pid"
rc=0
wait "$pid" || rc=$?
trap - EXIT
[ "$health" = "vorlume-server is Healthy." ] || { echo "/-/healthy answered: $health"; exit 1; }
[ "$rc" -eq 0 ] || { echo "installed vorlume-server exited with $rc"; cat "$work/server.err"; exit 1; }
echo "embed: the installed vorlume-server started, answered /-/healthy and stopped"
