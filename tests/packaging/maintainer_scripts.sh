#!/usr/bin/env bash
# Runs the package's preinst, postinst (configure, and triggered by a scheduler's package),
# prerm and postrm as dpkg would, with and without the user that runs the checks, with and
# without systemd-tmpfiles, and with and without systemd running: the cache directory they make
# and remove, what they do with the resident helper's units (deb-systemd-helper for real, the
# calls to systemctl and deb-systemd-invoke recorded) and with its init script (update-rc.d for
# real, the calls to invoke-rc.d recorded), and what postinst says of a helper started by hand
# that still runs the program an upgrade replaced. Mounts over /run, /var/cache, /var/log,
# /etc/passwd, /etc/group, systemd's unit directories, /etc/init.d, /etc/rc?.d and the helper's
# directory, so run it only inside private mount and PID namespaces (unshare --mount --pid
# --fork --mount-proc).
#
# Usage: maintainer_scripts.sh SCRIPTS_DIR TMPFILES_CONF CHECK_USER SCRATCH_DIR CACHE_DIRECTORY
#        RETRY_TRIGGER UNIT_DIR INIT_SCRIPT HELPER_PROGRAM HELPER_SOCKET
set -euo pipefail

scripts=$1
tmpfiles_conf=$2
check_user=$3
scratch=$4
cache_directory=${5%/}
parent=$(dirname "$cache_directory")
retry_trigger=$6
# The package's systemd units and init script, as it installs them.
unit_dir=$7
init_script=$8
helper_program=$9
helper_socket=${10}
init_name=$(basename "$init_script")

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
# Where update-rc.d reads init scripts and makes the links that start them at boot, and where
# the init script logs.
for directory in /etc/init.d /etc/rc0.d /etc/rc1.d /etc/rc2.d /etc/rc3.d /etc/rc4.d /etc/rc5.d \
  /etc/rc6.d /etc/rcS.d /var/log; do
  if [[ ! -d $directory ]]; then
    echo "FAIL: no $directory, which Debian's base system makes" >&2
    exit 1
  fi
  mount -t tmpfs tmpfs "$directory"
done
install -m 0755 "$init_script" /etc/init.d/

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
# (deb-systemd-helper and update-rc.d are in the essential package init-system-helpers.)
for tool in getent install rm rmdir chmod cat grep readlink deb-systemd-helper update-rc.d; do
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
printf '#!/bin/sh\necho "invoke-rc.d $*" >>"%s"\n' "$scratch/systemd.calls" \
  >"$fake_bin/invoke-rc.d"
# Its is-active answers, unrecorded, whether the file socket-listens is there.
cat >"$fake_bin/systemctl" <<SYSTEMCTL
#!/bin/sh
for argument; do
  case "\$argument" in
    --root=*) exec $(command -v systemctl) "\$@" ;;
    is-active) exec test -e "$scratch/socket-listens" ;;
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
as_dpkg=("$(command -v env)" DPKG_MAINTSCRIPT_PACKAGE=check-velmora-host)
use_accounts with
configure "${paths[0]}" with
touch "$cache_directory/daemon.json" "$cache_directory/daemon.json.lock"
"${as_dpkg[@]}" "$scripts/postrm" upgrade 1.0.0-1 || fail "postrm upgrade"
[[ -f "$cache_directory/daemon.json" ]] || fail "postrm upgrade removed the cache"
"${as_dpkg[@]}" "$scripts/postrm" remove || fail "postrm remove"
[[ ! -e "$parent" ]] || fail "postrm remove left $(find "$parent" | tr '\n' ' ')"

configure "${paths[0]}" with
mkdir "$parent/another_program"
# The socket a helper started without systemd left behind.
mkdir -p "$(dirname "$helper_socket")"
node -e "require('net').createServer().listen(process.argv[1], () => process.exit(0))" \
  "$helper_socket"
[[ -S $helper_socket ]] || fail "no socket made at $helper_socket for the purge"
"${as_dpkg[@]}" "$scripts/postrm" purge || fail "postrm purge"
[[ ! -e "$cache_directory" ]] || fail "postrm purge left $cache_directory"
[[ ! -e "$(dirname "$helper_socket")" ]] || fail "postrm purge left the helper's socket or its directory"
[[ -d "$parent/another_program" ]] || fail "postrm purge removed another program's cache"

