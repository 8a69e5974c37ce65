#!/usr/bin/env bash
# Runs the end-to-end tests: the built check against a local TLS server, inside private
# network and mount namespaces where /etc/hosts, the trust store and /var/cache are the
# test's own. Usage:
#   run.sh BINARY UPDATE_HOST AGENT_HOST CACHE_DIRECTORY [TEST_FILE.test.mjs...|COMMAND...]
# The test files named are run, or else every tests/e2e/*.test.mjs; a COMMAND runs in their
# place (the demo uses this). server.mjs and harness.mjs hold what they share. Runs as root or
# as an ordinary user with subordinate ids (see ../user_namespace.sh).
set -euo pipefail

if [[ $# -lt 4 ]]; then
  echo "usage: $0 BINARY UPDATE_HOST AGENT_HOST CACHE_DIRECTORY [TEST_FILE.test.mjs...|COMMAND...]" >&2
  exit 2
fi
self=$(realpath "$0")
here=$(dirname "$self")
binary=$(realpath "$1")
update_host=$2
agent_host=$3
cache_directory=$4
shift 4
if [[ $cache_directory != /var/cache/*/ ]]; then
  echo "$0: the cache directory must lie below /var/cache, which the tests replace" >&2
  exit 2
fi
tests=()
command=()
if [[ ${1:-} == *.test.mjs ]]; then
  for file in "$@"; do
    tests+=("$(realpath "$file")")
  done
else
  command=("$@")
fi

if [[ -z "${VELMORA_E2E_INSIDE:-}" ]]; then
  # As an ordinary user, in a user namespace of its own too.
  source "$here/../user_namespace.sh"
  user_namespace_options || exit 1
  exec env VELMORA_E2E_INSIDE=1 unshare ${user_namespace[@]+"${user_namespace[@]}"} --net --mount \
    -- "$self" "$binary" "$update_host" "$agent_host" "$cache_directory" \
    ${tests[@]+"${tests[@]}"} ${command[@]+"${command[@]}"}
fi

# Nothing mounted here may leak back to the host.
mount --make-rprivate /
ip link set lo up

work=$(mktemp -d /tmp/velmora-e2e.XXXXXX)
trap 'rm -rf "$work"' EXIT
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
export VELMORA_UPDATE_HOST=$update_host
export VELMORA_AGENT_HOST=$agent_host
export VELMORA_CACHE_DIRECTORY=$cache_directory
export VELMORA_CERTS=$certs
if ((${#command[@]})); then
  "${command[@]}"
  exit
fi
# The test files share ports 80 and 443, so they run one after another.
if [[ ${#tests[@]} -eq 0 ]]; then
  tests=("$here"/*.test.mjs)
fi
node --test --test-concurrency=1 --test-reporter=spec "${tests[@]}"
