# Shared by the scripts in this folder: source it from the repository root.

# configure_build DIR ARGS...: configures the build folder DIR with CMake,
# passing ARGS on. The generator is $VORLUME_GENERATOR when set, else Ninja
# when it is installed, else CMake's default (Unix Makefiles); a folder last
# configured with another generator is started afresh, since CMake refuses
# to switch.
configure_build() {
  local dir=$1; shift
  local generator=${VORLUME_GENERATOR:-}
  if [ -z "$generator" ]; then
    generator="Unix Makefiles"
    command -v ninja >/dev/null 2>&1 && generator=Ninja
  fi
  if [ -f "$dir/CMakeCache.txt" ] && ! grep -qx "CMAKE_GENERATOR:INTERNAL=$generator" "$dir/CMakeCache.txt"; then
    rm -rf "$dir"
  fi
  cmake -S . -B "$dir" -G "$generator" "$@" >/dev/null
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
