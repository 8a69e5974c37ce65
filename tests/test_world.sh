#!/usr/bin/env bash
# Runs COMMAND inside the test world: private network and mount namespaces where /etc/hosts,
# the trust store and /var/cache are the tests' own, with test certificates made fresh for
# every run. Usage:
#   test_world.sh BINARY UPDATE_HOST AGENT_HOST CACHE_DIRECTORY COMMAND...
#   test_world.sh BINARY --build BUILD_DIR COMMAND...
# The second form takes the hosts and the cache directory that BUILD_DIR was configured with
# (its CMakeCache.txt). Both hosts are 127.0.0.1 there, and the test CA is the only one trusted.
# With VELMORA_SERVED=1 in the environment, the resident helper built beside BINARY serves the
# runs: BINARY goes where the plugin looks for the check, the helper (as the check user) listens
# on its socket in a private /run, and VELMORA_BINARY is the plugin (VELMORA_HELPER_PID its pid,
# VELMORA_HELPER_LOG its standard error).
# COMMAND runs in the directory this was started from, with VELMORA_BINARY,
# VELMORA_UPDATE_HOST, VELMORA_AGENT_HOST, VELMORA_CACHE_DIRECTORY and VELMORA_CERTS (the CA's
# and the servers' certificates) set, and VELMORA_TEST_WORLD=1: a script that does part of its
# work inside runs itself as COMMAND (bash "$self" ...) and tells the two parts apart by that
# variable. Runs as root or as an ordinary user with subordinate ids (see user_namespace.sh).
set -euo pipefail

usage() {
  echo "usage: $0 BINARY (UPDATE_HOST AGENT_HOST CACHE_DIRECTORY | --build BUILD_DIR) COMMAND..." >&2
  exit 2
}
self=$(realpath "$0")
here=$(dirname "$self")
[[ $# -ge 2 ]] || usage
binary=$(realpath "$1")
if [[ $2 == --build ]]; then
  [[ $# -ge 4 ]] || usage
  build=$3
  if [[ ! -f "$build/CMakeCache.txt" ]]; then
    echo "$0: $build is not a configured build directory (no CMakeCache.txt)" >&2
    exit 2
  fi
  setting() { sed -n "s/^$1:STRING=//p" "$build/CMakeCache.txt"; }
  update_host=$(setting UPDATE_SERVICE_HOST)
  agent_host=$(setting AGENT_REGISTRY_HOST)
  cache_directory=$(setting CACHE_DIRECTORY)
  shift 3
else
  [[ $# -ge 5 ]] || usage
  update_host=$2
  agent_host=$3
  cache_directory=$4
  shift 4
fi
command=("$@")
if [[ $cache_directory != /var/cache/*/ ]]; then
  echo "$0: the cache directory must lie below /var/cache, which the tests replace" >&2
  exit 2
fi

if [[ -z "${VELMORA_TEST_WORLD:-}" ]]; then
  # As an ordinary user, in a user namespace of its own too.
  source "$here/user_namespace.sh"
  user_namespace_options || exit 1
  # In a PID namespace of its own too, so that whatever it started ends with it.
  exec env VELMORA_TEST_WORLD=1 unshare ${user_namespace[@]+"${user_namespace[@]}"} --net --mount \
    --pid --fork --mount-proc \
    -- "$self" "$binary" "$update_host" "$agent_host" "$cache_directory" "${command[@]}"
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
  build=$(dirname "$binary")
  built() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
  socket=$(built HELPER_SOCKET)
  standalone=$(built STANDALONE_CHECK)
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
export VELMORA_UPDATE_HOST=$update_host
export VELMORA_AGENT_HOST=$agent_host
export VELMORA_CACHE_DIRECTORY=$cache_directory
export VELMORA_CERTS=$certs
"${command[@]}"
