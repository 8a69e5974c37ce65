#!/usr/bin/env bash
# Installs what the check, its tests and its demo need on Debian 12 (run as root). The tests
# themselves run as an ordinary user, except the scheduler tests.
#
# Safe on a monitoring host: it says what it will install before it does, and it starts, stops,
# restarts or disables no service it did not install in this same run. The daemons among the
# tools (nginx, Nagios 4, Icinga 2) run only inside the tests' own namespaces, so where this run
# installs one it is left stopped and disabled; where one was there already, running or not, it
# is left as it was, also when apt upgrades it.
#
# Usage: setup.sh [--demo]
#   --demo  only what building the check and running scripts/demo.sh need: no daemon at all.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

demo_only=false
case ${1:-} in
  '') ;;
  --demo) demo_only=true ;;
  *)
    echo "usage: $0 [--demo]" >&2
    exit 2
    ;;
esac

# What building the check and the demo's private namespaces need.
packages=(
  build-essential cmake pkg-config
  libcurl4-openssl-dev zlib1g-dev libabsl-dev libsimdjson-dev libcdb-dev libsystemd-dev
  openssl ca-certificates tzdata util-linux uidmap iproute2
)
# Node.js may come from elsewhere than Debian; any node of version 18 or later will do.
command -v node >/dev/null || packages+=(nodejs)
schedulers=()
if ! $demo_only; then
  packages+=(
    googletest libgtest-dev nlohmann-json3-dev libbenchmark-dev clang-14 libclang-rt-14-dev clang-format clang-tidy
    hyperfine time nginx
    dpkg-dev man-db groff-base file lintian systemd logrotate systemd-container
  )
  # Debian's Nagios 4 and Icinga 2 for the scheduler tests; what they pull in is listed in
  # tests/schedulers/packages.
  schedulers=(nagios4-core icinga2)
fi
# The daemons those packages bring, by the names invoke-rc.d and systemd give them.
daemons=(nginx nagios4 icinga2)

# Prints those of the packages named that are not installed, one per line.
not_installed() {
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || echo "$p"
  done
}

# Prints those of the daemons whose systemd unit or init script is there, one per line.
daemons_present() {
  local d
  for d in "${daemons[@]}"; do
    if [[ -e /lib/systemd/system/$d.service || -e /etc/init.d/$d ]]; then echo "$d"; fi
  done
}

# While apt runs, a policy-rc.d tells the maintainer scripts to leave the daemons alone: a new
# one is not started, one that runs already is neither stopped nor restarted by an upgrade. An
# admin's own policy-rc.d stays in charge where there is one.
policy=/usr/sbin/policy-rc.d
own_policy=false
remove_policy() {
  if $own_policy; then rm -f "$policy"; fi
}
trap remove_policy EXIT
hold_daemons() {
  if [[ -e $policy ]]; then
    echo "keeping the existing $policy; it decides which services apt may start or stop"
    return
  fi
  local held
  held=$(IFS='|' && echo "${daemons[*]}")
  cat >"$policy" <<POLICY
#!/bin/sh
# Written by check_velmora_host's scripts/setup.sh while it runs apt; removed after.
case "\${1%.service}" in
  $held) exit 101 ;;
esac
exit 0
POLICY
  chmod 755 "$policy"
  own_policy=true
}

# Disables the daemons installed in this run, which never started: only the tests run them, in
# their own namespaces, not as services of this machine.
disable_new_daemons() {
  local d
  for d in "$@"; do
    echo "disabling $d, installed just now for the tests, which run it in their own namespaces"
    if command -v systemctl >/dev/null && [[ -e /lib/systemd/system/$d.service ]]; then
      systemctl disable --quiet "$d.service"
    elif [[ -e /etc/init.d/$d ]]; then
      update-rc.d "$d" disable >/dev/null
    fi
  done
}

mapfile -t missing < <(not_installed "${packages[@]}" "${schedulers[@]}")
if ((${#missing[@]})); then
  if [[ $(id -u) != 0 ]]; then
    echo "missing packages: ${missing[*]}; install them as root: bash scripts/setup.sh${1:+ $1}" >&2
    exit 1
  fi
  mapfile -t daemons_before < <(daemons_present)
  echo "will install: ${missing[*]}"
  if ((${#daemons_before[@]})); then
    echo "left as they are, running or not: the services ${daemons_before[*]}"
  fi
  hold_daemons
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
  remove_policy
  own_policy=false
  mapfile -t new_daemons < <(comm -13 <(printf '%s\n' "${daemons_before[@]}" | sort) \
    <(daemons_present | sort) | grep -v '^$' || true)
  disable_new_daemons "${new_daemons[@]}"
fi

# The scheduler tests remove and reinstall the schedulers in a private view of the system, from
# .deb files kept where apt's own cache may be cleaned. They run as root only, so only root
# keeps the files for them.
if ! $demo_only && [[ $(id -u) == 0 ]]; then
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
