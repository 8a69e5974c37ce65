#!/usr/bin/env bash
# Checks the C and C++ sources: clang-format's layout (.clang-format) for every file, and
# clang-tidy's checks (.clang-tidy) for the check's own sources, with the compile commands of
# the given build directory (default build/release).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}

mapfile -t all < <(git ls-files '*.c' '*.cc' '*.h')
clang-format --dry-run -Werror "${all[@]}"
echo "clang-format: ${#all[@]} files laid out as .clang-format says"

# -Wno-restrict is for g++ only; clang would otherwise stop at it.
git ls-files 'check_velmora_host/*.cc' |
  xargs -P "$(nproc)" -n 4 clang-tidy -p "$build" --quiet --extra-arg=-Wno-unknown-warning-option \
    2> >(grep -v ' warnings\? generated\.$' >&2)
echo "clang-tidy: clean"