# What the scripts do with the helper's units and its init script.
systemd_path="$fake_bin:${paths[0]}"
# Runs a maintainer script as dpkg would at that point: the units are there for postinst and
# prerm, and gone by the time postrm runs for a removal or a purge; the init script, which is
# configuration, is gone only by the time postrm runs for a purge, and comes back as the
# package has it where it was gone. The argument '' stands for the empty one dpkg gives
# postinst at a first install.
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
    if [[ $1 == purge ]]; then
      rm -f "/etc/init.d/$init_name"
    fi
  elif [[ $script != preinst ]]; then
    cp "$unit_dir/$socket_unit" "$unit_dir/$service_unit" "$unit_path/"
    [[ -e /etc/init.d/$init_name ]] || install -m 0755 "$init_script" /etc/init.d/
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
# The recorded calls, one ';' apart, every form of daemon-reload (deb-systemd-helper and
# update-rc.d make their own too) as one, and a repeated one once; the calls to invoke-rc.d
# apart, by their action alone where they name the init script and leave the helper to
# systemd's units where those run.
systemd_calls() {
  grep -v '^invoke-rc.d ' "$scratch/systemd.calls" 2>/dev/null |
    sed 's/^systemctl .*daemon-reload.*$/daemon-reload/; s/^deb-systemd-invoke //' |
    uniq | paste -sd ';' || true
}
init_calls() {
  sed -n "s/^invoke-rc.d //p" "$scratch/systemd.calls" 2>/dev/null |
    sed "s/^--skip-systemd-native $init_name //" | paste -sd ';' || true
}
# What an admin's "update-rc.d disable" leaves: links that stop the helper in every runlevel.
disable_init_script() {
  PATH=$systemd_path update-rc.d "$init_name" disable >/dev/null 2>&1 ||
    fail "update-rc.d $init_name disable exited with $?"
}
# The state of the init script: starts at boot (started in runlevels 2 to 5, stopped in 0, 1
# and 6), disabled (stopped in every one), inert (linked, but not executable: a package removed
# and not purged), unlinked, or gone (neither links nor script).
init_state() {
  local links script
  links=$(cd /etc && ls -d rc?.d/[SK][0-9][0-9]"$init_name" 2>/dev/null |
    sed "s/[0-9][0-9]$init_name\$//" | paste -sd ' ' || true)
  if [[ -x /etc/init.d/$init_name ]]; then
    script=executable
  elif [[ -e /etc/init.d/$init_name ]]; then
    script=inert
  else
    script=none
  fi
  case "$links|$script" in
    "rc0.d/K rc1.d/K rc2.d/S rc3.d/S rc4.d/S rc5.d/S rc6.d/K|executable") echo "starts at boot" ;;
    "rc0.d/K rc1.d/K rc2.d/K rc3.d/K rc4.d/K rc5.d/K rc6.d/K|executable") echo disabled ;;
    "rc0.d/K rc1.d/K rc2.d/S rc3.d/S rc4.d/S rc5.d/S rc6.d/K|inert") echo inert ;;
    "|executable") echo unlinked ;;
    "|none") echo gone ;;
    *) echo "odd: $links, $script" ;;
  esac
}

