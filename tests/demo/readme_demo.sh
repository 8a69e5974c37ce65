#!/usr/bin/env bash
# The README's first command exactly as written, on a clean clone of the commit under test:
# `bash scripts/demo.sh`, as root (the check standalone, then served by the helper) and as an
# ordinary user (standalone; no root at all), each from the clone's top. Checks the exit status
# and every verdict line. As root the ordinary user is velmora-demo, made here where it is
# missing (useradd gives it the subordinate ids the demo's private namespaces map); as any other
# user, only that user's run is made. Usage: readme_demo.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
source "$root/tests/build_settings.sh"
source "$root/tests/demo/demo_output.sh"

if ! git -C "$root" rev-parse --verify -q HEAD >/dev/null; then
  echo "$root is not a git checkout with a commit: there is no clean clone to make" >&2
  exit 77
fi
scratch=$(mktemp -d "${TMPDIR:-/tmp}/velmora-readme-demo.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
git clone -q --no-hardlinks "$root" "$scratch/clone"
echo "a clean clone of $(git -C "$scratch/clone" rev-parse --short HEAD)"

# demo USER: runs the demo in the clone as USER (or as whoever runs this where USER is empty),
# shows what it printed and checks it; PASSES is 2 for root, whose demo also runs served.
demo() {
  local user=$1 passes=$2 status=0 output
  local -a as=()
  if [[ -n $user ]]; then
    as=(runuser -u "$user" -- env HOME="$scratch")
  fi
  echo "=== bash scripts/demo.sh as $(${as[@]+"${as[@]}"} id -un)"
  output=$(cd "$scratch/clone" && ${as[@]+"${as[@]}"} bash scripts/demo.sh 2>&1) || status=$?
  echo "$output"
  if ((status != 0)); then
    echo "bash scripts/demo.sh ended with exit status $status" >&2
    return 1
  fi
  # The settings of the build the demo made for itself.
  local build=$scratch/clone/build/demo
  checkDemoOutput "$output" "$(buildSetting "$build" UNKNOWN_EXIT_STATUS)" \
    "$(buildSetting "$build" CACHE_DIRECTORY)" "$passes"
}

if [[ $(id -u) != 0 ]]; then
  demo '' 1
  exit 0
fi
demo '' 2
user=velmora-demo
if ! id -u "$user" >/dev/null 2>&1; then
  useradd --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin \
    --comment "check_velmora_host demo test" "$user"
fi
# The ordinary user takes over the clone, and with it the build that root's demo made there.
chown -R "$user:" "$scratch"
demo "$user" 1
