#!/bin/sh
# Builds the Debian packages from a build folder with CPack and checks what
# each holds and declares: the library under its SONAME, the development
# files beside the .so link, the server with a unit that starts
# /usr/bin/vorlume-server, and dependencies read off the binaries. Then
# unpacks the server package into a scratch root and runs the unit's own
# command line from there (its address moved to a free port, its state
# directory to a scratch folder): the server starts, answers /-/ready and
# stops. Installing on a fresh system is scripts/check-fresh-machine
# --packages.
#
#   check_packages.sh BUILD_DIR WORK_DIR
set -eu
build=$1
work=$2
rm -rf "$work"
mkdir -p "$work/debs" "$work/root" "$work/state"
cpack --config "$build/CPackConfig.cmake" -B "$work/debs" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; exit 1; }

deb() { ls "$work/debs"/"$1"_*.deb 2>/dev/null | head -n 1; }
fail() { echo "packages: $*"; exit 1; }
lib=$(deb libvorlume0); dev=$(deb libvorlume-dev); srv=$(deb vorlume-server)
[ -n "$lib" ] && [ -n "$dev" ] && [ -n "$srv" ] || { ls "$work/debs"; fail "not every package was built"; }

has() { dpkg-deb -c "$1" | awk '{ print $6 }' | grep -qx "./$2" || fail "$(basename "$1") lacks /$2"; }
field() { dpkg-deb -f "$1" "$2"; }
soname=$(objdump -p "$build/libvorlume.so" | awk '$1 == "SONAME" { print $2 }')
[ -n "$soname" ] || fail "the built library has no SONAME"
has "$lib" "usr/lib/$soname"
has "$lib" "usr/share/doc/vorlume/LICENSE"
has "$dev" "usr/include/vorlume.h"
has "$dev" "usr/lib/libvorlume.so"
has "$dev" "usr/lib/pkgconfig/vorlume.pc"
has "$dev" "usr/lib/cmake/vorlume/vorlumeConfig.cmake"
has "$srv" "usr/bin/vorlume-server"
has "$srv" "usr/lib/systemd/system/vorlume-server.service"
has "$srv" "usr/share/man/man1/vorlume-server.1"
dpkg-deb -c "$lib" | grep -q 'usr/include' && fail "the library package holds development files"
case "$(field "$dev" Depends)" in
  *"$(field "$lib" Package) (= $(field "$lib" Version))"*) ;;
  *) fail "libvorlume-dev does not depend on its library at the same version: $(field "$dev" Depends)" ;;
esac
for need in libc6 libyyjson0; do
  field "$lib" Depends | grep -q "$need" || fail "libvorlume0 does not declare $need: $(field "$lib" Depends)"
done
for need in libc6 libmicrohttpd12 libyyjson0 zlib1g; do
  field "$srv" Depends | grep -q "$need" || fail "vorlume-server does not declare $need: $(field "$srv" Depends)"
done
echo "packages: $(basename "$lib"), $(basename "$dev"), $(basename "$srv") hold and declare what they should"

dpkg-deb -x "$srv" "$work/root"
line=$(sed -n 's/^ExecStart=//p' "$work/root/usr/lib/systemd/system/vorlume-server.service")
case "$line" in
  /usr/bin/vorlume-server\ *) ;;
  *) fail "the unit starts: $line" ;;
esac
# The unit's command line, run from the unpacked root.
cmd=$(printf '%s\n' "$line" | sed -e "s#^/usr/bin/vorlume-server#$work/root/usr/bin/vorlume-server#" \
  -e 's#--listen [^ ]*#--listen 127.0.0.1:0#' -e "s#\${STATE_DIRECTORY}#$work/state#")
# shellcheck disable=SC2086
$cmd >"$work/server.out" 2>"$work/server.err" &
pid=$!
trap 'kill "$pid" 2>/dev/null || true' EXIT
tries=0
while [ ! -s "$work/server.out" ] && [ "$tries" -lt 300 ] && kill -0 "$pid" 2>/dev/null; do
  sleep 0.1
  tries=$((tries + 1))
done
address=$(head -n 1 "$work/server.out")
[ -n "$address" ] || { cat "$work/server.err"; fail "the unit's command line did not start the server"; }
ready=$(curl -sS --max-time 10 "http://$address/-/ready")
kill -TERM "$pid"
rc=0
wait "$pid" || rc=$?
trap - EXIT
[ "$ready" = "vorlume-server is Ready." ] || fail "/-/ready answered: $ready"
[ "$rc" -eq 0 ] || { cat "$work/server.err"; fail "the server exited with $rc"; }
echo "packages: the unpacked server ran from its unit's command line, answered /-/ready and stopped"
