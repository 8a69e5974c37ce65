#!/usr/bin/env bash
# Runs the package's postinst (configure, and triggered by a scheduler's package), prerm and
# postrm as dpkg would, with and without the user that runs the checks, with and without
# systemd-tmpfiles, and with and without systemd running: the cache directory they make and
# remove, and what they do with the resident helper's units (deb-systemd-helper for real, the
# calls to systemctl and deb-systemd-invoke recorded). Mounts over /run, /var/cache,
# /etc/passwd, /etc/group and systemd's unit directories, so run it only inside a private mount
# namespace (unshare --mount).
#
# Usage: maintainer_scripts.sh SCRIPTS_DIR TMPFILES_CONF CHECK_USER SCRATCH_DIR CACHE_DIRECTORY
#        RETRY_TRIGGER UNIT_DIR
set -euo pipefail

scripts=$1
tmpfiles_conf=$2
check_user=$3
scratch=$4
cache_directory=${5%/}
parent=$(dirname "$cache_directory")
retry_trigger=$6
# The package's systemd units, as it installs them.
unit_dir=$7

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
# A /run of its own, where /run/systemd/system says whether systemd runs.
mount -t tmpfs tmpfs /run
# Where deb-systemd-helper makes its links and keeps its records, and the units it reads: the
# test's own from the start, so that no script run below enables anything on the host.
socket_unit=check_velmora_hostd.socket
service_unit=check_velmora_hostd.service
unit_path=/lib/systemd/system
for directory in /etc/systemd /var/lib/systemd "$unit_path"; do
  if [[ ! -d $directory ]]; then
    echo "FAIL: no $directory, which systemd makes: install systemd (scripts/setup.sh does)" >&2
    exit 1
  fi
  mount -t tmpfs tmpfs "$directory"
done
mkdir /etc/systemd/system
cp "$unit_dir/$socket_unit" "$unit_dir/$service_unit" "$unit_path/"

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
# (deb-systemd-helper is in the essential package init-system-helpers.)
for tool in getent install rm rmdir deb-systemd-helper; do
  ln -s "$(command -v "$tool")" "$plain_bin/$tool"
done
# A dpkg-trigger, and a systemctl and deb-systemd-invoke that would talk to a running systemd,
# that only record how they were called, first on every PATH below. systemctl --root (which
# deb-systemd-helper runs to enable a unit) works on the files alone: the real one runs.
fake_bin=$scratch/fake-bin
mkdir -p "$fake_bin"
printf '#!/bin/sh\necho "$*" >>"%s"\n' "$scratch/dpkg-trigger.calls" >"$fake_bin/dpkg-trigger"
printf '#!/bin/sh\necho "deb-systemd-invoke $*" >>"%s"\n' "$scratch/systemd.calls" \
  >"$fake_bin/deb-systemd-invoke"
cat >"$fake_bin/systemctl" <<SYSTEMCTL
#!/bin/sh
for argument; do
  case "\$argument" in
    --root=*) exec $(command -v systemctl) "\$@" ;;
  esac
