#!/usr/bin/env bash
# Runs the package's init script as a host without systemd does, with PROGRAM in the helper's
# place (a stand-in that keeps the helper's rules for --listen, or the helper itself): start,
# status, a second start, a restart after an upgrade replaced the program, stop; a socket
# directory that an earlier set-up gave to the check user; starts that must fail; the script of
# a package removed but not purged; and logrotate on the log. Mounts over /run, /var/log,
# /etc/passwd, /etc/group and the helper's directory, so run it only inside private mount and
# PID namespaces (unshare --mount --pid --fork --mount-proc).
#
# Usage: init_script.sh INIT_SCRIPT LOGROTATE_CONF PROGRAM CHECK_USER HELPER_PROGRAM
#        HELPER_SOCKET SCRATCH_DIR
set -euo pipefail

init_script=$1
logrotate_conf=$2
program=$3
check_user=$4
helper_program=$5
socket=$6
scratch=$7
socket_directory=$(dirname "$socket")
name=$(basename "$init_script")
pidfile=/run/$name.pid
log=/var/log/$name.log

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
expect_same() {
  [[ "$2" == "$3" ]] || fail "$1: got '$2', want '$3'"
}

mkdir -p "$scratch"
mount -t tmpfs -o mode=0755 tmpfs /run
mount -t tmpfs -o mode=0755 tmpfs /var/log
# The helper's directory, with changes of the test's own: the program installed, replaced as
# an upgrade replaces it, removed.
program_directory=$(dirname "$helper_program")
mount -t tmpfs tmpfs "$scratch"
mkdir "$scratch/upper" "$scratch/work"
mount -t overlay overlay \
  -o "lowerdir=$program_directory,upperdir=$scratch/upper,workdir=$scratch/work" \
  "$program_directory"
install -m 0755 "$program" "$helper_program"

# Account databases with the check's user, and without it.
grep -v "^$check_user:" /etc/passwd >"$scratch/passwd-without" || true
grep -v "^$check_user:" /etc/group >"$scratch/group-without" || true
cp "$scratch/passwd-without" "$scratch/passwd-with"
cp "$scratch/group-without" "$scratch/group-with"
echo "$check_user:x:64990:64990::/nonexistent:/usr/sbin/nologin" >>"$scratch/passwd-with"
echo "$check_user:x:64990:" >>"$scratch/group-with"
mount --bind "$scratch/passwd-with" /etc/passwd
mount --bind "$scratch/group-with" /etc/group

# Runs the init script with ACTION; its exit status goes to $status, what it wrote to $said.
run() {
  status=0
  said=$("$init_script" "$@" 2>&1) || status=$?
}
pid_file_pid() {
  cat "$pidfile" 2>/dev/null || true
}
# The processes whose program is (or was, before an upgrade replaced it) the helper's.
helper_pids() {
  local exe
  for exe in /proc/[0-9]*/exe; do
    case $(readlink "$exe" 2>/dev/null) in
      "$helper_program" | "$helper_program (deleted)")
        exe=${exe#/proc/}
        echo "${exe%/exe}"
        ;;
    esac
  done
}
# What runs as the helper: its user, program and arguments, one process a line.
helpers() {
  local pid
  for pid in $(helper_pids); do
    echo "$(stat -c %U "/proc/$pid") $(readlink "/proc/$pid/exe")" \
      "$(tr '\0' ' ' <"/proc/$pid/cmdline")"
  done
}
serving="$check_user $helper_program $helper_program --listen $socket "
sockets() {
  stat -c '%F %a %U:%G' "$socket" "$socket_directory" 2>&1 | paste -sd ';'
}
serving_sockets="socket 660 root:$check_user;directory 755 root:root"
# The script returns once the socket is there; the helper gives it away and becomes the check
# user just after.
expect_serving() {
  local what=$1
  expect_same "$what: exit status" "$status" 0
  for _ in $(seq 100); do
    [[ $(helpers) == "$serving" && $(sockets) == "$serving_sockets" ]] && break
    sleep 0.02
  done
  expect_same "$what: helpers" "$(helpers)" "$serving"
  expect_same "$what: pid file" "$(pid_file_pid)" "$(helper_pids)"
  expect_same "$what: socket and directory" "$(sockets)" "$serving_sockets"
}
expect_stopped() {
  local what=$1
  expect_same "$what: helpers" "$(helpers)" ""
  [[ ! -e $pidfile ]] || fail "$what: $pidfile left"
}

