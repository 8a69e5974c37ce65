# For a script that does part of its work inside the test world (test_world.sh); sourced.
#   insideTestWorld
#       true where the script already runs inside it.
#   runSelfInTestWorld BUILD_DIR [--binary BINARY] ARGUMENTS...
#       runs the script again inside the test world of BUILD_DIR, as "bash SCRIPT ARGUMENTS...",
#       and returns its exit status; VELMORA_SERVED and the rest of the environment go along.
# The usual shape:
#   if ! insideTestWorld; then
#     ...checks and preparations...
#     runSelfInTestWorld "$build" ARGUMENTS...
#     exit
#   fi
#   ...the part inside...

insideTestWorld() {
  [[ -n ${VELMORA_TEST_WORLD:-} ]]
}

runSelfInTestWorld() {
  local build=$1
  shift
  local binary=()
  if [[ ${1:-} == --binary ]]; then
    binary=(--binary "$2")
    shift 2
  fi
  "$(dirname "${BASH_SOURCE[0]}")/test_world.sh" --build "$build" ${binary[@]+"${binary[@]}"} \
    bash "$(realpath "$0")" "$@"
}
