#!/usr/bin/env bash
# Runs the package's postinst (configure, and triggered by a scheduler's package) and postrm as
# dpkg would, with and without the user that runs the checks, with and without systemd-tmpfiles.
# Mounts over /var/cache, /etc/passwd and /etc/group, so run it only inside a private mount
# namespace (unshare --mount).
#
# Usage: maintainer_scripts.sh SCRIPTS_DIR TMPFILES_CONF CHECK_USER SCRATCH_DIR CACHE_DIRECTORY
#        RETRY_TRIGGER
set -euo pipefail

scripts=$1
tmpfiles_conf=$2
check_user=$3
scratch=$4
cache_directory=${5%/}
parent=$(dirname "$cache_directory")
retry_trigger=$6

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
expect_same() {
  [[ "$2" == "$3" ]] || fail "$1: got '$2', want '$3'"
}

mkdir -p "$scratch"
mount -t tmpfs tmpfs /var/cache

# Account databases without the check's user, and with it.
grep -v "^$check_user:" /etc/passwd >"$scratch/passwd-without" || true
grep -v "^$check_user:" /etc/group >"$scratch/group-without" || true
cp "$scratch/passwd-without" "$scratch/passwd-with"
cp "$scratch/group-without" "$scratch/group-with"
echo "$check_user:x:64990:64990::/nonexistent:/usr/sbin/nologin" >>"$scratch/passwd-with"
echo "$check_user:x:64990:" >>"$scratch/group-with"
accounts_mounted=false
use_accounts() {
  if $accounts_mounted; then
    umount /etc/passwd
    umount /etc/group
  fi
  mount --bind "$scratch/passwd-$1" /etc/passwd
  mount --bind "$scratch/group-$1" /etc/group
  accounts_mounted=true
}

# A PATH without systemd-tmpfiles, holding only what the fallback uses.
plain_bin=$scratch/bin
mkdir -p "$plain_bin"
for tool in getent install rm rmdir; do
  ln -s "$(command -v "$tool")" "$plain_bin/$tool"
done
# A dpkg-trigger that only records how it was called, first on every PATH below.
fake_bin=$scratch/fake-bin
mkdir -p "$fake_bin"
printf '#!/bin/sh\necho "$*" >>"%s"\n' "$scratch/dpkg-trigger.calls" >"$fake_bin/dpkg-trigger"
chmod +x "$fake_bin/dpkg-trigger"

# Runs postinst with the given PATH and accounts, from an empty /var/cache. Further arguments
# are the postinst's own; dpkg sets DPKG_MAINTSCRIPT_PACKAGE where "dpkg" is given first.
run_postinst() {
  local path=$1 accounts=$2 by=$3
  shift 3
  rm -rf "$parent" "$scratch/dpkg-trigger.calls"
  use_accounts "$accounts"
  local -a environment=(PATH="$fake_bin:$path")
  [[ $by == dpkg ]] && environment+=(DPKG_MAINTSCRIPT_PACKAGE=check-velmora-host)
  env "${environment[@]}" "$scripts/postinst" "$@" 2>"$scratch/postinst.err" ||
    fail "postinst $* ($accounts user, PATH $path) exited with $?"
}
configure() {
  run_postinst "$1" "$2" dpkg configure ""
}
trigger_calls() {
  cat "$scratch/dpkg-trigger.calls" 2>/dev/null || true
}
expect_cache_directory() {
  local what=$1
  expect_same "$what: directories" \
    "$(stat -c '%a %U:%G %n' "$parent" "$cache_directory" 2>&1 | tr '\n' ';')" \
    "755 root:root $parent;744 $check_user:$check_user $cache_directory;"
}
expect_no_user_note() {
  local what=$1
  [[ ! -e "$cache_directory" ]] || fail "$what: $cache_directory made without its user"
  grep -q "^check-velmora-host: .*$check_user" "$scratch/postinst.err" ||
    fail "$what: no note about the missing user: $(cat "$scratch/postinst.err")"
}

declare -a paths=("$plain_bin")
if [[ $(stat -c %u /) != 0 ]]; then
  # In the user namespace of an ordinary user, / belongs to an unmapped user, and
  # systemd-tmpfiles refuses to create anything below it ("unsafe path transition").
  echo "not run by root: postinst is tested with its fallback only; as root, with" \
    "systemd-tmpfiles too"
elif command -v systemd-tmpfiles >/dev/null && [[ -d /usr/lib/tmpfiles.d ]]; then
  # postinst names the entry by its file name alone: only the package's own may answer.
  for directory in /etc/tmpfiles.d /run/tmpfiles.d /usr/local/lib/tmpfiles.d /usr/lib/tmpfiles.d; do
    if [[ -d "$directory" ]]; then
      mount -t tmpfs tmpfs "$directory"
    fi
  done
  cp "$tmpfiles_conf" /usr/lib/tmpfiles.d/
  paths=("$PATH" "$plain_bin")
else
  echo "no systemd-tmpfiles: only the fallback of postinst runs"
fi

for path in "${paths[@]}"; do
  what="postinst with PATH $path"
  configure "$path" with
  expect_cache_directory "$what"
  # Configuring again (an upgrade, dpkg-reconfigure) keeps what the cache holds.
  echo '{}' >"$cache_directory/daemon.json"
  PATH=$path "$scripts/postinst" configure 1.0.0-1 2>/dev/null || fail "$what: second configure"
  expect_cache_directory "$what, again"
  [[ -f "$cache_directory/daemon.json" ]] || fail "$what: a second configure lost the cache file"

  # Each way postinst is called, with and without the user. Run by dpkg without it, it leaves
  # itself a trigger, so that dpkg tries again once the rest of its run (a scheduler adding the
  # user) is configured; a triggered run never activates it again, or dpkg would go round for
  # ever.
  while IFS='|' read -r by action argument accounts want_directory want_calls; do
    case_name="$what: $by runs postinst $action, $accounts user"
    run_postinst "$path" "$accounts" "$by" "$action" "${argument//RETRY/$retry_trigger}"
    if [[ $want_directory == yes ]]; then
      expect_cache_directory "$case_name"
    else
      expect_no_user_note "$case_name"
    fi
    expect_same "$case_name: dpkg-trigger calls" "$(trigger_calls)" "${want_calls//RETRY/$retry_trigger}"
  done <<'CASES'
dpkg|configure||without|no|--no-await RETRY
hand|configure||without|no|
dpkg|triggered|/etc/nagios4|with|yes|
dpkg|triggered|/etc/icinga2 RETRY|without|no|
hand|triggered|RETRY|with|yes|
CASES
done

use_accounts with
configure "${paths[0]}" with
touch "$cache_directory/daemon.json" "$cache_directory/daemon.json.lock"
"$scripts/postrm" upgrade 1.0.0-1 || fail "postrm upgrade"
[[ -f "$cache_directory/daemon.json" ]] || fail "postrm upgrade removed the cache"
"$scripts/postrm" remove || fail "postrm remove"
[[ ! -e "$parent" ]] || fail "postrm remove left $(find "$parent" | tr '\n' ' ')"

configure "${paths[0]}" with
mkdir "$parent/another_program"
"$scripts/postrm" purge || fail "postrm purge"
[[ ! -e "$cache_directory" ]] || fail "postrm purge left $cache_directory"
[[ -d "$parent/another_program" ]] || fail "postrm purge removed another program's cache"

exit $((failures > 0))
