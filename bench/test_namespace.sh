# Sourced by the whole-run benchmarks, outside the namespaces: how they enter them.

# inTestNamespace BUILD_DIR BINARY COMMAND...
# Runs COMMAND inside the end-to-end tests' namespaces (tests/e2e/run.sh) for BINARY, with the
# service hosts and the cache directory that BUILD_DIR was configured with.
inTestNamespace() {
  local build=$1 binary=$2 name
  shift 2
  local -a settings=()
  for name in UPDATE_SERVICE_HOST AGENT_REGISTRY_HOST CACHE_DIRECTORY; do
    settings+=("$(sed -n "s/^$name:STRING=//p" "$build/CMakeCache.txt")")
  done
  "$(dirname "${BASH_SOURCE[0]}")/../tests/e2e/run.sh" "$binary" "${settings[@]}" "$@"
}
