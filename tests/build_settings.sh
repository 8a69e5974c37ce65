# The settings a build directory was configured with, read from its CMakeCache.txt; sourced.
#   buildSetting BUILD_DIR NAME
#       prints the value of the cache variable NAME (of any type: STRING, BOOL, INTERNAL...);
#       fails, saying so, where BUILD_DIR is not configured or has no such variable.

buildSetting() {
  local build=$1 name=$2 line
  if [[ ! -f $build/CMakeCache.txt ]]; then
    echo "$build is not a configured build directory (no CMakeCache.txt)" >&2
    return 2
  fi
  line=$(grep -m 1 "^$name:[A-Z]*=" "$build/CMakeCache.txt") || {
    echo "$build/CMakeCache.txt sets no $name" >&2
    return 2
  }
  printf '%s\n' "${line#*=}"
}