echo "-- start, status, start again"
run start
expect_serving "start"
expect_same "log file" "$(stat -c '%a %U:%G' "$log")" "640 root:adm"
[[ -s $log ]] || fail "start: the helper's standard error is not in $log"
first=$(pid_file_pid)
expect_same "the helper's file creation mask" \
  "$(sed -n 's/^Umask:[[:space:]]*//p' "/proc/$first/status" 2>&1)" 0077
run status
expect_same "status of a running helper: exit status" "$status" 0
[[ $said == *"is running"* ]] || fail "status of a running helper says '$said'"
run start
expect_serving "a second start"
expect_same "a second start: the helper" "$(pid_file_pid)" "$first"

echo "-- logrotate"
# The helper keeps its log open: the log is copied and emptied in place, and what the helper
# writes next lands at its start, not after a hole where the old lines were.
lines=$(cat "$log")
inode=$(stat -c %i "$log")
# (A copy of root's: logrotate reads no configuration of another user's.)
install -m 0644 "$logrotate_conf" "$scratch/logrotate.conf"
logrotate --force --state "$scratch/logrotate.state" "$scratch/logrotate.conf" ||
  fail "logrotate exited with $?"
expect_same "the rotated log" "$(cat "$log.1" 2>&1)" "$lines"
expect_same "the log after rotation: inode and size" "$(stat -c '%i %s' "$log")" "$inode 0"

echo "-- restart after an upgrade"
# As dpkg replaces a program: a new file in its place; the running helper's is deleted.
install -m 0755 "$program" "$helper_program"
expect_same "before restart: helpers" "$(helpers | cut -d ' ' -f 2-3)" \
  "$helper_program (deleted)"
run restart
expect_serving "restart"
[[ $(pid_file_pid) != "$first" ]] || fail "restart kept the helper of the old program"
[[ -s $log ]] || fail "restart: nothing logged after the rotation"
[[ $(tr -d '\0' <"$log") == "$(cat "$log")" ]] || fail "the log after rotation holds NUL bytes"

echo "-- stop"
before=$(stat -c %s "$log")
run stop
expect_same "stop: exit status" "$status" 0
expect_stopped "stop"
[[ ! -e $socket ]] || fail "stop: the socket is left: $(stat -c %F "$socket")"
(($(stat -c %s "$log") > before)) || fail "stop: the helper logged nothing when it ended"
run status
expect_same "status of a stopped helper: exit status" "$status" 3
run stop
expect_same "stop of a stopped helper: exit status" "$status" 0

echo "-- a socket directory an earlier set-up gave to $check_user"
chown "$check_user:$check_user" "$socket_directory"
chmod 0775 "$socket_directory"
run start
expect_serving "start over a directory of $check_user's"
run stop

echo "-- starts that fail"
# A helper started by hand listens already: the new one refuses, and the script says so.
"$helper_program" --listen "$socket" 2>"$scratch/by-hand.log" &
by_hand=$!
for _ in $(seq 100); do
  [[ $(stat -c %U "/proc/$by_hand" 2>/dev/null) == "$check_user" ]] && break
  sleep 0.05
done
run start
[[ $status != 0 ]] || fail "start beside a helper started by hand: exit status 0"
[[ ! -e $pidfile ]] || fail "start beside a helper started by hand: $pidfile left"
expect_same "start beside a helper started by hand: helpers" "$(helper_pids)" "$by_hand"
kill "$by_hand"
wait "$by_hand" || true

umount /etc/passwd /etc/group
mount --bind "$scratch/passwd-without" /etc/passwd
mount --bind "$scratch/group-without" /etc/group
run start
[[ $status != 0 ]] || fail "start without the user $check_user: exit status 0"
[[ $said == *"no user $check_user"* ]] || fail "start without the user $check_user says '$said'"
expect_stopped "start without the user $check_user"

echo "-- removed, not purged"
# The script stays as configuration; without the program it does nothing, silently.
rm "$helper_program"
for action in start stop restart status; do
  run "$action"
  expect_same "$action without the program" "$status: $said" "0: "
done

exit $((failures > 0))
