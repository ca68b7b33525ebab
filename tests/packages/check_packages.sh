#!/bin/sh
# Builds the Debian packages from a build folder with CPack and checks what
# each holds and declares: the library under its SONAME in the multiarch
# folder, the development files beside the .so link, the server with a unit
# that starts /usr/bin/vorlume-server with the options of its conffile
# /etc/default/vorlume-server, a copyright file and changelogs in every
# package's doc folder, the man page compressed, and dependencies read off
# the binaries; lintian, when installed, finds no error or warning. Then
# unpacks the server package into a scratch root and runs the unit's own
# command line from there (its state directory moved to a scratch folder,
# its address to a free port through ARGS, as an admin would): the server
# starts, answers /-/ready and stops. As root, it also installs, upgrades,
# removes and purges the server package with dpkg in a scratch root whose
# systemctl, deb-systemd-helper and deb-systemd-invoke only log their calls,
# once as if systemd ran there and once as in a chroot. Installing on a fresh
# system is scripts/check-fresh-machine --packages.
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
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)
has "$lib" "usr/lib/$multiarch/$soname"
has "$dev" "usr/include/vorlume.h"
has "$dev" "usr/lib/$multiarch/libvorlume.so"
has "$dev" "usr/lib/$multiarch/pkgconfig/vorlume.pc"
has "$dev" "usr/lib/$multiarch/cmake/vorlume/vorlumeConfig.cmake"
has "$srv" "usr/bin/vorlume-server"
has "$srv" "usr/lib/systemd/system/vorlume-server.service"
has "$srv" "usr/share/man/man1/vorlume-server.1.gz"
has "$srv" "etc/default/vorlume-server"
for p in "$lib" "$dev" "$srv"; do
  name=$(field "$p" Package)
  for f in copyright changelog.gz changelog.Debian.gz; do has "$p" "usr/share/doc/$name/$f"; done
  dpkg-deb --fsys-tarfile "$p" | tar -xOf - "./usr/share/doc/$name/copyright" |
    head -n 1 | grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
    fail "$name's copyright is not in the machine-readable format"
  case "$(field "$p" Maintainer) $(field "$p" Homepage)" in
    *localhost*) fail "$name names localhost: $(field "$p" Maintainer) $(field "$p" Homepage)" ;;
  esac
done
[ "$(dpkg-deb --ctrl-tarfile "$srv" | tar -xOf - ./conffiles)" = /etc/default/vorlume-server ] ||
  fail "/etc/default/vorlume-server is not the server package's conffile"
[ "$(dpkg-deb --ctrl-tarfile "$lib" | tar -xOf - ./triggers)" = "activate-noawait ldconfig" ] ||
  fail "the library package has no ldconfig trigger"
if command -v lintian >/dev/null 2>&1; then
  out=$(lintian --fail-on error,warning "$lib" "$dev" "$srv" 2>&1) ||
    { printf '%s\n' "$out"; fail "lintian found errors or warnings"; }
  echo "packages: lintian finds no error or warning"
fi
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
unit="$work/root/usr/lib/systemd/system/vorlume-server.service"
line=$(sed -n 's/^ExecStart=//p' "$unit")
case "$line" in
  "/usr/bin/vorlume-server "*' $ARGS') ;;
  *) fail "the unit starts: $line" ;;
esac
grep -qx 'EnvironmentFile=-/etc/default/vorlume-server' "$unit" || fail "the unit does not read /etc/default/vorlume-server"
grep -q '^ARGS=""$' "$work/root/etc/default/vorlume-server" || fail "/etc/default/vorlume-server sets no empty ARGS"
# The unit's command line, run from the unpacked root as systemd runs it,
# with ARGS as an admin would set it: a later --listen takes the place of
# the unit's.
ARGS="--listen 127.0.0.1:0"
# shellcheck disable=SC2016
cmd=$(printf '%s\n' "$line" | sed -e "s#^/usr/bin/vorlume-server#$work/root/usr/bin/vorlume-server#" \
  -e "s#\${STATE_DIRECTORY}#$work/state#" -e "s#\\\$ARGS#$ARGS#")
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
[ "$address" != 127.0.0.1:9477 ] || fail "ARGS's --listen did not take the place of the unit's"
[ "$rc" -eq 0 ] || { cat "$work/server.err"; fail "the server exited with $rc"; }
echo "packages: the unpacked server ran from its unit's command line, answered /-/ready and stopped"