done
echo "systemctl \$*" >>"$scratch/systemd.calls"
SYSTEMCTL
chmod +x "$fake_bin"/*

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

# As dpkg runs them: deb-systemd-helper acts only then.
as_dpkg=(env DPKG_MAINTSCRIPT_PACKAGE=check-velmora-host)
use_accounts with
configure "${paths[0]}" with
touch "$cache_directory/daemon.json" "$cache_directory/daemon.json.lock"
"${as_dpkg[@]}" "$scripts/postrm" upgrade 1.0.0-1 || fail "postrm upgrade"
[[ -f "$cache_directory/daemon.json" ]] || fail "postrm upgrade removed the cache"
"${as_dpkg[@]}" "$scripts/postrm" remove || fail "postrm remove"
[[ ! -e "$parent" ]] || fail "postrm remove left $(find "$parent" | tr '\n' ' ')"

configure "${paths[0]}" with
mkdir "$parent/another_program"
"${as_dpkg[@]}" "$scripts/postrm" purge || fail "postrm purge"
[[ ! -e "$cache_directory" ]] || fail "postrm purge left $cache_directory"
[[ -d "$parent/another_program" ]] || fail "postrm purge removed another program's cache"

# What the scripts do with the helper's units.
systemd_path="$fake_bin:${paths[0]}"
# Runs a maintainer script as dpkg would at that point: the units are there for postinst and
# prerm, and gone by the time postrm runs for a removal or a purge. The argument '' stands for
# the empty one dpkg gives postinst at a first install.
run_script() {
  local script=$1
  shift
  local -a arguments=()
  local argument
  for argument in "$@"; do
    [[ $argument == "''" ]] && argument=
    arguments+=("$argument")
  done
  if [[ $script == postrm && ($1 == remove || $1 == purge) ]]; then
    rm -f "$unit_path/$socket_unit" "$unit_path/$service_unit"
  else
    cp "$unit_dir/$socket_unit" "$unit_dir/$service_unit" "$unit_path/"
  fi
  PATH=$systemd_path "${as_dpkg[@]}" "$scripts/$script" "${arguments[@]}" \
    >"$scratch/script.out" 2>&1 ||
    fail "$script $* exited with $?: $(cat "$scratch/script.out")"
}
# What an admin's "systemctl disable" leaves: no link to the socket.
disable_socket() {
  rm -f /etc/systemd/system/sockets.target.wants/$socket_unit
}
# The state of the socket's unit: masked (a link to /dev/null in its place), enabled (the link
# sockets.target wants), disabled (neither), or gone (nothing of either unit left below
# /etc/systemd or in deb-systemd-helper's records, which a purge clears).
unit_state() {
  local wants=/etc/systemd/system/sockets.target.wants/$socket_unit
  local mask=/etc/systemd/system/$socket_unit
  local left
  left=$(find /etc/systemd /var/lib/systemd -name 'check_velmora_hostd*' | sort | tr '\n' ' ')
  if [[ -z $left ]]; then
    echo gone
  elif [[ $(readlink "$mask") == /dev/null ]]; then
    echo masked
  elif [[ $(readlink "$wants") == "$unit_path/$socket_unit" && ! -e $mask && ! -L $mask ]]; then
    echo enabled
  elif [[ ! -L $wants && ! -L $mask ]]; then
    echo disabled
  else
    echo "odd: $left"
  fi
}
# The recorded calls, one ';' apart, every form of daemon-reload (deb-systemd-helper makes its
# own too) as one, and a repeated one once.
systemd_calls() {
  sed 's/^systemctl .*daemon-reload.*$/daemon-reload/; s/^deb-systemd-invoke //' \
    "$scratch/systemd.calls" 2>/dev/null | uniq | paste -sd ';' || true
}

# Each case starts afresh: no systemd running and nothing enabled, then the SETUP steps
# (configure: a first install; disable: an admin's systemctl disable; remove and purge: postrm
# as dpkg runs it), then with systemd running or not and the user or not, one script, after
# which the socket is in the STATE and the calls are CALLS. Where systemd does not run,
# nothing but deb-systemd-helper may act on the units.
while IFS='|' read -r setup systemd accounts command want_state want_calls; do
  case_name="${setup:-first install}, systemd ${systemd}, $accounts user: $command"
  rm -rf /run/systemd /etc/systemd/system/* /var/lib/systemd/*
  use_accounts with
  for step in $setup; do
    case $step in
      configure) run_script postinst configure "''" ;;
      disable) disable_socket ;;
      remove | purge) run_script postrm "$step" ;;
    esac
  done
  rm -f "$scratch/systemd.calls"
  if [[ $systemd == runs ]]; then
    mkdir -p /run/systemd/system
  fi
  use_accounts "$accounts"
  read -ra words <<<"$command"
  run_script "${words[@]}"
  expect_same "$case_name: the socket's unit" "$(unit_state)" "$want_state"
  expect_same "$case_name: calls" "$(systemd_calls)" "$want_calls"
done <<CASES
|absent|with|postinst configure ''|enabled|
|runs|with|postinst configure ''|enabled|daemon-reload;start $socket_unit
|runs|without|postinst configure ''|enabled|daemon-reload
configure|runs|with|postinst configure 1.0.0-1|enabled|daemon-reload;restart $socket_unit $service_unit
configure disable|absent|with|postinst configure 1.0.0-1|disabled|
configure disable|runs|with|postinst configure 1.0.0-1|disabled|daemon-reload;restart $socket_unit $service_unit
configure remove|absent|with|postinst configure ''|enabled|
configure disable remove purge|absent|with|postinst configure ''|enabled|
configure|runs|with|postinst abort-remove|enabled|daemon-reload;start $socket_unit
configure|runs|with|postinst triggered /etc/nagios4|enabled|start $socket_unit
configure|runs|without|postinst triggered /etc/nagios4|enabled|
configure|absent|with|postinst triggered /etc/nagios4|enabled|
configure|runs|with|prerm remove|enabled|stop $socket_unit $service_unit
configure|runs|with|prerm upgrade 1.0.0-1|enabled|
configure|absent|with|prerm remove|enabled|
configure|runs|with|postrm remove|masked|daemon-reload
configure|absent|with|postrm remove|masked|
configure|runs|with|postrm upgrade 1.0.0-1|enabled|
configure remove|absent|with|postrm purge|gone|
configure disable remove|absent|with|postrm purge|gone|
CASES

exit $((failures > 0))
