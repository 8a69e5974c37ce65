#!/usr/bin/env bash
# Runs COMMAND inside the test world: private network and mount namespaces where /etc/hosts,
# the trust store and /var/cache are the tests' own, with test certificates made fresh for
# every run. Usage:
#   test_world.sh --build BUILD_DIR [--binary BINARY] COMMAND...
# The hosts, the cache directory and the check user are those BUILD_DIR was configured with
# (build_settings.sh); BINARY, the check the tests run, is BUILD_DIR/check_velmora_host unless
# named. Both hosts are 127.0.0.1 there, and the test CA is the only one trusted.
# With VELMORA_SERVED=1 in the environment, the resident helper built in BUILD_DIR serves the
# runs: BINARY goes where the plugin looks for the check, the helper (as the check user) listens
# on its socket in a private /run, and VELMORA_BINARY is the plugin (VELMORA_HELPER_PID its pid,
# VELMORA_HELPER_LOG its standard error).
# COMMAND runs in the directory this was started from, with VELMORA_BINARY, VELMORA_BUILD,
# VELMORA_UPDATE_HOST, VELMORA_AGENT_HOST, VELMORA_CACHE_DIRECTORY, VELMORA_CHECK_USER,
# VELMORA_UNKNOWN_EXIT_STATUS and VELMORA_CERTS (the CA's and the servers' certificates) set,
# and VELMORA_TEST_WORLD=1. A script that does part of its work inside runs itself there with
# runSelfInTestWorld (test_world_entry.sh). Runs as root or as an ordinary user with
# subordinate ids (see user_namespace.sh).
set -euo pipefail

