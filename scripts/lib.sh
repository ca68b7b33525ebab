# Shared by the scripts in this folder: source it from the repository root.

# configure_build DIR ARGS...: configures the build folder DIR with CMake,
# passing ARGS on. The generator is $VORLUME_GENERATOR when set, else Ninja
# when it is installed, else CMake's default (Unix Makefiles); a folder last
# configured with another generator is started afresh, since CMake refuses
# to switch.
configure_build() {
  configure_build_from . "$@"
}

# configure_build_from SRC DIR ARGS...: the same for the source tree SRC.
configure_build_from() {
  local src=$1 dir=$2; shift 2
  local generator=${VORLUME_GENERATOR:-}
  if [ -z "$generator" ]; then
    generator="Unix Makefiles"
    command -v ninja >/dev/null 2>&1 && generator=Ninja
  fi
  if [ -f "$dir/CMakeCache.txt" ] && ! grep -qx "CMAKE_GENERATOR:INTERNAL=$generator" "$dir/CMakeCache.txt"; then
    rm -rf "$dir"
  fi
  cmake -S "$src" -B "$dir" -G "$generator" "$@" >/dev/null
}

# configure_fuzz_build: build/fuzz, configured with clang 14 for the
# libFuzzer targets. Everything else is configured there too (with clang,
# warnings as errors), so that building all of it is the tree's clang build.
configure_fuzz_build() {
  CC=clang-14 CXX=clang++-14 configure_build build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVORLUME_FUZZ=ON -DVORLUME_WERROR=ON
}

# The libFuzzer targets, one name a line, as fuzz/targets.txt lists them.
fuzz_targets() {
  sed -e 's/#.*//' fuzz/targets.txt | awk 'NF { print $1 }'
}

# The largest input, in bytes, that fuzz target $1 is given.
fuzz_max_len() {
  sed -e 's/#.*//' fuzz/targets.txt | awk -v t="$1" '$1 == t { print $2 }'
}

# The project's C and C++ sources, one path a line: the files git tracks or
# would track, or (outside a git checkout) those under the source folders.
c_sources() {
  if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files --cached --others --exclude-standard -- '*.c' '*.cpp' '*.h' |
      while IFS= read -r f; do if [ -f "$f" ]; then printf '%s\n' "$f"; fi; done
  else
    find bench examples fuzz include server src tests web -name node_modules -prune -o \
      -type f \( -name '*.c' -o -name '*.cpp' -o -name '*.h' \) -print
  fi
}

# The Debian mirror this machine uses for bookworm, as its deb822 sources
# (or sources.list) name it; Debian's own when none does. New apt sources
# (forky for yyjson, deb-src for cross builds) go to the same mirror.
debian_mirror() {
  local mirror="" f
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    mirror=$(awk '
      /^URIs:/ { uri = $2 }
      /^Suites:/ { for (i = 2; i <= NF; i++) if ($i == "bookworm") found = 1 }
      /^$/ { if (found && uri != "") { print uri; done = 1; exit } uri = ""; found = 0 }
      END { if (!done && found && uri != "") print uri }' "$f")
    [ -n "$mirror" ] && break
  done
  if [ -z "$mirror" ] && [ -f /etc/apt/sources.list ]; then
    mirror=$(awk '$1 == "deb" && $3 ~ /^bookworm$/ { print $2; exit }' /etc/apt/sources.list)
  fi
  echo "${mirror:-http://deb.debian.org/debian}"
}
