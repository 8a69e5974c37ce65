#!/usr/bin/env bash
# Runs the built Debian package under a real systemd: boots the host's own Debian, seen through
# an overlay whose changes end with the test, as a container (systemd-nspawn) inside the test
# world (tests/test_world.sh: a private network where both services' names lead to the
# simulation, and its trust store), installs the package there with apt while systemd runs,
# and lets under_systemd.test.mjs check what systemd makes of its units: the socket, the
# helper that a connection starts, sandboxed as the check user, serving the plugin's runs,
# its limits, how exposed systemd rates it, and what an upgrade and a removal do to it.
#
# Needs root (the overlay, the container), systemd-nspawn (package systemd-container) and the
# check user on this host; exits with 77 where it cannot run, saying why.
#
# Usage: under_systemd.sh BUILD_DIR [PACKAGE.deb]
# Without a package, it makes the package from the build directory first (cpack); the build
# directory's settings make the test world either way.
set -euo pipefail

self=$(realpath "$0")
here=$(dirname "$self")
root_dir=$(cd "$here/../.." && pwd)
# How long systemd may take to boot the container, and to halt it.
boot_seconds=30
halt_seconds=20

skip() {
  echo "SKIPPED: $*"
  exit 77
}

source "$root_dir/tests/test_world_entry.sh"

if ! insideTestWorld; then
  if [[ $# -lt 1 || $# -gt 2 ]]; then
    echo "usage: $0 BUILD_DIR [PACKAGE.deb]" >&2
    exit 2
  fi
  if [[ $(id -u) != 0 ]]; then
    skip "the test under systemd needs root: it mounts an overlay over the whole system and" \
      "boots it in a container. Run it as root (CI does): ctest --preset release -R" \
      "packaging_under_systemd"
  fi
  for tool in systemd-nspawn nsenter node; do
    command -v "$tool" >/dev/null ||
      skip "no $tool here (scripts/setup.sh installs systemd-container, util-linux and nodejs)"
  done
  build=$(realpath "$1")
  made=$(mktemp -d /tmp/velmora-under-systemd.XXXXXX)
  trap 'rm -rf "$made"' EXIT
  if [[ $# -eq 2 ]]; then
    package=$(realpath "$2")
  else
    cpack -G DEB --config "$build/CPackConfig.cmake" -B "$made" >"$made/cpack.log" 2>&1 ||
      { cat "$made/cpack.log" >&2; exit 1; }
    package=$(compgen -G "$made/*.deb")
  fi
  dpkg-deb -x "$package" "$made/unpacked"
  check_user=$(sed -n 's/^User=//p' "$made/unpacked/lib/systemd/system/check_velmora_hostd.service")
  getent passwd "$check_user" >/dev/null ||
    skip "there is no user $check_user here, whom the package's helper runs as (scripts/setup.sh" \
      "installs nagios4-core, which adds nagios)"
  # The test world wants a check binary: the package's, which the test does not run itself.
  status=0
  VELMORA_PACKAGE=$package VELMORA_SCRATCH=$made/container VELMORA_CHECK_USER=$check_user \
    VELMORA_HELPER=$made/unpacked/usr/sbin/check_velmora_hostd \
    runSelfInTestWorld "$build" \
    --binary "$made/unpacked/usr/libexec/check_velmora_host/check_velmora_host" || status=$?
  exit "$status"
fi

# In the test world, as root of its namespaces: the container's root is an overlay of the
# host's own root file system (without what is mounted on it), whose changes go to a tmpfs.
scratch=$VELMORA_SCRATCH
mkdir -p "$scratch"
mount -t tmpfs tmpfs "$scratch"
mkdir "$scratch/lower" "$scratch/upper" "$scratch/work" "$scratch/root"
mount --bind / "$scratch/lower"
mkdir -p "$scratch/upper/etc" "$scratch/upper/var/lib/velmora-test"
# A machine of its own, whose journal is not the host's.
systemd-id128 new >"$scratch/upper/etc/machine-id"
cp "$VELMORA_PACKAGE" "$scratch/upper/var/lib/velmora-test/"
container_package=/var/lib/velmora-test/$(basename "$VELMORA_PACKAGE")
mount -t overlay overlay \
  -o "lowerdir=$scratch/lower,upperdir=$scratch/upper,workdir=$scratch/work" "$scratch/root"
# An image made for building (a Docker image's, say) may forbid maintainer scripts to start
# services: not in this system, where they start the helper's socket as on any host.
rm -f "$scratch/root/usr/sbin/policy-rc.d"
# Nor do its manual pages need an index there: man-db rebuilds none for each apt command.
rm -f "$scratch/root/var/lib/man-db/auto-update"
# Where systemd-nspawn keeps what it needs while the container runs.
mount -t tmpfs -o mode=0755 tmpfs /run

# Only what the boot needs: basic.target starts the sockets, no daemon the host has installed.
# The container shares the test world's network, and sees its hosts file and trust store.
systemd-nspawn --quiet --boot --directory="$scratch/root" --register=no --keep-unit \
  --console=passive --machine=velmora-helper-test --bind-ro=/etc/hosts \
  --bind-ro=/etc/ssl/certs -- systemd.unit=basic.target >"$scratch/container.log" 2>&1 &
nspawn=$!

# The container's init, and whether its systemd answers.
leader=
inside() {
  nsenter --target "$leader" --mount --uts --ipc --net --pid --cgroup -- "$@"
}
for _ in $(seq $((boot_seconds * 10))); do
  # (systemd-nspawn's first children come and go before its last becomes systemd.)
  leader=$(ps -o pid=,comm= --ppid "$nspawn" | awk '$2 == "systemd" {print $1; exit}' || true)
  if [[ -n $leader ]] && inside test -S /run/systemd/private 2>/dev/null; then
    break
  fi
  kill -0 "$nspawn" 2>/dev/null || break
  sleep 0.1
done
state=
if [[ -n $leader ]] && kill -0 "$nspawn" 2>/dev/null; then
  state=$(timeout "$boot_seconds" nsenter --target "$leader" --mount --pid -- \
    systemctl is-system-running --wait 2>&1 || true)
fi
if [[ $state != running && $state != degraded ]]; then
  echo "SKIPPED: systemd did not boot in a container here (state '${state:-none}'):"
  tail -n 20 "$scratch/container.log"
  kill "$nspawn" 2>/dev/null || true
  exit 77
fi
if [[ $state == degraded ]]; then
  echo "the container booted degraded (not the package's doing):"
  inside systemctl --failed --no-legend --no-pager || true
fi

status=0
VELMORA_CONTAINER=$leader VELMORA_CONTAINER_PACKAGE=$container_package \
  VELMORA_CONTAINER_ROOT=$scratch/root \
  node --test --test-reporter=spec "$here/under_systemd.test.mjs" || status=$?

# Halting: systemd-nspawn asks the container's systemd to halt at SIGTERM.
kill "$nspawn"
for _ in $(seq $((halt_seconds * 10))); do
  kill -0 "$nspawn" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$nspawn" 2>/dev/null; then
  echo "the container did not halt within $halt_seconds s" >&2
  kill -9 "$nspawn"
  status=1
fi
exit "$status"
