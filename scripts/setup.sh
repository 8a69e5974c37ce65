#!/usr/bin/env bash
# Installs what the check, its tests and its demo need on Debian 12 (run as root).
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  libcurl4-openssl-dev zlib1g-dev libabsl-dev libsimdjson-dev nlohmann-json3-dev
  googletest libgtest-dev libbenchmark-dev clang-14 libclang-rt-14-dev
  nodejs openssl ca-certificates tzdata util-linux iproute2 hyperfine time
  dpkg-dev man-db groff-base file lintian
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

if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