usage() {
  echo "usage: $0 --build BUILD_DIR [--binary BINARY] COMMAND..." >&2
  exit 2
}
self=$(realpath "$0")
here=$(dirname "$self")
source "$here/build_settings.sh"
source "$here/test_world_entry.sh"
[[ $# -ge 3 && $1 == --build ]] || usage
build=$(realpath "$2")
binary=$build/check_velmora_host
shift 2
if [[ $1 == --binary ]]; then
  [[ $# -ge 3 ]] || usage
  binary=$(realpath -m "$2")
  shift 2
fi
command=("$@")
update_host=$(buildSetting "$build" UPDATE_SERVICE_HOST)
agent_host=$(buildSetting "$build" AGENT_REGISTRY_HOST)
cache_directory=$(buildSetting "$build" CACHE_DIRECTORY)
check_user=$(buildSetting "$build" CHECK_USER)
unknown_exit_status=$(buildSetting "$build" UNKNOWN_EXIT_STATUS)
if [[ $cache_directory != /var/cache/*/ ]]; then
  echo "$0: the cache directory must lie below /var/cache, which the tests replace" >&2
  exit 2
fi

if ! insideTestWorld; then
  # As an ordinary user, in a user namespace of its own too.
  source "$here/user_namespace.sh"
  user_namespace_options || exit 1
  # In a PID namespace of its own too, so that whatever it started ends with it.
  exec env VELMORA_TEST_WORLD=1 unshare ${user_namespace[@]+"${user_namespace[@]}"} --net --mount \
    --pid --fork --mount-proc \
    -- "$self" --build "$build" --binary "$binary" "${command[@]}"
fi

# Nothing mounted here may leak back to the host.
mount --make-rprivate /
ip link set lo up

work=$(mktemp -d /tmp/velmora-world.XXXXXX)
# Mounts inside work end with the namespace, processes left running (a helper) with its PIDs.
trap 'rm -rf "$work" 2>/dev/null || true' EXIT
certs=$work/certs
mkdir -p "$certs" "$work/trust" "$work/var-cache"

# Test certificates, made fresh for every run: a CA the test trusts, a server certificate
# from it for both hosts, one from it for another name, and a self-signed one nobody trusts.
quietly() {  # runs a command, showing its chatter only when it fails
  "$@" 2>"$work/command.log" || { cat "$work/command.log" >&2; return 1; }
}
issue() {  # issue NAME SUBJECT_ALT_NAMES [self]
  local name=$1 sans=$2 self=${3:-}
  quietly openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -keyout "$certs/$name.key" -subj "/CN=$name" -out "$certs/$name.csr"
  printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' \
    "$sans" >"$certs/$name.ext"
  if [[ -n "$self" ]]; then
    quietly openssl x509 -req -in "$certs/$name.csr" -key "$certs/$name.key" -days 2 \
      -extfile "$certs/$name.ext" -out "$certs/$name.pem"
  else
    quietly openssl x509 -req -in "$certs/$name.csr" -CA "$certs/ca.pem" -CAkey "$certs/ca.key" \
      -CAcreateserial -days 2 -extfile "$certs/$name.ext" -out "$certs/$name.pem"
  fi
}
quietly openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
  -keyout "$certs/ca.key" -subj "/CN=velmora test CA" -out "$certs/ca.pem" \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign \
 
issue server "DNS:$update_host,DNS:$agent_host"
issue wrong-name "DNS:wrong.$update_host"
issue untrusted "DNS:$update_host,DNS:$agent_host" self

# The trust store holds the test CA alone, as the bundle and as a hashed directory entry.
cp "$certs/ca.pem" "$work/trust/velmora-test-ca.pem"
cp "$certs/ca.pem" "$work/trust/ca-certificates.crt"
ln -s velmora-test-ca.pem "$work/trust/$(openssl x509 -hash -noout -in "$certs/ca.pem").0"
printf '127.0.0.1 localhost %s %s\n::1 localhost\n' "$update_host" "$agent_host" >"$work/hosts"

mount --bind "$work/trust" /etc/ssl/certs
mount --bind "$work/hosts" /etc/hosts
mount --bind "$work/var-cache" /var/cache

export VELMORA_BINARY=$binary
if [[ -n ${VELMORA_SERVED:-} ]]; then
  socket=$(buildSetting "$build" HELPER_SOCKET)
  standalone=$(buildSetting "$build" STANDALONE_CHECK)
  # A private /run for the socket, and the check where the plugin runs it: an overlay on the
  # directory above it whose changes end with the namespace.
  mount -t tmpfs -o mode=0755 tmpfs /run
  mkdir -p "$work/layer"
  mount -t tmpfs tmpfs "$work/layer"
  libexec=$(dirname "$(dirname "$standalone")")
  mkdir "$work/layer/upper" "$work/layer/work"
  mount -t overlay overlay \
    -o "lowerdir=$libexec,upperdir=$work/layer/upper,workdir=$work/layer/work" "$libexec"
  install -D -m 0755 "$binary" "$standalone"
  # As an admin starts it by hand: root makes the socket in root's own directory, and the
  # helper serves as the check user.
  install -d -m 0755 -o root -g root "$(dirname "$socket")"
  "$build/check_velmora_hostd" --listen "$socket" 2>>"$work/helper.log" &
  export VELMORA_HELPER_PID=$! VELMORA_HELPER_LOG=$work/helper.log
  disown  # ended with the world, quietly
  for _ in $(seq 100); do
    [[ -S $socket ]] && break
    sleep 0.05
  done
  [[ -S $socket ]] || { echo "$0: the helper did not listen at $socket" >&2; exit 1; }
  export VELMORA_BINARY=$build/plugin/check_velmora_host VELMORA_HELPER_SOCKET=$socket
  export VELMORA_STANDALONE_CHECK=$standalone VELMORA_HELPER=$build/check_velmora_hostd
fi
export VELMORA_BUILD=$build
export VELMORA_UPDATE_HOST=$update_host
export VELMORA_AGENT_HOST=$agent_host
export VELMORA_CACHE_DIRECTORY=$cache_directory
export VELMORA_CHECK_USER=$check_user
export VELMORA_UNKNOWN_EXIT_STATUS=$unknown_exit_status
export VELMORA_CERTS=$certs
"${command[@]}"
