#!/usr/bin/env bash
# Installs what the check, its tests and its demo need on Debian 12 (run as root). The tests
# themselves run as an ordinary user, except the scheduler tests.
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  libcurl4-openssl-dev zlib1g-dev libabsl-dev libsimdjson-dev nlohmann-json3-dev libcdb-dev
  googletest libgtest-dev libbenchmark-dev clang-14 libclang-rt-14-dev clang-format clang-tidy
  nodejs openssl ca-certificates tzdata util-linux uidmap iproute2 hyperfine time nginx
  dpkg-dev man-db groff-base file lintian systemd
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# Node.js may come from elsewhere than Debian; any node of version 18 or later will do.
if command -v node >/dev/null && [[ " ${missing[*]} " == *" nodejs "* ]]; then
  missing=("${missing[@]/nodejs/}")
fi
missing=($(printf '%s\n' "${missing[@]}" | sed '/^$/d'))

# Only root installs; an ordinary user learns what is missing.
need_root() {
  if [[ $(id -u) != 0 ]]; then
    echo "missing packages: $*; install them as root: bash scripts/setup.sh" >&2
    exit 1
  fi
}

if ((${#missing[@]})); then
  need_root "${missing[@]}"
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Debian's Nagios 4 and Icinga 2 for the scheduler tests, and their .deb files, kept where apt's
# own cache may be cleaned: the tests remove and reinstall them in a private view of the system.
schedulers=(nagios4-core icinga2)
scheduler_packages=(nagios4-core nagios4-common icinga2 icinga2-bin icinga2-common)
missing=()
for p in "${schedulers[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  need_root "${missing[@]}"
  echo "installing the schedulers: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
  # Only the tests run them, in their own namespaces: not as services of this machine.
  if [[ -d /run/systemd/system ]]; then
    echo "disabling the nagios4 and icinga2 services that the packages started"
    systemctl disable --now nagios4.service icinga2.service || true
  fi
fi
# The scheduler tests run as root only, so only root keeps the files for them.
if [[ $(id -u) == 0 ]]; then
  kept=$(cd "$(dirname "$0")/.." && pwd)/.cache/scheduler-packages
  mkdir -p "$kept"
  for p in "${scheduler_packages[@]}"; do
    version=$(dpkg-query -W -f='${Version}' "$p")
    if ! compgen -G "$kept/${p}_${version/:/%3a}_*.deb" >/dev/null; then
      (cd "$kept" && apt-get download -q -o APT::Sandbox::User=root "$p=$version")
    fi
  done
fi