# The maintainer scripts, run by dpkg itself in a scratch root (dpkg
# chroots into it for them, so this needs root): a shell, and stand-ins for
# the systemd helpers that log how they were called.
if [ "$(id -u)" -ne 0 ]; then
  echo "packages: the maintainer scripts were not run (dpkg --root needs root)"
  exit 0
fi
# make_root DIR: an empty system with a shell, rm and the logging helpers.
make_root() {
  r=$1
  mkdir -p "$r/var/lib/dpkg/info" "$r/var/lib/dpkg/updates" "$r/bin" "$r/usr/bin" "$r/tmp" "$r/dev"
  : >"$r/var/lib/dpkg/status"
  mknod -m 666 "$r/dev/null" c 1 3
  cp /bin/dash "$r/bin/sh"
  cp /bin/rm "$r/bin/rm"
  for so in $({ ldd /bin/dash; ldd /bin/rm; } | grep -o '/[^ ]*' | sort -u); do
    mkdir -p "$r$(dirname "$so")"
    cp "$so" "$r$so"
  done
  for tool in systemctl deb-systemd-helper deb-systemd-invoke; do
    printf '#!/bin/sh\necho "%s $*" >>/calls\n' "$tool" >"$r/usr/bin/$tool"
    chmod 755 "$r/usr/bin/$tool"
  done
}
# step ROOT WHAT DPKG-ARGS...: runs dpkg in ROOT and prints the calls it made.
step() {
  r=$1 what=$2
  shift 2
  : >"$r/calls"
  dpkg --root="$r" --force-depends "$@" >"$work/dpkg.log" 2>&1 ||
    { cat "$work/dpkg.log"; fail "dpkg $what failed"; }
  sed 's/^/  /' "$r/calls"
}
expect() { [ "$1" = "$2" ] || fail "$3: expected the calls
$2
but got
$1"; }
svc=vorlume-server.service
root=$work/dpkg-systemd
make_root "$root"
mkdir -p "$root/run/systemd/system"
expect "$(step "$root" install -i "$srv")" "  deb-systemd-helper --quiet was-enabled $svc
  deb-systemd-helper enable $svc
  systemctl --system daemon-reload
  deb-systemd-invoke start $svc" "installing where systemd runs"
echo 'ARGS="--collect 2"' >"$root/etc/default/vorlume-server"
expect "$(step "$root" upgrade -i "$srv")" "  deb-systemd-helper --quiet was-enabled $svc
  deb-systemd-helper enable $svc
  systemctl --system daemon-reload
  deb-systemd-invoke restart $svc" "upgrading where systemd runs"
[ "$(cat "$root/etc/default/vorlume-server")" = 'ARGS="--collect 2"' ] || fail "an upgrade replaced the admin's /etc/default/vorlume-server"
expect "$(step "$root" remove -r vorlume-server)" "  deb-systemd-invoke stop $svc
  systemctl --system daemon-reload" "removing where systemd runs"
[ ! -e "$root/usr/bin/vorlume-server" ] && [ -f "$root/etc/default/vorlume-server" ] ||
  fail "a removal left the server or took the conffile"
mkdir -p "$root/var/lib/private/vorlume" && : >"$root/var/lib/private/vorlume/wal"
expect "$(step "$root" purge -P vorlume-server)" "  deb-systemd-helper purge $svc" "purging"
[ ! -e "$root/etc/default/vorlume-server" ] && [ ! -e "$root/var/lib/private/vorlume" ] ||
  fail "a purge left /etc/default/vorlume-server or the history"
# As in a chroot or a container: no systemd, so nothing is started, stopped
# or reloaded; the unit is still enabled for when systemd runs.
root=$work/dpkg-chroot
make_root "$root"
expect "$(step "$root" install -i "$srv")" "  deb-systemd-helper --quiet was-enabled $svc
  deb-systemd-helper enable $svc" "installing where systemd does not run"
expect "$(step "$root" upgrade -i "$srv")" "  deb-systemd-helper --quiet was-enabled $svc
  deb-systemd-helper enable $svc" "upgrading where systemd does not run"
expect "$(step "$root" remove -r vorlume-server)" "" "removing where systemd does not run"
echo "packages: dpkg installed, upgraded, removed and purged the server, its unit enabled, started, restarted and stopped as dh_installsystemd does"