# Each case starts afresh: no systemd running, nothing enabled and the init script as the
# package has it, then the SETUP steps (configure: a first install; disable: an admin's
# systemctl disable; sysv-disable: an admin's update-rc.d disable; remove and purge: postrm as
# dpkg runs it; reinstall: preinst as dpkg runs it where the package comes back after a
# removal), then with systemd running or not and the user or not, one script, after which the
# socket is in the STATE and the calls are CALLS, the init script is in INIT_STATE and the
# calls to invoke-rc.d INIT_CALLS. Where systemd does not run, nothing but deb-systemd-helper
# may act on the units.
# start_case SETUP: a fresh start, then the SETUP steps, as above.
start_case() {
  rm -rf /run/systemd /etc/systemd/system/* /var/lib/systemd/* /etc/rc?.d/*
  install -m 0755 "$init_script" /etc/init.d/
  use_accounts with
  local step
  for step in $1; do
    case $step in
      configure) run_script postinst configure "''" ;;
      disable) disable_socket ;;
      sysv-disable) disable_init_script ;;
      remove | purge) run_script postrm "$step" ;;
      reinstall) run_script preinst install 1.0.0-1 ;;
    esac
  done
}
while IFS='|' read -r setup systemd accounts command want_state want_calls want_init \
  want_init_calls; do
  case_name="${setup:-first install}, systemd ${systemd}, $accounts user: $command"
  start_case "$setup"
  rm -f "$scratch/systemd.calls"
  if [[ $systemd == runs ]]; then
    mkdir -p /run/systemd/system
  fi
  use_accounts "$accounts"
  read -ra words <<<"$command"
  run_script "${words[@]}"
  expect_same "$case_name: the socket's unit" "$(unit_state)" "$want_state"
  expect_same "$case_name: calls" "$(systemd_calls)" "$want_calls"
  expect_same "$case_name: the init script" "$(init_state)" "$want_init"
  expect_same "$case_name: calls to invoke-rc.d" "$(init_calls)" "$want_init_calls"
done <<CASES
|absent|with|postinst configure ''|enabled||starts at boot|start
|runs|with|postinst configure ''|enabled|daemon-reload;start $socket_unit;daemon-reload|starts at boot|start
|runs|without|postinst configure ''|enabled|daemon-reload|starts at boot|
|absent|without|postinst configure ''|enabled||starts at boot|
configure|runs|with|postinst configure 1.0.0-1|enabled|daemon-reload;restart $socket_unit $service_unit;daemon-reload|starts at boot|restart
configure|absent|with|postinst configure 1.0.0-1|enabled||starts at boot|restart
configure disable|absent|with|postinst configure 1.0.0-1|disabled||starts at boot|restart
configure disable|runs|with|postinst configure 1.0.0-1|disabled|daemon-reload;restart $socket_unit $service_unit;daemon-reload|starts at boot|restart
configure sysv-disable|absent|with|postinst configure 1.0.0-1|enabled||disabled|restart
configure remove|absent|with|postinst configure ''|enabled||inert|
configure remove reinstall|absent|with|postinst configure ''|enabled||starts at boot|start
configure disable remove purge|absent|with|postinst configure ''|enabled||starts at boot|start
configure|runs|with|postinst abort-remove|enabled|daemon-reload;start $socket_unit;daemon-reload|starts at boot|start
configure|absent|with|postinst abort-remove|enabled||starts at boot|start
configure|runs|with|postinst triggered /etc/nagios4|enabled|start $socket_unit|starts at boot|start
configure|runs|without|postinst triggered /etc/nagios4|enabled||starts at boot|
configure|absent|with|postinst triggered /etc/nagios4|enabled||starts at boot|start
configure|runs|with|prerm remove|enabled|stop $socket_unit $service_unit|starts at boot|stop
configure|runs|with|prerm upgrade 1.0.0-1|enabled||starts at boot|
configure|absent|with|prerm remove|enabled||starts at boot|stop
configure|runs|with|postrm remove|masked|daemon-reload|inert|
configure|absent|with|postrm remove|masked||inert|
configure|runs|with|postrm upgrade 1.0.0-1|enabled||starts at boot|
configure remove|absent|with|postrm purge|gone||gone|
configure disable remove|absent|with|postrm purge|gone||gone|
configure sysv-disable remove|absent|with|postrm purge|gone||gone|
configure remove|absent|with|preinst install 1.0.0-1|masked||starts at boot|
configure|absent|with|preinst upgrade 1.0.0-1|enabled||starts at boot|
CASES

# What postinst says of a helper that is installed and meant to run but does not (a policy-rc.d
# kept it from starting, which deb-systemd-invoke and invoke-rc.d take for success): one line
# with the command that starts it; nothing where it runs, where the admin turned it off, or
# where its user is missing. LISTENS: whether systemd's socket listens; RUNNING: whether the
# process of the init script's pid file runs.
not_started_note() {
  grep '^check-velmora-host: the helper is installed' "$scratch/script.out" || true
}
sleep 600 &
running_helper=$!
while IFS='|' read -r setup systemd accounts listens running command want_note; do
  case_name="${setup:-first install}, systemd $systemd, $accounts user, socket listens"
  case_name+=" $listens, helper runs $running: $command"
  rm -f "$scratch/socket-listens" "/run/$init_name.pid"
  start_case "$setup"
  [[ $systemd == runs ]] && mkdir -p /run/systemd/system
  [[ $listens == yes ]] && touch "$scratch/socket-listens"
  [[ $running == yes ]] && echo "$running_helper" >"/run/$init_name.pid"
  use_accounts "$accounts"
  read -ra words <<<"$command"
  run_script "${words[@]}"
  expect_same "$case_name: note" "$(not_started_note)" "$want_note"
done <<CASES
|runs|with|yes|no|postinst configure ''|
|runs|with|no|no|postinst configure ''|check-velmora-host: the helper is installed but its socket does not listen; start it: systemctl start $socket_unit (until then the plugin runs the check itself)
configure|runs|with|no|no|postinst triggered /etc/nagios4|check-velmora-host: the helper is installed but its socket does not listen; start it: systemctl start $socket_unit (until then the plugin runs the check itself)
configure disable|runs|with|no|no|postinst configure 1.0.0-1|
|runs|without|no|no|postinst configure ''|
|absent|with|no|yes|postinst configure ''|
|absent|with|no|no|postinst configure ''|check-velmora-host: the helper is installed but does not run; start it: invoke-rc.d $init_name start (until then the plugin runs the check itself)
configure|absent|with|no|no|postinst abort-remove|check-velmora-host: the helper is installed but does not run; start it: invoke-rc.d $init_name start (until then the plugin runs the check itself)
configure sysv-disable|absent|with|no|no|postinst configure 1.0.0-1|
|absent|without|no|no|postinst configure ''|
CASES
kill "$running_helper"
wait "$running_helper" 2>/dev/null || true

# A purge takes the helper's log and its rotated copies, and leaves other logs; a removal keeps
# them.
rm -rf /run/systemd /var/log/*
use_accounts with
run_script postinst configure "''"
touch "/var/log/$init_name.log" "/var/log/$init_name.log.1" "/var/log/$init_name.log.2.gz" \
  /var/log/another_program.log
run_script postrm remove
expect_same "logs after postrm remove" "$(ls /var/log | paste -sd ' ')" \
  "another_program.log $init_name.log $init_name.log.1 $init_name.log.2.gz"
run_script postrm purge
expect_same "logs after postrm purge" "$(ls /var/log)" "another_program.log"

# After an upgrade, postinst tells of each helper started by hand that still runs the program
# that the upgrade replaced, and of no other: not one that the init script started, not one
# that runs the new program, not another program whose file is gone. Copies of sleep stand in
# for the programs, in the helper's directory with changes of the test's own.
program_directory=$(dirname "$helper_program")
mkdir "$scratch/programs"
mount -t tmpfs tmpfs "$scratch/programs"
mkdir "$scratch/programs/upper" "$scratch/programs/work"
layers="lowerdir=$program_directory,upperdir=$scratch/programs/upper"
mount -t overlay overlay -o "$layers,workdir=$scratch/programs/work" "$program_directory"
sleep_program=$(command -v sleep)
another_program=$program_directory/another_daemon
install -m 0755 "$sleep_program" "$helper_program"
install -m 0755 "$sleep_program" "$another_program"
"$helper_program" 600 &
by_hand=$!
"$helper_program" 600 &
by_init_script=$!
"$another_program" 600 &
another=$!
# As dpkg replaces a program: a new file in its place, and the old one's is deleted.
install -m 0755 "$sleep_program" "$helper_program"
rm "$another_program"
"$helper_program" 600 &
current=$!
helper_notes() {
  grep '^check-velmora-host: the helper started by hand' "$scratch/script.out" || true
}
stale="check-velmora-host: the helper started by hand as process $by_hand still runs the program"
stale+=" that this upgrade replaced; stop it (kill $by_hand)"
while IFS='|' read -r systemd command want_notes; do
  rm -rf /run/systemd /etc/systemd/system/* /var/lib/systemd/*
  echo "$by_init_script" >"/run/$init_name.pid"
  if [[ $systemd == runs ]]; then
    mkdir -p /run/systemd/system
  fi
  read -ra words <<<"$command"
  run_script "${words[@]}"
  expect_same "systemd $systemd, $command: notes of stale helpers" "$(helper_notes)" \
    "$want_notes"
done <<CASES
absent|postinst configure 1.0.0-1|$stale and start the new one: invoke-rc.d $init_name start, or as root: $helper_program --listen $helper_socket
runs|postinst configure 1.0.0-1|$stale: systemd starts the new one at the next check
absent|postinst configure ''|
absent|postinst triggered /etc/nagios4|
CASES
kill "$by_hand" "$by_init_script" "$another" "$current"
wait 2>/dev/null || true

exit $((failures > 0))
