#!/usr/bin/env bash
# Installs what the check, its tests and its demo need on Debian 12 (run as root). The tests
# themselves run as an ordinary user, except the scheduler tests.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

packages=(
  build-essential cmake pkg-config
  libcurl4-openssl-dev zlib1g-dev libabsl-dev libsimdjson-dev nlohmann-json3-dev libcdb-dev
  libsystemd-dev
  googletest libgtest-dev libbenchmark-dev clang-14 libclang-rt-14-dev clang-format clang-tidy
  openssl ca-certificates tzdata util-linux uidmap iproute2 hyperfine time nginx
  dpkg-dev man-db groff-base file lintian systemd logrotate systemd-container
)
# Node.js may come from elsewhere than Debian; any node of version 18 or later will do.
command -v node >/dev/null || packages+=(nodejs)
# Debian's Nagios 4 and Icinga 2 for the scheduler tests; what they pull in is listed in
# tests/schedulers/packages.
schedulers=(nagios4-core icinga2)

# Prints those of the packages named that are not installed, one per line.
not_installed() {
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || echo "$p"
  done
}

# Installs the packages named (a label, then the packages); only root installs, an ordinary
# user learns what is missing.
install_packages() {
  local label=$1
  shift
  if [[ $(id -u) != 0 ]]; then
    echo "missing packages: $*; install them as root: bash scripts/setup.sh" >&2
    exit 1
  fi
  echo "installing $label: $*"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "$@"
}

mapfile -t missing < <(not_installed "${packages[@]}")
if ((${#missing[@]})); then
  install_packages "the build and test tools" "${missing[@]}"
fi

mapfile -t missing < <(not_installed "${schedulers[@]}")
if ((${#missing[@]})); then
  install_packages "the schedulers" "${missing[@]}"
  # Only the tests run them, in their own namespaces: not as services of this machine.
  if [[ -d /run/systemd/system ]]; then
    echo "disabling the nagios4 and icinga2 services that the packages started"
    systemctl disable --now nagios4.service icinga2.service || true
  fi
fi

# The scheduler tests remove and reinstall the schedulers in a private view of the system, from
# .deb files kept where apt's own cache may be cleaned. They run as root only, so only root
# keeps the files for them.
if [[ $(id -u) == 0 ]]; then
  kept=$root/.cache/scheduler-packages
  mkdir -p "$kept"
  mapfile -t scheduler_packages < <(grep -v '^#' "$root/tests/schedulers/packages")
  for p in "${scheduler_packages[@]}"; do
    version=$(dpkg-query -W -f='${Version}' "$p")
    if ! compgen -G "$kept/${p}_${version/:/%3a}_*.deb" >/dev/null; then
      (cd "$kept" && apt-get download -q -o APT::Sandbox::User=root "$p=$version")
    fi
  done
fi
