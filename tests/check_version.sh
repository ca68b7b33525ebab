#!/usr/bin/env bash
# The version is written once, in include/vorlume.h. The files that cannot
# read it from there carry a copy, and this check keeps the copies equal:
# the Python package, the graph page's package file and the changelog's
# newest entry.
set -euo pipefail
root=$1
header=$(awk '/^#define VORLUME_VERSION_(MAJOR|MINOR|PATCH) / { v = v (v == "" ? "" : ".") $3 } END { print v }' "$root/include/vorlume.h")
fail=0
check() {
  if [ "$2" != "$header" ]; then
    echo "version: $1 says '$2', include/vorlume.h says '$header'" >&2
    fail=1
  fi
}
check python/vorlume/__init__.py "$(sed -n 's/^__version__ = "\(.*\)"$/\1/p' "$root/python/vorlume/__init__.py")"
check web/package.json "$(sed -n '0,/"version"/s/^  "version": "\(.*\)",$/\1/p' "$root/web/package.json")"
check CHANGELOG.md "$(sed -n '0,/^## /s/^## \([0-9.]*\).*/\1/p' "$root/CHANGELOG.md")"
[ "$fail" -eq 0 ] && echo "version $header everywhere"
exit "$fail"
