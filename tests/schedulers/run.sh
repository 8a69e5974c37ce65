#!/usr/bin/env bash
# Runs the built Debian package under Debian's own Nagios 4 and Icinga 2. For each install order
# (scheduler-first, package-first, together; all by default) a private mount and PID namespace
# lays an overlay over /etc, /usr and /var (overlay.sh), so that apt, dpkg and the packages'
# maintainer scripts really run against a view of the system that only the test sees; the
# test world (tests/test_world.sh) adds the private network and trust store, and
# schedulers.test.mjs, with the end-to-end tests' simulated services, installs, starts both
# schedulers, checks and stops them: first with the plugin running the check itself, then
# with the package's resident helper serving the runs, started by hand as on a host without
# systemd (systemd does not run there). high_availability.test.mjs runs an Icinga 2 zone of two
# endpoints there instead. Whatever is left running ends with the namespace.
#
# Needs root (apt and dpkg write below /etc, /usr and /var, whose owner an unprivileged user
# namespace cannot map) and both schedulers' packages, installed with their .deb files kept by
# scripts/setup.sh.
#
# Usage:
#   run.sh [--suite NAME] [--package PACKAGE.deb] BUILD_DIR [ORDER...]
# The package is made from BUILD_DIR (cpack) unless one is named, which must have been built
# with BUILD_DIR's settings: the test world takes the hosts and the cache directory from there.
# NAME.test.mjs is the suite to run in each view (schedulers, the default; high_availability,
# the Icinga 2 zone; setup, scripts/setup.sh beside a running Nagios 4).
set -euo pipefail

usage() {
  echo "usage: $0 [--suite NAME] [--package PACKAGE.deb] BUILD_DIR [ORDER...]" >&2
  exit 2
}
suite=schedulers
package=
while [[ ${1:-} == --* ]]; do
  case $1 in
    --suite) suite=${2:?--suite needs a name} ;;
    --package) package=$(realpath "${2:?--package needs a file}") ;;
    *) usage ;;
  esac
  shift 2
done
[[ $# -ge 1 ]] || usage
here=$(dirname "$(realpath "$0")")
if [[ ! -f $here/$suite.test.mjs ]]; then
  echo "$0: no suite $suite ($here/$suite.test.mjs)" >&2
  exit 2
fi
root=$(cd "$here/../.." && pwd)

if [[ $(id -u) != 0 ]]; then
  echo "SKIPPED: the scheduler tests need root: apt and dpkg write below /etc, /usr and /var," \
    "which belong to a root that an unprivileged user namespace cannot map. Run them as root" \
    "(CI does): ctest --preset release -R 'schedulers|high_availability'"
  exit 77
fi

build=$(realpath "$1")
shift
made=
trap 'if [[ -n "$made" ]]; then rm -rf "$made"; fi' EXIT
if [[ -z "$package" ]]; then
  made=$(mktemp -d /tmp/velmora-schedulers-deb.XXXXXX)
  cpack -G DEB --config "$build/CPackConfig.cmake" -B "$made" >"$made/cpack.log" 2>&1 ||
    { cat "$made/cpack.log" >&2; exit 1; }
  package=$(compgen -G "$made/*.deb")
fi
orders=("$@")
if ((${#orders[@]} == 0)); then
  orders=(scheduler-first package-first together)
fi

# Debian's packages of both schedulers, installed and kept as .deb files of the same versions:
# package-first installs them anew after removing them.
kept=$root/.cache/scheduler-packages
mapfile -t scheduler_packages < <(grep -v '^#' "$here/packages")
scheduler_files=()
missing=()
for name in "${scheduler_packages[@]}"; do
  if [[ $(dpkg-query -W -f='${db:Status-Abbrev}' "$name" 2>/dev/null) != "ii "* ]]; then
    missing+=("$name (not installed)")
    continue
  fi
  # apt-get download writes an epoch's colon as %3a.
  version=$(dpkg-query -W -f='${Version}' "$name")
  file=$(compgen -G "$kept/${name}_${version/:/%3a}_*.deb" | head -n 1 || true)
  if [[ -z "$file" ]]; then
    missing+=("$name (no ${name}_${version}_*.deb in $kept)")
    continue
  fi
  scheduler_files+=("$file")
done
if ((${#missing[@]})); then
  echo "FAIL: the schedulers' packages are not all there: ${missing[*]}." >&2
  echo "Run scripts/setup.sh as root; it installs them and keeps their .deb files." >&2
  exit 1
fi

failed=()
for order in "${orders[@]}"; do
  echo "=== $order"
  scratch=$(mktemp -d /tmp/velmora-schedulers.XXXXXX)
  status=0
  # The overlays first: the test world's mounts below /etc and /var must lie on them, not under.
  VELMORA_INSTALL_ORDER=$order VELMORA_PACKAGE=$package \
    VELMORA_SCHEDULER_PACKAGES="${scheduler_files[*]}" \
    unshare --mount --pid --fork --mount-proc -- "$here/overlay.sh" "$scratch" \
    "$root/tests/test_world.sh" --build "$build" --binary /usr/lib/nagios/plugins/check_velmora_host \
    node --test --test-reporter=spec "$here/$suite.test.mjs" ||
    status=$?
  rmdir "$scratch"
  ((status == 0)) || failed+=("$order")
done
if ((${#failed[@]})); then
  echo "FAIL: install orders ${failed[*]}" >&2
  exit 1
fi
echo "every install order passed: ${orders[*]}"
